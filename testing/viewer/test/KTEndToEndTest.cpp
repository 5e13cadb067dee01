// The programs as scripts/run starts them: the launcher, the service and the
// agent application on a private Xvfb display and host root, reached by the
// test viewer over loopback with the printed access code.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <gtest/gtest.h>

#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ktendtoend;

namespace {

TEST_F(KTEndToEndTest, TheViewerSeesTheScreenTheAgentIsReplacedAndTheServiceStops)
{
    {
        RemoteViewer viewer;
        ASSERT_EQ(viewFrame(viewer, m_code), "");
        EXPECT_EQ(viewer.width(), 1920);
        EXPECT_EQ(viewer.height(), 1080);
        std::string screen;
        ASSERT_TRUE(grabScreen(viewer.width(), viewer.height(), &screen));
        EXPECT_GE(psnr(viewer.frame(), screen), kPSNRFloor);
        std::string png = VHostSettings::root() + "/frame.png";
        ASSERT_TRUE(RemoteViewer::writePNG(png, viewer.frame(), viewer.width(), viewer.height()));
        EXPECT_EQ(runTestCommand({ "/usr/bin/pngcheck", "-q", png }), 0);

        // A click and typed text reach an X client on the display.
        std::string events = VHostSettings::root() + "/events.txt";
        VTestChildProcess recorder({ "/usr/bin/python3", KT_SOURCE_DIR "/testing/input/input_recorder.py", events,
                                       "100", "100", "400", "300" },
            { "DISPLAY=" + m_display }, VHostSettings::root() + "/recorder.log");
        ASSERT_TRUE(waitUntil([&] { return readFile(events).find("ready") != std::string::npos; }, 60,
            [] { usleep(20000); })) << recorder.output();
        ASSERT_TRUE(viewer.openInput()) << viewer.failure();
        ASSERT_TRUE(viewer.click(300, 250)) << viewer.failure();
        ASSERT_TRUE(viewer.typeText("kt")) << viewer.failure();
        EXPECT_TRUE(waitUntil([&] {
            std::string seen = readFile(events);
            return seen.find("press 1 300 250") != std::string::npos && seen.find("release 1 300 250") != std::string::npos
                && seen.find("key 6b\nkey 74") != std::string::npos;
        }, 60, [] { usleep(20000); })) << readFile(events);
        recorder.signal(SIGTERM);
    }

    // The agent application dies: the service stays and the next viewer gets
    // a new agent.
    std::vector<pid_t> agents = processesOf(agentProgram(), m_root, kRemoteControlRole);
    ASSERT_EQ(agents.size(), 1u) << readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentRC.log");
    ASSERT_EQ(kill(agents[0], SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return processesOf(agentProgram(), m_root, kRemoteControlRole).empty(); }, 60,
        [] { usleep(20000); }));
    // The service has seen it go (a viewer arriving before that is told the
    // session changed and comes again).
    ASSERT_TRUE(waitUntil([&] {
        std::string log = daemonLog();
        size_t at = log.find("RPC: client ");
        return at != std::string::npos && log.find(" disconnected.", at) != std::string::npos;
    }, 60, [] { usleep(20000); }));
    {
        RemoteViewer viewer;
        ASSERT_EQ(viewFrame(viewer, m_code), "");
        std::vector<pid_t> replaced = processesOf(agentProgram(), m_root, kRemoteControlRole);
        ASSERT_EQ(replaced.size(), 1u);
        EXPECT_NE(replaced[0], agents[0]);
    }
    EXPECT_FALSE(m_run->exited());

    // SIGTERM stops the service, the launcher with its agents and the display.
    m_run->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(m_run->waitForExit(60, &status));
    EXPECT_EQ(status, 0) << m_run->output();
    EXPECT_NE(daemonLog().find("app terminated"), std::string::npos);
    EXPECT_TRUE(processesOf(agentProgram(), m_root).empty());
    EXPECT_TRUE(processesOf(KT_BUILD_DIR "/service/KantoroAgentService", m_root).empty());
    EXPECT_NE(m_run->output().find("the state folder " + m_state + " stays"), std::string::npos);
}

// The device identity the service keeps in its settings.
std::string deviceIdentity(const std::string& root)
{
    std::string identity;
    runTestCommand({ testPython(), "-c",
                       "import plistlib, sys\n"
                       "print(plistlib.load(open(sys.argv[1], 'rb')).get('__vdeviceinfouidsw__', ''))",
                       root + "/var/root/Library/Preferences/com.velmor.ktagentmac.plist" },
        &identity);
    return identity;
}

TEST_F(KTEndToEndTest, ASecondStartKeepsTheSettingsAndTheIdentity)
{
    std::string identity = deviceIdentity(m_root);
    ASSERT_GT(identity.size(), 30u);
    std::string code = m_code;
    m_run->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(m_run->waitForExit(60, &status));
    EXPECT_EQ(status, 0);
    // The next start is told another port: the one of the settings stays.
    int first = m_port;
    m_port = freePort();
    start();
    EXPECT_EQ(m_code, code);
    EXPECT_EQ(deviceIdentity(m_root), identity);
    EXPECT_NE(m_run->output().find("port " + std::to_string(first) + " (loopback only)"), std::string::npos);
    m_port = first;
    RemoteViewer viewer;
    ASSERT_TRUE(viewer.connect("127.0.0.1", m_port) && viewer.authenticate(m_code)) << viewer.failure();
}

TEST_F(KTEndToEndTest, SixWrongCodesAreBannedAndTheRightOneWorksAfterTheBan)
{
    for (int attempt = 1; attempt <= 6; ++attempt) {
        RemoteViewer viewer;
        ASSERT_TRUE(viewer.connect("127.0.0.1", m_port)) << viewer.failure();
        EXPECT_FALSE(viewer.authenticate("wrong-" + m_code)) << attempt;
        EXPECT_NE(viewer.errorCode(), 0) << attempt << ": " << viewer.failure();
    }
    {
        // Banned: even the right code is refused for now.
        RemoteViewer viewer;
        ASSERT_TRUE(viewer.connect("127.0.0.1", m_port)) << viewer.failure();
        EXPECT_FALSE(viewer.authenticate(m_code));
    }
    EXPECT_NE(daemonLog().find("is STILL banned"), std::string::npos);
    // The ban ends; the right code gets in.
    ASSERT_TRUE(waitUntil([&] {
        RemoteViewer viewer;
        return viewer.connect("127.0.0.1", m_port) && viewer.authenticate(m_code);
    }, 30, [] { usleep(200000); }));
}

// A viewer in with the access code, and back with its session's token: no
// log of the service or the agents carries the code or any part of a
// token, and only their owner reads them.
TEST_F(KTEndToEndTest, NoLogCarriesTheCodeOrATokenAndOnlyTheirOwnerReadsThem)
{
    ktptest::Bytes first;
    {
        RemoteViewer viewer;
        ASSERT_EQ(viewFrame(viewer, m_code), "");
        first = viewer.sessionToken();
    }
    ktptest::Bytes second;
    {
        RemoteViewer viewer;
        ASSERT_TRUE(viewer.connect("127.0.0.1", m_port) && viewer.resumeSession(first)) << viewer.failure();
        second = viewer.sessionToken();
        ASSERT_TRUE(viewer.openVideo()) << viewer.failure();
    }
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    std::vector<std::string> secrets = { m_code };
    for (const ktptest::Bytes& token : { first, second }) {
        std::string text = ktptest::hex(token);
        // The whole token, and any run of it long enough to guess the rest.
        for (size_t at = 0; at + 16 <= text.size(); at += 8)
            secrets.push_back(text.substr(at, 16));
    }
    // The service's log and the agents' logs under the user's home.
    std::vector<std::string> logs = { m_root + "/Library/Logs/com.velmor.ktagentmac/daemon.log" };
    std::string found;
    ASSERT_EQ(runTestCommand({ "/usr/bin/find", m_root + "/Library/Logs", m_home + "/Library/Logs", "-type", "f" }, &found),
        0);
    for (size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1)
        logs.push_back(found.substr(start, end - start));
    ASSERT_GE(logs.size(), 3u) << found;
    for (const std::string& log : logs) {
        std::string text = readFile(log);
        for (const std::string& secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << log << " holds " << secret;
        struct stat info {};
        ASSERT_EQ(stat(log.c_str(), &info), 0) << log;
        EXPECT_EQ(info.st_mode & 077, 0u) << log;
    }
    // What the logs do show of the sessions (their identifiers, runs of hex
    // digits) lets no one back in, as bytes or as text.
    std::set<std::string> runs;
    for (const std::string& log : logs) {
        std::string text = readFile(log);
        // Two runs, four tries: fewer than a ban takes, so each try is judged.
        for (size_t at = 0; at < text.size() && runs.size() < 2;) {
            size_t end = text.find_first_not_of("0123456789abcdef", at);
            if (end == std::string::npos)
                end = text.size();
            if (end - at >= 32)
                runs.insert(text.substr(at, end - at));
            at = end + 1;
        }
    }
    EXPECT_FALSE(runs.empty());
    for (const std::string& run : runs) {
        for (const ktptest::Bytes& guess : { ktptest::fromHex(run.substr(0, run.size() & ~size_t(1))),
                 ktptest::Bytes(run.begin(), run.end()) }) {
            RemoteViewer viewer;
            ASSERT_TRUE(viewer.connect("127.0.0.1", m_port)) << viewer.failure();
            EXPECT_FALSE(viewer.resumeSession(guess, 10)) << run;
        }
    }
}

}

// The programs as scripts/run starts them: the launcher, the service and the
// agent application on a private Xvfb display and host root, reached by the
// test viewer over loopback with the printed access code.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <gtest/gtest.h>

#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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
    EXPECT_NE(m_run->output().find("port " + std::to_string(first) + " (only 127.0.0.1 is admitted)"), std::string::npos);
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

// Two runs side by side, each on its own display, state folder and port:
// each viewer sees its own run's desktop, as each session's user has a home
// of its own there (the agents' sockets lie in it).
TEST_F(KTEndToEndTest, TwoRunsSideBySideEachShowTheirOwnDesktop)
{
    std::string otherState = VHostSettings::root() + "/other";
    Run other = startRun(otherState, freePort(), VHostSettings::root() + "/other-run.log");
    // The second run is stopped as the first, whatever way the test ends.
    struct Stopper {
        Run& run;
        ~Stopper()
        {
            if (run.process && !run.process->exited()) {
                run.process->signal(SIGTERM);
                run.process->waitForExit(60, nullptr);
            }
        }
    } stopper { other };
    ASSERT_TRUE(other.process && !other.code.empty()) << (other.process ? other.process->output() : "");
    ASSERT_FALSE(other.display.empty());
    ASSERT_NE(other.display, m_display);

    struct Desktop {
        std::string display;
        int port;
        std::string code;
        uint8_t red, green, blue;
    } desktops[] = {
        { m_display, m_port, m_code, 0xff, 0x00, 0x00 },
        { other.display, other.port, other.code, 0x00, 0x00, 0xff },
    };
    std::vector<std::unique_ptr<VTestChildProcess>> windows;
    for (const Desktop& desktop : desktops) {
        char colour[8];
        snprintf(colour, sizeof colour, "%02x%02x%02x", desktop.red, desktop.green, desktop.blue);
        windows.push_back(std::make_unique<VTestChildProcess>(
            std::vector<std::string> { testPython(), KT_SOURCE_DIR "/testing/viewer/test/click_window.py", "600",
                "400", "200", "100", colour, colour },
            std::vector<std::string> { "DISPLAY=" + desktop.display },
            VHostSettings::root() + "/window" + std::to_string(windows.size()) + ".log"));
        VTestChildProcess& window = *windows.back();
        ASSERT_TRUE(waitUntil([&] { return window.output().find("ready") != std::string::npos || window.exited(); },
            60, [] { usleep(20000); })) << window.output();
    }
    for (const Desktop& desktop : desktops) {
        SCOPED_TRACE(desktop.display);
        RemoteViewer viewer;
        ASSERT_TRUE(viewer.connect("127.0.0.1", desktop.port) && viewer.authenticate(desktop.code)
            && viewer.openVideo(90) && viewer.receiveFrame(60)) << viewer.failure();
        ASSERT_EQ(viewer.width(), 1920);
        const uint8_t* pixel = viewer.frame().data() + (size_t(450) * size_t(viewer.width()) + 700) * 4;
        EXPECT_NEAR(pixel[2], desktop.red, 24);
        EXPECT_NEAR(pixel[1], desktop.green, 24);
        EXPECT_NEAR(pixel[0], desktop.blue, 24);
    }
    // Each run's agents keep their logs in their own home.
    EXPECT_NE(other.home, m_home);
    for (const std::string& home : { m_home, other.home }) {
        struct stat info {};
        EXPECT_EQ(stat((home + "/Library/Logs/com.velmor.ktagentmac/agentRC.log").c_str(), &info), 0) << home;
    }
    for (auto& window : windows)
        window->signal(SIGTERM);
    other.process->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(other.process->waitForExit(60, &status));
    EXPECT_EQ(status, 0) << other.process->output();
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

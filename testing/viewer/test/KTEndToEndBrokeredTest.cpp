// A session that the hub brokers, through the programs as scripts/run
// starts them: the service (with its agents and display) runs in the "host"
// network namespace behind address translation, with the stand-in hub on
// that namespace's loopback; the viewer runs in a process of its own in the
// "viewer" namespace behind a translation of its own; the stand-in tunnel
// service sits between them. The hub sends "tunnelconnect"; both sides meet
// through the tunnel service, and the viewer authenticates over the stream
// they settle on and receives a frame of the screen.
#include "testing/viewer/test/KTEndToEndConsoleUser.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "testing/hub/VTestHubGateway.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/tunnel/VTestNATTopology.h"
#include "testing/viewer/VTestViewerBrokered.h"
#include "testing/viewer/VTestViewerFiles.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace ktendtoend;

namespace {

const char* kViewerTest = "KTEndToEndBrokeredViewer.DISABLED_Viewer";
// The hub's key for both ends of the session, and the viewer's identity.
const char* kKeyHex = "8c1f0e2d3b4a59687766554433221100";
const char* kViewerUID = "VIEWER-E2E-1";
// The machine UID the stand-in hub gives the service when it registers.
const char* kHostUID = "HUB-UID-1";

std::string environment(const char* name)
{
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

VSmartPtr<VString> text(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

std::string stdText(const VString* value)
{
    const char* bytes = value ? value->UTF8String() : nullptr;
    return bytes ? bytes : "";
}

std::string selfPath()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

int64_t linesHolding(const std::string& text, const std::string& part)
{
    int64_t count = 0;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        count += line.find(part) != std::string::npos;
    return count;
}

}

// The viewer's computer, started by the test below inside its namespace:
// the reaching side of the set-up, then the session on its stream. Reports
// on its output.
TEST(KTEndToEndBrokeredViewer, DISABLED_Viewer)
{
    ktptest::BrokeredLink link;
    ktptest::BrokeredLink::Options options;
    options.tunnels = ktptest::splitTunnels(environment("KT_BROKERED_TUNNELS"));
    options.token = environment("KT_BROKERED_TOKEN");
    options.ownMachineUID = kViewerUID;
    options.targetMachineUID = environment("KT_BROKERED_TARGET");
    options.cryptKey = ktptest::bytesOfHex(environment("KT_BROKERED_KEY"));
    options.udp = environment("KT_BROKERED_UDP") == "1";
    options.localTCP = environment("KT_BROKERED_TCP") == "1";
    ASSERT_EQ(options.cryptKey.size(), 16u);
    ASSERT_TRUE(link.connect(options, 150)) << link.failure();
    printf("brokered: established mode %d (%s)\n", link.mode(), link.modeName());
    fflush(stdout);
    RemoteViewer viewer;
    ASSERT_TRUE(link.attach(viewer)) << viewer.failure();
    // A viewer that asks the person at the host waits for the answer; once
    // let in, it sees the screen, or (for file transfer) the host's shares.
    if (const std::string ask = environment("KT_BROKERED_ASK"); !ask.empty()) {
        const int method = atoi(ask.c_str());
        printf("viewer: asking with method %d\n", method);
        fflush(stdout);
        if (!viewer.askTheUser(uint8_t(method), 150)) {
            printf("viewer: refused %lld (%s)\n", static_cast<long long>(viewer.errorCode()), viewer.failure().c_str());
            fflush(stdout);
            return;
        }
        printf("viewer: let in\n");
        fflush(stdout);
        if (method == 8) {
            ktptest::ViewerFiles files(viewer);
            std::vector<ktptest::ViewerFiles::Share> shares;
            ASSERT_TRUE(viewer.openMultichannel(60) && files.open(60) && files.shares(&shares, 60))
                << viewer.failure();
            ASSERT_FALSE(shares.empty());
            printf("viewer: the host's shares listed\n");
        } else {
            ASSERT_TRUE(viewer.openVideo(90)) << viewer.failure();
            ASSERT_TRUE(viewer.receiveFrame(60)) << viewer.failure();
            printf("viewer: frame %d x %d\n", viewer.width(), viewer.height());
        }
        fflush(stdout);
        viewer.close();
        link.close();
        return;
    }
    if (environment("KT_BROKERED_TRUSTED") == "1")
        ASSERT_TRUE(viewer.enterUnauthenticated(60)) << viewer.failure();
    else
        ASSERT_TRUE(viewer.authenticate(environment("KT_BROKERED_CODE"), 60)) << viewer.failure();
    printf("viewer: authenticated\n");
    fflush(stdout);
    ASSERT_TRUE(viewer.openVideo(90)) << viewer.failure();
    ASSERT_TRUE(viewer.receiveFrame(60)) << viewer.failure();
    ASSERT_TRUE(RemoteViewer::writePNG(environment("KT_BROKERED_PNG"), viewer.frame(), viewer.width(),
        viewer.height()));
    printf("viewer: frame %d x %d\n", viewer.width(), viewer.height());
    fflush(stdout);
    ktptest::Bytes token = viewer.sessionToken();
    ASSERT_EQ(token.size(), 64u);
    viewer.close();
    link.close();

    // Back through the hub's second set-up, with the session's token in
    // place of the code.
    options.token = environment("KT_BROKERED_TOKEN_AGAIN");
    ASSERT_TRUE(link.connect(options, 150)) << link.failure();
    printf("brokered: established mode %d (%s)\n", link.mode(), link.modeName());
    fflush(stdout);
    RemoteViewer again;
    ASSERT_TRUE(link.attach(again)) << again.failure();
    ASSERT_TRUE(again.resumeSession(token, 60)) << again.failure();
    ASSERT_TRUE(again.openVideo(90)) << again.failure();
    ASSERT_TRUE(again.receiveFrame(60)) << again.failure();
    printf("viewer: resumed, frame %d x %d\n", again.width(), again.height());
    fflush(stdout);
    again.close();
    link.close();
}

namespace {

// One road of the stream: what the viewer allows itself, whether both
// computers sit behind one NAT, and the mode they settle on.
struct Road {
    const char* name;
    bool oneNAT;
    bool viewerUDP;
    bool viewerTCP;
    int mode;
    // A line of the viewer's log on the way.
    const char* viewerLine;
    // The hub trusts the viewer's user and the host lets such users in
    // without authentication.
    bool trusted = false;
};

void PrintTo(const Road& road, std::ostream* stream) { *stream << road.name; }

class KTEndToEndBrokeredTest : public KTEndToEndTest, public ::testing::WithParamInterface<Road> {
protected:
    void prepare() override
    {
        if (!VTestNetworkNamespace::available())
            GTEST_SKIP() << "needs root: the two computers sit in network namespaces of their own";
        VTestNATTopology::Rules rules;
        rules.oneNAT = GetParam().oneNAT;
        rules.hostNAT = VTestNATTopology::masquerade("hn1");
        if (!rules.oneNAT)
            rules.viewerNAT = VTestNATTopology::masquerade("vn1");
        m_topology = std::make_unique<VTestNATTopology>("eb", rules);
        ASSERT_TRUE(m_topology->ready) << m_topology->failure;
        std::string folder = VHostSettings::root() + "/hub";
        mkdir(folder.c_str(), 0700);
        m_authority = std::make_unique<VTestCertificateAuthority>(folder, "End To End Brokered Hub CA");
        VTestCertificateOptions options;
        options.ipAddresses = { "127.0.0.1" };
        VTestIssuedCertificate server = m_authority->issue("hub", "localhost", options);
        std::string anchors = m_authority->writeAnchorFolder(folder + "/anchors");
        // On the loopback of the service's own namespace.
        m_hub = std::make_unique<VTestHubGateway>(folder, server.chainPath, server.keyPath, m_topology->host.name());
        ASSERT_TRUE(m_hub->waitReady()) << m_hub->log();
        // The hub asks for reports of the sessions.
        VSmartPtr<VMutableDictionary> registered = VMutableDictionary::dictionary();
        registered->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
        registered->setObjectForKey(text(kHostUID), VSTR("machineuid"));
        registered->setObjectForKey(VSTR("hub-mac"), VSTR("machine_name"));
        registered->setObjectForKey(VNumber::numberWithInt(30), VSTR("conninfo_timeout"));
        ASSERT_TRUE(m_hub->scriptBody("register", registered.get(), "S1")) << m_hub->log();
        std::string settings = VHostSettings::root() + "/hub.ktasettings";
        std::ofstream(settings) << "gs_url=" << m_hub->url("/gw") << "\n"
                                << "enable_cloud_connections=true\n"
                                << "allow_trusted_without_auth=" << (GetParam().trusted ? "true" : "false") << "\n";
        m_environment = { "KT_HOST_ANCHOR_FOLDER=" + anchors, "KT_RUN_SETTINGS=" + settings };
        // The display's sockets stay in the host's namespaces: X servers in
        // other network namespaces choose their display numbers without
        // seeing this one, and would take its socket file.
        m_launcher = { "/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount -t tmpfs -o mode=1777 kt-x11 /tmp/.X11-unix && exec /usr/sbin/ip netns exec \"$1\" \"$2\"", "sh",
            m_topology->host.name() };
    }

    void TearDown() override
    {
        if (m_hub)
            m_hub->release();
        KTEndToEndTest::TearDown();
    }

    // The hub's answer to the long poll: a viewer asks for a session.
    void tunnelConnect(const std::string& token)
    {
        VSmartPtr<VMutableArray> entries = VMutableArray::array();
        for (const std::string& entry : m_topology->tunnelEntries())
            entries->addObject(text(entry));
        VSmartPtr<VMutableArray> tunnels = VMutableArray::array();
        tunnels->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
        ktptest::Bytes key = ktptest::bytesOfHex(kKeyHex);
        VSmartPtr<VMutableDictionary> user = VMutableDictionary::dictionary();
        user->setObjectForKey(VSTR("viewer@example.com"), VSTR("email"));
        user->setObjectForKey(VNumber::numberWithBool(GetParam().trusted), VSTR("trusted"));
        VSmartPtr<VMutableDictionary> action = VMutableDictionary::dictionary();
        action->setObjectForKey(VSTR("tunnelconnect"), VSTR("msgtype"));
        action->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
        action->setObjectForKey(text(token), VSTR("token"));
        action->setObjectForKey(tunnels, VSTR("tunnels"));
        action->setObjectForKey(VSTR("aes128_cbc"), VSTR("crypt"));
        action->setObjectForKey(VData::dataWithBytes(key.data(), key.size()), VSTR("cryptkey"));
        action->setObjectForKey(text(kViewerUID), VSTR("machineuid"));
        action->setObjectForKey(user, VSTR("userinfo"));
        ASSERT_TRUE(m_hub->scriptBody("agentaction", action.get())) << m_hub->log();
    }

    // A command run in the host's namespaces, where the display is.
    int runOnHost(std::vector<std::string> arguments, std::string* output)
    {
        std::string pid = std::to_string(m_run->pid());
        arguments.insert(arguments.begin(),
            { "/usr/bin/nsenter", "--mount=/proc/" + pid + "/ns/mnt", "--net=/proc/" + pid + "/ns/net" });
        return runTestCommand(arguments, output);
    }

    // The screen now, as BGRA.
    bool grabHostScreen(std::string* pixels)
    {
        return runOnHost({ "/usr/bin/ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                   "-video_size", "1920x1080", "-i", m_display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                   "bgra", "-" },
                   pixels)
            == 0
            && pixels->size() == size_t(1920) * 1080 * 4;
    }

    // Whether a "connection_state" report to the hub lists the viewer's
    // session.
    bool reported()
    {
        for (const VSmartPtr<VDictionary>& request : m_hub->requestsFor("connection_state")) {
            VSmartPtr<VDictionary> body = request->dictionaryForKey(VSTR("body"));
            VSmartPtr<VArray> connections = body ? body->objectForKeyAsArray(VSTR("connections")) : nullptr;
            for (int64_t i = 0; connections && i < connections->count(); ++i) {
                VDictionary* connection = vCast<VDictionary>(connections->rawObjectAtIndex(i));
                if (connection && stdText(connection->objectForKeyAsString(VSTR("machineuid")).get()) == kViewerUID
                    && stdText(connection->objectForKeyAsString(VSTR("userID")).get()) == "viewer@example.com"
                    && stdText(connection->objectForKeyAsString(VSTR("serviceType")).get()) == "ktp")
                    return true;
            }
        }
        return false;
    }

    std::unique_ptr<VTestNATTopology> m_topology;
    std::unique_ptr<VTestCertificateAuthority> m_authority;
    std::unique_ptr<VTestHubGateway> m_hub;
};

TEST_P(KTEndToEndBrokeredTest, TheViewerReachesTheHostThroughTheHubAndSeesTheScreen)
{
    const Road& road = GetParam();
    ASSERT_TRUE(waitUntil([&] { return m_hub->countFor("register") >= 1 && m_hub->countFor("agentaction") >= 1; },
        60, [] { usleep(20000); })) << daemonLog();
    // The desktop is up and still before the session starts, so that its
    // first frame shows what a grab shows later.
    std::string last;
    ASSERT_TRUE(waitUntil([&] {
        std::string window;
        std::string screen;
        bool shown = runOnHost({ "/usr/bin/xwininfo", "-display", m_display, "-name", "xlogo" }, &window) == 0
            && window.find("IsViewable") != std::string::npos && grabHostScreen(&screen);
        bool still = shown && screen == last;
        last = screen;
        return still;
    }, 60, [] { usleep(20000); })) << m_run->output();
    const std::string token = std::string("e2e-brokered-") + road.name;
    std::string png = VHostSettings::root() + "/brokered-frame.png";
    auto viewer = std::make_unique<VTestChildProcess>(
        std::vector<std::string> { "/usr/sbin/ip", "netns", "exec", m_topology->viewer.name(), selfPath(),
            "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kViewerTest },
        std::vector<std::string> { "KT_BROKERED_TUNNELS=" + m_topology->tunnels(), "KT_BROKERED_TOKEN=" + token,
            std::string("KT_BROKERED_KEY=") + kKeyHex, std::string("KT_BROKERED_TARGET=") + kHostUID,
            "KT_BROKERED_TOKEN_AGAIN=" + token + "-again", "KT_BROKERED_CODE=" + m_code, "KT_BROKERED_PNG=" + png,
            std::string("KT_BROKERED_UDP=") + (road.viewerUDP ? "1" : "0"),
            std::string("KT_BROKERED_TCP=") + (road.viewerTCP ? "1" : "0"),
            std::string("KT_BROKERED_TRUSTED=") + (road.trusted ? "1" : "0") },
        VHostSettings::root() + "/brokered-viewer.log");
    ASSERT_TRUE(viewer->started());
    // The viewer's two set-ups, one after the other: the second comes back
    // to the session of the first.
    tunnelConnect(token);
    tunnelConnect(token + "-again");
    int status = -1;
    ASSERT_TRUE(viewer->waitForExit(240, &status)) << viewer->output() << daemonLog();
    std::string output = viewer->output();
    ASSERT_EQ(status, 0) << output << "\n--- daemon log\n" << daemonLog() << "\n--- run\n" << m_run->output()
                         << "\n--- tunnel service\n" << m_topology->service->log();
    // Both set-ups took the same road.
    EXPECT_EQ(linesHolding(output, "brokered: established mode " + std::to_string(road.mode)), 2) << output;
    EXPECT_GE(linesHolding(output, road.viewerLine), 1) << output;
    EXPECT_EQ(linesHolding(output, "viewer: frame 1920 x 1080"), 1) << output;
    EXPECT_EQ(linesHolding(output, "viewer: resumed, frame 1920 x 1080"), 1) << output;
    EXPECT_GE(linesHolding(daemonLog(), "hyper established"), 2) << daemonLog();
    EXPECT_GE(linesHolding(daemonLog(), "Session token auth, existing ZIRA session"), 1) << daemonLog();
    // The session was the hub's: the policy of the hub's user, and the
    // session's record, reported to the hub with the requester's machine and
    // user.
    EXPECT_GE(linesHolding(daemonLog(),
                  road.trusted ? "user is trusted, allowing entry without auth"
                               : "user is not trusted, we only allow access code auth and ask auth"),
        1);
    EXPECT_TRUE(waitUntil([&] { return reported(); }, 60, [] { usleep(20000); })) << daemonLog();
    // The frame matches the screen.
    std::string frame;
    ASSERT_EQ(runTestCommand({ "/usr/bin/ffmpeg", "-loglevel", "error", "-i", png, "-f", "rawvideo", "-pix_fmt",
                  "bgra", "-" },
                  &frame),
        0);
    ASSERT_EQ(frame.size(), size_t(1920) * 1080 * 4);
    // The still screen grabbed before the session, or a grab now.
    std::string screen;
    EXPECT_TRUE(waitUntil([&] { return grabHostScreen(&screen); }, 30, [] { usleep(20000); }));
    EXPECT_GE(std::max(psnr(std::vector<uint8_t>(frame.begin(), frame.end()), last),
                  psnr(std::vector<uint8_t>(frame.begin(), frame.end()), screen)),
        kPSNRFloor);
}

// The relay through the tunnel service when the viewer takes no direct
// road; a direct TCP stream to the host's entry point when both sit behind
// one NAT; VUDP through two port-preserving NATs; the relay again for a user
// the hub trusts, let in without authentication.
INSTANTIATE_TEST_SUITE_P(Roads, KTEndToEndBrokeredTest,
    ::testing::Values(Road { "Relay", false, false, false, 3, "P2P failed, no TCP, using relay." },
        Road { "TCP", true, false, true, 1, "client direct stream read, we're ready TCP mode" },
        Road { "VUDP", false, true, true, 2, "udp VSocketVUDP connected" },
        Road { "TrustedUserRelay", false, false, false, 3, "P2P failed, no TCP, using relay.", true }),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// The brokered road of a viewer the hub does not trust, with a user of the
// machine logged in on the run's display (root's own session is the login
// window, where nobody can be asked): the service asks that user through
// the GUI agent's dialog, drawn by the toolkit, which the test answers as
// the person would (found through the accessibility bus, clicked with the X
// pointer).
class KTEndToEndAskTest : public KTEndToEndBrokeredTest {
protected:
    void prepare() override
    {
        KTEndToEndBrokeredTest::prepare();
        if (HasFatalFailure() || IsSkipped())
            return;
        m_login = true;
        m_user.start("ask", "Ask-Pass");
        if (HasFatalFailure())
            return;
        std::vector<std::string> drawn = m_user.environment();
        m_environment.insert(m_environment.end(), drawn.begin(), drawn.end());
    }

    // The user's session is the one on the console as the run starts.
    void prepareRoot() override { m_user.writeSessionTable(m_root); }

    void TearDown() override
    {
        KTEndToEndBrokeredTest::TearDown();
        m_user.stop();
    }

    // The session's agent of the role once it runs: the remote-control one
    // (started with "--rc"), which serves screen sessions and so asks for
    // them, or the GUI one, which asks for file transfers.
    pid_t sessionAgent(bool remoteControl)
    {
        for (pid_t agent : processesOf(agentProgram(), m_root, "--managed")) {
            std::string arguments = readFile("/proc/" + std::to_string(agent) + "/cmdline");
            if ((arguments.find(std::string(kRemoteControlRole) + '\0') != std::string::npos) == remoteControl)
                return agent;
        }
        return -1;
    }

    std::string agentLog() { return m_user.agentLog(); }

    // The window's steps as the person at the display does them (the
    // accessibility client as the user, in the host's namespaces).
    int drive(pid_t agent, const std::string& title, const std::vector<std::string>& steps, std::string* output)
    {
        return runOnHost(m_user.driveCommand(m_display, agent, title, steps), output);
    }

    KTConsoleUser m_user;
};

// What the viewer asks with and what the person answers.
struct Ask {
    int method;
    const char* title;
    bool allow;
    // What the viewer reports at the end.
    const char* outcome;
};

TEST_P(KTEndToEndAskTest, AViewerThatAsksGetsInOnlyAfterThePersonAllows)
{
    ASSERT_TRUE(waitUntil([&] { return m_hub->countFor("register") >= 1 && m_hub->countFor("agentaction") >= 1; },
        60, [] { usleep(20000); })) << daemonLog();
    // Observing, allowed; control, denied (the dialog's -5); file transfer,
    // which the file-transfer intent asks for in place of the other two,
    // allowed.
    const Ask asks[] = {
        { 2, "Share Screen Request", true, "viewer: frame 1920 x 1080" },
        { 3, "Share Screen Request", false, "viewer: refused -5" },
        { 8, "File Transfer Request", true, "viewer: the host's shares listed" },
    };
    for (const Ask& ask : asks) {
        SCOPED_TRACE("method " + std::to_string(ask.method));
        const std::string token = "e2e-ask-" + std::to_string(ask.method);
        auto viewer = std::make_unique<VTestChildProcess>(
            std::vector<std::string> { "/usr/sbin/ip", "netns", "exec", m_topology->viewer.name(), selfPath(),
                "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kViewerTest },
            std::vector<std::string> { "KT_BROKERED_TUNNELS=" + m_topology->tunnels(), "KT_BROKERED_TOKEN=" + token,
                std::string("KT_BROKERED_KEY=") + kKeyHex, std::string("KT_BROKERED_TARGET=") + kHostUID,
                "KT_BROKERED_UDP=0", "KT_BROKERED_TCP=0", "KT_BROKERED_ASK=" + std::to_string(ask.method) },
            VHostSettings::root() + "/ask-viewer-" + std::to_string(ask.method) + ".log");
        ASSERT_TRUE(viewer->started());
        tunnelConnect(token);
        // The dialog comes up in the agent that serves the viewer; until it
        // is answered, the viewer waits.
        std::string output;
        pid_t agent = -1;
        ASSERT_TRUE(waitUntil([&] {
            agent = sessionAgent(ask.method != 8);
            return agent > 0 && drive(agent, ask.title, { "wait:m_allowButton" }, &output) == 0;
        }, 40, [] { usleep(100000); })) << output << viewer->output() << agentLog() << daemonLog();
        EXPECT_NE(viewer->output().find("viewer: asking with method " + std::to_string(ask.method)),
            std::string::npos) << viewer->output();
        EXPECT_EQ(viewer->output().find("viewer: let in"), std::string::npos) << viewer->output();
        EXPECT_EQ(viewer->output().find("viewer: refused"), std::string::npos) << viewer->output();
        ASSERT_EQ(drive(agent, ask.title, { std::string("click:") + (ask.allow ? "m_allowButton" : "m_denyButton") },
                      &output),
            0) << output;
        int status = -1;
        ASSERT_TRUE(viewer->waitForExit(180, &status)) << viewer->output() << daemonLog();
        ASSERT_EQ(status, 0) << viewer->output() << "\n--- daemon log\n" << daemonLog() << "\n--- agent log\n"
                             << agentLog();
        const std::string said = viewer->output();
        EXPECT_EQ(linesHolding(said, "viewer: let in"), ask.allow ? 1 : 0) << said;
        EXPECT_EQ(linesHolding(said, ask.outcome), 1) << said;
    }
    EXPECT_GE(linesHolding(daemonLog(), "user is not trusted, we only allow access code auth and ask auth"), 3);
}

INSTANTIATE_TEST_SUITE_P(Roads, KTEndToEndAskTest,
    ::testing::Values(Road { "UntrustedUserRelay", false, false, false, 3, "P2P failed, no TCP, using relay." }),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}

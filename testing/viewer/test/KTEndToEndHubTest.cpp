// The programs as scripts/run starts them, with the stand-in hub gateway
// (HTTPS on loopback, an authority of the test's own) in their settings: the
// service registers, keeps its long poll and answers the hub's tasks, the
// screenshot through the agent application of the console session.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "testing/hub/VTestHubGateway.h"
#include "testing/main/VTestUser.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>

using namespace ktendtoend;

namespace {

VSmartPtr<VString> text(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

std::string stdText(const VString* value)
{
    const char* bytes = value ? value->UTF8String() : nullptr;
    return bytes ? bytes : "";
}

int64_t number(const VDictionary* body, const char* key)
{
    VSmartPtr<VNumber> value = body ? body->objectForKeyAsNumber(text(key).get()) : nullptr;
    return value ? value->longLongValue() : -99999;
}

bool finished(const VDictionary* body)
{
    VSmartPtr<VNumber> value = body ? body->objectForKeyAsNumber(VSTR("finished")) : nullptr;
    return value && value->boolValue();
}

class KTEndToEndHubTest : public KTEndToEndTest {
protected:
    void prepare() override
    {
        std::string folder = VHostSettings::root() + "/hub";
        mkdir(folder.c_str(), 0700);
        m_authority = std::make_unique<VTestCertificateAuthority>(folder, "End To End Hub CA");
        VTestCertificateOptions options;
        options.ipAddresses = { "127.0.0.1" };
        VTestIssuedCertificate server = m_authority->issue("hub", "localhost", options);
        std::string anchors = m_authority->writeAnchorFolder(folder + "/anchors");
        m_hub = std::make_unique<VTestHubGateway>(folder, server.chainPath, server.keyPath);
        ASSERT_TRUE(m_hub->waitReady()) << m_hub->log();
        // The hub's session for the service: a secret of the run's.
        VSmartPtr<VMutableDictionary> registered = VMutableDictionary::dictionary();
        registered->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
        registered->setObjectForKey(VSTR("HUB-UID-1"), VSTR("machineuid"));
        registered->setObjectForKey(VSTR("hub-mac"), VSTR("machine_name"));
        ASSERT_TRUE(m_hub->scriptBody("register", registered.get(), m_hubSession)) << m_hub->log();
        // The hub's address and the tasks it may run, as a settings file the
        // service imports on its first start.
        std::string settings = VHostSettings::root() + "/hub.ktasettings";
        std::ofstream(settings) << "gs_url=" << m_hub->url("/gw") << "\n"
                                << "enable_cloud_connections=true\n"
                                << "enable_system_reports=true\n"
                                << "enable_screenshots=true\n";
        m_environment = { "KT_HOST_ANCHOR_FOLDER=" + anchors, "KT_RUN_SETTINGS=" + settings };
    }

    void TearDown() override
    {
        if (m_hub)
            m_hub->release();
        KTEndToEndTest::TearDown();
    }

    // Queues a hub task for the next answer of the long poll.
    void hubTask(const std::string& action, const std::string& token)
    {
        VSmartPtr<VMutableDictionary> task = VMutableDictionary::dictionary();
        task->setObjectForKey(VSTR("task"), VSTR("msgtype"));
        task->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
        task->setObjectForKey(text(action), VSTR("action"));
        task->setObjectForKey(text(token), VSTR("token"));
        ASSERT_TRUE(m_hub->scriptBody("agentaction", task.get())) << m_hub->log();
    }

    // The bodies of the "task" requests for the token so far.
    std::vector<VSmartPtr<VDictionary>> reportsFor(const std::string& token)
    {
        std::vector<VSmartPtr<VDictionary>> found;
        for (const VSmartPtr<VDictionary>& request : m_hub->requestsFor("task")) {
            VSmartPtr<VDictionary> body = request->dictionaryForKey(VSTR("body"));
            if (body && stdText(body->objectForKeyAsString(VSTR("token")).get()) == token)
                found.push_back(body);
        }
        return found;
    }

    std::unique_ptr<VTestCertificateAuthority> m_authority;
    std::unique_ptr<VTestHubGateway> m_hub;
    std::string m_hubSession = "HubSession-" + std::to_string(getpid()) + "-7f3a9c2e5b1d";
};

TEST_F(KTEndToEndHubTest, TheServiceRegistersPollsAndAnswersTheHubsTasks)
{
    // Registered, and the long poll waits at the hub.
    ASSERT_TRUE(waitUntil([&] { return m_hub->countFor("register") >= 1 && m_hub->countFor("agentaction") >= 1; },
        60, [] { usleep(20000); })) << daemonLog();

    // The system report: one finished answer with its dictionary.
    size_t polls = m_hub->countFor("agentaction");
    hubTask("systemReport", "E2E-report");
    ASSERT_TRUE(waitUntil([&] { return !reportsFor("E2E-report").empty(); }, 60, [] { usleep(20000); }))
        << daemonLog();
    std::vector<VSmartPtr<VDictionary>> reports = reportsFor("E2E-report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(number(reports[0].get(), "status"), 0);
    EXPECT_TRUE(finished(reports[0].get()));
    EXPECT_EQ(stdText(reports[0]->objectForKeyAsString(VSTR("action")).get()), "systemReport");
    VSmartPtr<VDictionary> report = reports[0]->dictionaryForKey(VSTR("report"));
    ASSERT_TRUE(report);
    EXPECT_EQ(number(report.get(), "__version__"), 2);
    EXPECT_GT(report->count(), 1);
    // The service polls again after the task.
    EXPECT_TRUE(waitUntil([&] { return m_hub->countFor("agentaction") > polls; }, 60, [] { usleep(20000); }));

    // The screenshot: the agent application of the console session takes it;
    // its pieces, in "seq" order, are a PNG of the display.
    hubTask("screenshot", "E2E-shot");
    ASSERT_TRUE(waitUntil([&] {
        std::vector<VSmartPtr<VDictionary>> pieces = reportsFor("E2E-shot");
        return std::any_of(pieces.begin(), pieces.end(), [](const VSmartPtr<VDictionary>& piece) {
            return finished(piece.get()) || number(piece.get(), "status") != 0;
        });
    }, 90, [] { usleep(20000); })) << daemonLog();
    std::map<int64_t, VSmartPtr<VDictionary>> ordered;
    for (const VSmartPtr<VDictionary>& piece : reportsFor("E2E-shot")) {
        EXPECT_EQ(number(piece.get(), "status"), 0);
        ordered[number(piece.get(), "seq")] = piece;
    }
    ASSERT_TRUE(finished(ordered.rbegin()->second.get()));
    std::string png;
    for (const auto& [seq, piece] : ordered) {
        VSmartPtr<VData> data = piece->objectForKeyAs<VData>(VSTR("screenshotData"));
        ASSERT_TRUE(data) << seq;
        EXPECT_LE(data->length(), 131072u);
        png.append(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    }
    ASSERT_GT(png.size(), 8u);
    std::string path = VHostSettings::root() + "/screenshot.png";
    std::ofstream(path, std::ios::binary) << png;
    EXPECT_EQ(runTestCommand({ "/usr/bin/pngcheck", "-q", path }), 0);
    // Decoded by ffmpeg, it matches a grab of the screen.
    std::string shot;
    ASSERT_EQ(runTestCommand({ "/usr/bin/ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                  "bgra", "-" },
                  &shot),
        0);
    ASSERT_EQ(shot.size(), size_t(1920) * 1080 * 4);
    std::string screen;
    ASSERT_TRUE(grabScreen(1920, 1080, &screen));
    EXPECT_GE(psnr(std::vector<uint8_t>(shot.begin(), shot.end()), screen), kPSNRFloor);
    // The session's GUI agent (not the remote-control one) was started for it.
    int guiAgents = 0;
    for (pid_t agent : processesOf(agentProgram(), m_root)) {
        std::string arguments = readFile("/proc/" + std::to_string(agent) + "/cmdline");
        if (arguments.find(std::string("--managed") + '\0') != std::string::npos
            && arguments.find(std::string("--rc") + '\0') == std::string::npos)
            ++guiAgents;
    }
    EXPECT_EQ(guiAgents, 1);
}

// One run that uses every way in: the hub's session, a viewer with the
// access code, the same viewer back with its session's token, and a system
// account's password (right and wrong). No log of the service or the agents
// carries any of their secrets, nor the keys the exchanges agreed on.
TEST_F(KTEndToEndHubTest, NoLogCarriesASecretOfAnyWayIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the system account of the password is made with useradd";
    ASSERT_TRUE(waitUntil([&] { return m_hub->countFor("register") >= 1 && m_hub->countFor("agentaction") >= 1; },
        60, [] { usleep(20000); })) << daemonLog();
    // The hub's session came back to it with the next request.
    std::vector<VSmartPtr<VDictionary>> polls = m_hub->requestsFor("agentaction");
    ASSERT_FALSE(polls.empty());
    EXPECT_NE(stdText(polls.back()->objectForKeyAsString(VSTR("cookie")).get()).find(m_hubSession), std::string::npos);
    hubTask("systemReport", "E2E-Task-Token-4b8e1f");
    ASSERT_TRUE(waitUntil([&] { return !reportsFor("E2E-Task-Token-4b8e1f").empty(); }, 60, [] { usleep(20000); }))
        << daemonLog();

    std::vector<std::string> secrets = { m_code, m_hubSession };
    ktptest::Bytes token;
    {
        RemoteViewer viewer;
        ASSERT_EQ(viewFrame(viewer, m_code), "");
        token = viewer.sessionToken();
        for (const std::string& form : secretForms(ktptest::hex(viewer.exchangeKey()), true))
            secrets.push_back(form);
    }
    ASSERT_FALSE(token.empty());
    {
        RemoteViewer viewer;
        ASSERT_TRUE(viewer.connect("127.0.0.1", m_port) && viewer.resumeSession(token)) << viewer.failure();
        for (const ktptest::Bytes& bytes : { token, viewer.sessionToken(), viewer.exchangeKey() }) {
            for (const std::string& form : secretForms(ktptest::hex(bytes), true))
                secrets.push_back(form);
        }
    }
    // The system account's password: the right one authenticates, a wrong
    // one is refused.
    VTestUser user("e2p", "Viewer-Pass");
    ASSERT_TRUE(user.made());
    for (const std::string& password : { user.password(), std::string("Wrong-Viewer-Pass-") + user.name() }) {
        RemoteViewer viewer;
        ASSERT_TRUE(viewer.connect("127.0.0.1", m_port)) << viewer.failure();
        bool right = password == user.password();
        EXPECT_EQ(viewer.authenticateAsUser(user.name(), password), right) << viewer.failure();
        EXPECT_EQ(viewer.errorCode() == 0, right) << viewer.failure();
        secrets.push_back(password);
        for (const std::string& form : secretForms(ktptest::hex(viewer.exchangeKey()), true))
            secrets.push_back(form);
    }

    std::vector<std::string> logs = runLogs();
    // The service's and the remote-control agent's at least.
    ASSERT_GE(logs.size(), 2u) << ::testing::PrintToString(logs);
    for (const std::string& log : logs) {
        std::string contents = readFile(log);
        for (const std::string& secret : secrets)
            EXPECT_EQ(contents.find(secret), std::string::npos) << log << " holds " << secret;
    }
}

}

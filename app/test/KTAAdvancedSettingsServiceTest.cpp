/*
 * Runs the advanced settings sheet against a separate service process, to check that another
 * program can read what OK sends. A Python service listens on a Unix socket and pushes one state
 * with its settings to the RPC client. The sheet is then opened twice, for the staging and the
 * product preset, and each OK sends one settings copy. The service's output goes to a log, which a
 * second Python script examines after the service has exited.
 */
#include "agent/KTAgentBuildConstants.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "app/KTAAdvancedSettingsEditor.h"
#include "app/test/KTAEditorTestSupport.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

namespace {

// Points the RPC client at the socket path chosen by the test; endpoint() builds another endpoint
// from it at each call.
class ServiceSocket : public KTAgentDaemonEndpoint {
    V_OBJECT(ServiceSocket, KTAgentDaemonEndpoint)
public:
    explicit ServiceSocket(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override
    {
        return VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
    }

private:
    std::string m_path;
};

// python3 reads the stand-in service's log and checks the two settings
// copies: the staging appcast with the interval 45 as an integer, then the
// product appcast without an interval (json keeps plistlib's int and str
// apart); the gateway text rides along unchanged in both.
const char kCheck[] = R"(
import json, sys
log, gateway, product, staging = sys.argv[1:5]
got = [json.loads(line[5:]) for line in open(log) if line.startswith("recv ")]
sent = [m["kKTAgentRPCMessageSetSettingsParamSettings"] for m in got if m["msg"] == "kKTAgentRPCMessageSetSettings"]
if len(sent) != 2:
    sys.exit("settings sent: %d" % len(sent))
first, second = sent
if first.get("kKTAgentSettingAppcastURL") != staging or type(first.get("kKTAgentSettingAppcastCheckInterval")) is not int \
        or first["kKTAgentSettingAppcastCheckInterval"] != 45:
    sys.exit("first %r" % first)
if second.get("kKTAgentSettingAppcastURL") != product or "kKTAgentSettingAppcastCheckInterval" in second:
    sys.exit("second %r" % second)
if any(props.get("kKTAgentSettingGSURL1New") != gateway for props in sent):
    sys.exit("gateway %r" % [props.get("kKTAgentSettingGSURL1New") for props in sent])
print("ok")
)";

}

TEST_F(KTAEditorTest, ThePythonServiceReadsTheAdvancedSettings)
{
    std::string socketPath = VHostSettings::root() + "/advanced.sock";
    std::string log = VHostSettings::root() + "/advanced.log";
    // The connection state 2 is what the wait below looks for. The interval 600 must appear in
    // neither copy sent: staging replaces it with 45, product drops it.
    std::string messages = R"([{"msg": "updateState", "isRunning": true, "connectionState": 2, )"
                           R"("agentSettings": {"kKTAgentSettingGSURL1New": "https://gw.example.com/", )"
                           R"("kKTAgentSettingAppcastCheckInterval": 600}}])";
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "30" }, {}, log);
    // A client started before the service listens could fail to connect, so the session waits for
    // this word in the output.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<ServiceSocket>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("task"), defaults, nullptr);
    client->startSession();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return client->connectionState() == 2; }, 30.0)) << service.output();

    // The order matters: kCheck takes the first copy as staging and the second as product.
    for (int segment : { KTAAdvancedSettingsEditor::kSegmentStaging, KTAAdvancedSettingsEditor::kSegmentProduct }) {
        KTAAdvancedSettingsEditor editor(client.get(), defaults);
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), nullptr));
        EXPECT_EQ(editor.window()->outlet<NSTextField>("m_gsURLField")->stringValue(), "https://gw.example.com/");
        ASSERT_TRUE(editor.window()->outlet<NSSegmentedControl>("m_appcastURLSelector")->clickSegment(segment));
        ASSERT_TRUE(editor.window()->outlet<NSButton>("m_okButton")->click());
    }
    ASSERT_TRUE(pumpMainThreadUntil(
        [&] {
            // Both messages must have arrived before the session stops, so the name is looked for
            // twice. The closing quote in the search text keeps it from matching the longer name
            // of the parameter key, which starts the same way.
            size_t first = service.output().find("kKTAgentRPCMessageSetSettings\"");
            return first != std::string::npos
                && service.output().find("kKTAgentRPCMessageSetSettings\"", first + 1) != std::string::npos;
        },
        30.0))
        << service.output();
    client->stopSession();
    int status = -1;
    // The log is complete once the process has ended, so it is parsed only after this.
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    EXPECT_EQ(status, 0) << service.output();

    std::string verdict;
    // On a mismatch the script calls sys.exit() with a text, which makes Python exit with status
    // 1. A good log gives status 0 and "ok".
    EXPECT_EQ(runTestCommand({ testPython(), "-c", kCheck, log, "https://gw.example.com/", kKTAgentDefaultAppcastURL,
                  kKTAgentDefaultAppcastURLDevel },
                  &verdict),
        0)
        << verdict << service.output();
    EXPECT_EQ(verdict, "ok\n");
}

/*
 * Checks the sheets together, once through a real RPC client and once on the main window. In the
 * first test a click passes through the editor and the client over a Unix socket to a python3
 * service, whose log a second python3 program compares with the expected messages. The service has
 * to listen and the client has to be connected before the first sheet opens, and the order of the
 * sheets fixes the order of the expected list. The second test uses the recording agent and
 * compares the codes the sheets end with.
 */
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "app/KTAAccessCodeEditor.h"
#include "app/KTAComputerInfoEditor.h"
#include "app/KTAConnectionsSettingsEditor.h"
#include "app/KTADirectConnectionsEditor.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAUsersEditor.h"
#include "app/test/KTAEditorTestSupport.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

namespace {

// Gives the client a Unix socket at a path the test chose; a new endpoint object is made from the
// path at each request.
class FixedEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override
    {
        return VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
    }

private:
    std::string m_path;
};

// python3 reads the service's log of received messages and checks each
// settings copy against the keys, values and plist types expected of it
// (json keeps plistlib's int, float and bool apart), and the renames.
const char kCheck[] = R"(
import json, sys
log, expected = sys.argv[1], json.loads(sys.argv[2])
got = [json.loads(line[5:]) for line in open(log) if line.startswith("recv ")]
settings = [m["kKTAgentRPCMessageSetSettingsParamSettings"] for m in got if m["msg"] == "kKTAgentRPCMessageSetSettings"]
renames = [m for m in got if m["msg"] == "kKTAgentRPCMessageMachineRename"]
if len(settings) != len(expected["settings"]):
    sys.exit("settings sent: %d" % len(settings))
for props, want in zip(settings, expected["settings"]):
    for key, value in want.items():
        if value is None:
            if key in props:
                sys.exit("%s present: %r" % (key, props[key]))
        elif key not in props or props[key] != value or type(props[key]) is not type(value):
            sys.exit("%s: %r, not %r" % (key, props.get(key), value))
names = [m.get("name") for m in renames]
if names != expected["renames"] or any(("name" in m) != (n is not None) for m, n in zip(renames, names)):
    sys.exit("renames %r" % names)
print("ok")
)";

}

// The sheets drive a real RPC client; the python3 stand-in service records
// what reaches it.
TEST_F(KTAEditorTest, ThePythonServiceReadsWhatTheSheetsSend)
{
    std::string socketPath = VHostSettings::root() + "/editors.sock";
    std::string log = VHostSettings::root() + "/editors.log";
    std::string messages = R"([{"msg": "updateState", "isRunning": true, "connectionState": 2, )"
                           R"("machineName": "Alice's Mac", "agentSettings": {"kKTAgentAccessCode": "abcd", )"
                           R"("kKTAgentAccessCodeMode": 1, "kKTAgentAccessCodeExpirationTimeout": 7200}}])";
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "30" }, {}, log);
    // The client is started only after the service reports that it is listening, so the first
    // attempt to connect finds a socket there.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<FixedEndpoint>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("task"), defaults, nullptr);
    client->startSession();
    // State 2 is the connectionState in the service's first message, so reaching it shows that
    // this message was taken in, and with it the settings the sheets are to open on.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return client->connectionState() == 2; }, 30.0)) << service.output();

    {
        // Auto mode from a custom code of 7200 s: 6 hours, no code, time 0.0.
        KTAAccessCodeEditor editor(client, false);
        // No end handler is given in this test: what counts is what reaches the service, not the
        // code a sheet ends with.
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), nullptr));
        ASSERT_TRUE(editor.window()->outlet<NSPopUpButton>("m_accessCodeModeButton")->pickItem(0));
        ASSERT_TRUE(editor.window()->outlet<NSButton>("m_okButton")->click());
    }
    {
        KTAAccessCodeEditor editor(client, false);
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), nullptr));
        // Item 1 is the custom code, so the typed text is sent with mode 1 and a timeout of -1,
        // where the automatic mode above sent 21600 and no code.
        ASSERT_TRUE(editor.window()->outlet<NSPopUpButton>("m_accessCodeModeButton")->pickItem(1));
        ASSERT_TRUE(editor.window()->outlet<NSDelegatingTextField>("m_accessCodeTextField")->typeText("wxyz"));
        ASSERT_TRUE(editor.window()->outlet<NSButton>("m_okButton")->click());
    }
    {
        // Direct connections: file transfer off, TCP only, port 6000, an
        // allow list of one.
        KTADirectConnectionsEditor editor(client);
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), nullptr));
        NSWindow* window = editor.window();
        ASSERT_TRUE(window->outlet<NSSwitchButton>("m_ftEnableSwitch")->click());
        ASSERT_TRUE(window->outlet<NSPopUpButton>("m_allowedConnectionTypeButton")->pickItem(1));
        ASSERT_TRUE(window->outlet<NSDelegatingTextField>("m_connectionPortField")->typeText("6000"));
        // The list type is set to allow before the address is added, so fe80::1 is expected under
        // the allow list key and the deny list key must be absent.
        ASSERT_TRUE(window->outlet<NSPopUpButton>("m_addressTypeButton")->pickItem(1));
        ASSERT_TRUE(window->outlet<NSSegmentedControl>("m_addressTableControl")->clickSegment(0));
        NSWindow* requester = window->attachedSheet();
        ASSERT_TRUE(requester);
        ASSERT_TRUE(requester->outlet<NSDelegatingTextField>("m_addressField")->typeText("fe80::1"));
        ASSERT_TRUE(requester->outlet<NSButton>("m_addButton")->click());
        ASSERT_TRUE(window->outlet<NSButton>("m_okButton")->click());
    }
    {
        // The services: screen sharing (on by default) off and on again.
        KTAConnectionsSettingsEditor editor(client);
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), nullptr));
        NSSwitchButton* screenSharing = editor.window()->outlet<NSSwitchButton>("m_ssEnableSwitch");
        // Two clicks send off and then on only if the switch starts on, so the start is asserted.
        // Each click is its own message, and both carry port 5900.
        ASSERT_EQ(screenSharing->state(), NSButton::kOnState);
        ASSERT_TRUE(screenSharing->click());
        ASSERT_TRUE(screenSharing->click());
        ASSERT_TRUE(editor.window()->outlet<NSButton>("m_closeButton")->click());
    }
    {
        // The trusted list: one entry where there was none.
        KTAUsersEditor editor(client);
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), nullptr));
        ASSERT_TRUE(editor.window()->outlet<NSSegmentedControl>("m_aclTableControl")->clickSegment(0));
        NSWindow* requester = editor.window()->attachedSheet();
        ASSERT_TRUE(requester);
        ASSERT_TRUE(requester->outlet<NSDelegatingTextField>("m_emailField")->typeText("ann@example.com"));
        ASSERT_TRUE(requester->outlet<NSButton>("m_addButton")->click());
        ASSERT_TRUE(editor.window()->outlet<NSButton>("m_closeButton")->click());
    }
    // Both rounds type the same padded name. OK sends it trimmed, as Studio, while the reset
    // button ignores the field and sends a rename without a name, which the expected list shows as
    // null.
    for (const char* button : { "m_okButton", "m_resetButton" }) {
        KTAComputerInfoEditor editor(client);
        ASSERT_TRUE(parent->beginSheet(editor.sharedWindow(), nullptr));
        ASSERT_TRUE(editor.window()->outlet<NSDelegatingTextField>("m_computerNameField")->typeText(" Studio "));
        ASSERT_TRUE(editor.window()->outlet<NSButton>(button)->click());
    }
    // The reset's rename is the last message and carries no name, so its logged text closes right
    // after the message type. Waiting for that ending means the messages sent before it have been
    // logged too.
    ASSERT_TRUE(pumpMainThreadUntil(
        [&] { return service.output().find("kKTAgentRPCMessageMachineRename\"}") != std::string::npos; }, 30.0))
        << service.output();
    // The session is stopped before the wait for the service's exit, and the log is compared only
    // once the service has ended.
    client->stopSession();
    int status = -1;
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    EXPECT_EQ(status, 0) << service.output();

    // The copies are listed in the order the sheets sent them, and their number must match
    // exactly. Null means that the key must be absent; a key not listed here is not compared. The
    // type counts as well: a time of 0.0 would not be matched by an integer 0.
    std::string expected = R"({"settings": [)"
                           R"({"kKTAgentAccessCodeMode": 0, "kKTAgentAccessCodeExpirationTimeout": 21600, )"
                           R"("accessCodeLastUpdateTS": 0.0, "kKTAgentAccessCode": null}, )"
                           R"({"kKTAgentAccessCodeMode": 1, "kKTAgentAccessCodeExpirationTimeout": -1, )"
                           R"("accessCodeLastUpdateTS": 0.0, "kKTAgentAccessCode": "wxyz"}, )"
                           R"({"allow_direct_zira_rc": true, "allow_direct_zira_ft": false, )"
                           R"("direct_publish_bonjour": true, "allow_direct_tcp": true, "allow_direct_udp": false, )"
                           R"("direct_port": 6000, "direct_whitelist_addrs": ["fe80::1"], "direct_blacklist_addrs": null}, )"
                           R"({"enableVNC": false, "vncPort": 5900}, {"enableVNC": true, "vncPort": 5900}, )"
                           R"({"kKTAgentACL": ["ann@example.com"]}], )"
                           R"("renames": ["Studio", null]})";
    std::string verdict;
    // On the first difference the program exits with a message and a nonzero status; it prints ok
    // only after the settings and the renames have both passed.
    EXPECT_EQ(runTestCommand({ testPython(), "-c", kCheck, log, expected }, &verdict), 0) << verdict << service.output();
    EXPECT_EQ(verdict, "ok\n");
}

// Each sheet opens on the main window and ends with its code there.
TEST_F(KTAEditorTest, EverySheetOpensOnTheMainWindow)
{
    // The measurer is installed before any window is made, and the inner scope destroys the
    // controller and the sheets before it is uninstalled.
    std::shared_ptr<VHostTextMeasurerFake> measurer = VHostTextMeasurerFake::install();
    {
        KTAMainWindowController controller(agent, defaults);
        NSWindow* main = controller.window();
        ASSERT_TRUE(main);
        std::vector<int> ended;
        // One handler serves all five sheets, so the list records the order in which they ended as
        // well as their codes.
        auto handler = [&ended](int code) { ended.push_back(code); };

        KTAAccessCodeEditor accessCode(agent, false);
        ASSERT_TRUE(main->beginSheet(accessCode.sharedWindow(), handler));
        EXPECT_EQ(accessCode.window()->sheetParent(), main);
        // Escape ends this sheet with 0, as a cancel does. Each sheet is ended before the next one
        // begins, since they share the same parent window.
        accessCode.keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, KTAAccessCodeEditor::kEscapeKeyCode));

        KTAUsersEditor users(agent);
        ASSERT_TRUE(main->beginSheet(users.sharedWindow(), handler));
        ASSERT_TRUE(users.window()->outlet<NSButton>("m_closeButton")->click());

        KTADirectConnectionsEditor direct(agent);
        ASSERT_TRUE(main->beginSheet(direct.sharedWindow(), handler));
        // OK is clicked with nothing changed, and still sends a copy of the settings.
        ASSERT_TRUE(direct.window()->outlet<NSButton>("m_okButton")->click());

        KTAComputerInfoEditor name(agent);
        ASSERT_TRUE(main->beginSheet(name.sharedWindow(), handler));
        ASSERT_TRUE(name.window()->outlet<NSButton>("m_cancelButton")->click());

        KTAConnectionsSettingsEditor services(agent);
        ASSERT_TRUE(main->beginSheet(services.sharedWindow(), handler));
        ASSERT_TRUE(services.window()->outlet<NSButton>("m_closeButton")->click());

        // In order: Escape gives 0, the users' Close 1, the direct connections' OK 1, the computer
        // name's Cancel 0 and the services' Close 1.
        EXPECT_EQ(ended, (std::vector<int>{ 0, 1, 1, 0, 1 }));
        EXPECT_EQ(main->attachedSheet(), nullptr);
        // Only the direct connections' OK sent settings.
        EXPECT_EQ(sentProps().size(), 1u);
    }
    VHostTextMeasurerFake::uninstall();
}

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "app/chat/KTChatDialogViewController.h"
#include "app/chat/test/KTChatTestFixture.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/AppKit/NSWindow.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class FixedDaemonEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedDaemonEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedDaemonEndpoint(const std::string& path)
        : m_path(path)
    {
    }
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

using KTChatWindowRelayTest = KTChatWindowFixture;

// The message pane over the agent's RPC client and a python3 service that
// reads the "chatMessage" packets with plistlib: Return sends the untrimmed
// text and a blank one nothing, typing notifies at most once a second on
// the test clock, and the top of the messages is asked for once per approach.
TEST_F(KTChatWindowRelayTest, PaneOverTheAgentsRPCClient)
{
    VHostCGSessionInfo session;
    session.sessionID = 256;
    session.userName = "root";
    session.uid = 0;
    session.longUserName = "root";
    session.onConsole = true;
    ASSERT_TRUE(VHostCGSessionTable::write({ session }));
    std::string socketPath = VHostSettings::root() + "/chat-window-service.sock";
    std::string log = VHostSettings::root() + "/chat-window-service.log";
    VTestChildProcess service(
        { testPython(), std::string(KT_CHAT_WINDOW_TEST_DIR) + "/chat_window_service.py", socketPath, "self-w" }, {},
        log);
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));

    VSmartPtr<KTAgentRPCClient> client
        = newObject<KTAgentRPCClient>(newObject<FixedDaemonEndpoint>(socketPath), str("unix:///tmp/agent_gui.sock"),
            false, str("task"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), nullptr);
    chat->setDelegate(client.get());
    client->startSession();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return bool(chat->dialogForChatUid(str("w-1"))); }, 30.0))
        << service.output();
    VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(str("w-1"));

    {
        KTChatDialogViewController controller;
        controller.setClock(clock);
        std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 549, 557));
        window->contentView()->addSubview(controller.sharedView());
        controller.view()->setFrame(NSMakeRect(0, 0, 549, 557));
        window->makeKeyAndOrderFront();
        // An empty dialog does not fill the pane: one request, and no more
        // while the top stays near.
        controller.setDialog(dialog.get());
        controller.boundsDidChange();
        KTChatDialogTextView* input = controller.dialogView()->inputView()->textView();
        auto pressReturn
            = [&](uint64_t modifiers) { input->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 36, modifiers)); };
        // Keystrokes at 0, 0.5, 1.0 and 1.1 seconds: two notifications.
        for (double step : { 0.0, 0.5, 0.5, 0.1 }) {
            clock->advance(step);
            input->typeCharacters("a");
        }
        input->setString(" \t  ");
        pressReturn(0);
        input->setString("  hi  ");
        pressReturn(0);
        pressReturn(NSEvent::kShiftKeyMask);
        pressReturn(NSEvent::kShiftKeyMask);
        pressReturn(0);
        input->setString("END");
        pressReturn(0);
        ASSERT_TRUE(pumpMainThreadUntil([&] { return service.output().find("done") != std::string::npos; }, 30.0))
            << service.output();
        window->orderOut();
    }
    // The new lines typed within the second of the last notification send
    // none.
    EXPECT_EQ(service.output(),
        "listening\nhistory\ntyping\ntyping\nmessage \"  hi  \"\nmessage \"\\n\\n\"\n"
        "message \"END\"\ndone\n");
    chat->setDelegate(nullptr);
    client->stopSession();
}

} // namespace

/*
 * Runs the chat end to end, with a real RPC client as its delegate and a Python child process
 * playing the service behind a Unix socket. The test starts the child, waits until it listens,
 * then drives the dialogs, a sent message and a history request by pumping the main thread,
 * because the client handles its RPC events there. The child's output is a second witness: it is
 * polled for progress and must end with status 0 and an "ok" line.
 */
#include "agent/chat/KTChat.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/chat/test/KTChatTestSupport.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <unistd.h>

namespace {

// Answers the socket path given at construction, so the client connects to the child process and
// not to an installed service.
class FixedDaemonEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedDaemonEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedDaemonEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

using KTChatRPCLinkTest = KTChatFixture;

// The whole road: the chat attached to the agent's RPC client, and a python3
// service behind it that relays "chatMessage" to a scripted chat peer and
// checks every packet the chat sends.
TEST_F(KTChatRPCLinkTest, ChatOverTheAgentsRPCClient)
{
    VHostCGSessionInfo session;
    session.sessionID = 256;
    session.userName = "root";
    session.uid = 0;
    session.longUserName = "root";
    session.onConsole = true;
    // The session table is a file that outlives the test objects, which is why the last line of
    // the test unlinks it.
    ASSERT_TRUE(VHostCGSessionTable::write({ session }));
    std::string socketPath = VHostSettings::root() + "/chat-service.sock";
    std::string log = VHostSettings::root() + "/chat-service.log";
    char sendTime[64];
    // The child gets kStart as the text "795002400.000000", the instant at which the fixture's
    // clock stands.
    snprintf(sendTime, sizeof sendTime, "%f", kStart);
    VTestChildProcess service(
        { testPython(), std::string(KT_CHAT_TEST_DIR) + "/chat_service.py", socketPath, "self-rpc", sendTime }, {}, log);
    // A connect before the child listens would fail and cost the client a whole retry interval.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));

    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<FixedDaemonEndpoint>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("task"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()),
        nullptr);
    chat->setDelegate(client.get());
    client->startSession();

    // The dialogs, then the undelivered messages in uid order, acknowledged.
    ASSERT_TRUE(pumpMainThreadUntil([&] {
        // The dialog may not exist yet, so it is tested before its rows. The child's line shows
        // that the acknowledgements arrived there, not just that the rows appeared here.
        VSmartPtr<KTChatDialog> dialog = chat->dialogForChatUid(str("py-1"));
        return dialog && dialog->rowCount() == 3 && service.output().find("delivered [10, 11, 12]") != std::string::npos;
    }, 30.0)) << service.output();
    EXPECT_EQ(text(chat->selfUid().get()), "self-rpc");
    VSmartPtr<KTChatDialog> dialog = chat->dialogs()->firstObjectAs<KTChatDialog>();
    EXPECT_EQ(text(dialog->chatUid().get()), "py-1");
    // Rows are listed newest first, so delivery in uid order reads backwards.
    EXPECT_EQ(rowUids(dialog.get()), (std::vector<int64_t> { 12, 11, 10 }));

    // An own message, sent again at the next state push, then acknowledged.
    dialog->sendText(str("hello over the link"));
    ASSERT_TRUE(pumpMainThreadUntil([&] { return rowUids(dialog.get()).front() == 101; }, 30.0)) << service.output();
    EXPECT_FALSE(dialog->hasPendingMessages());
    EXPECT_EQ(chat->dialogForChatUid(str("py-1")).get(), dialog.get());

    // The history request; the service answers with a disconnection.
    int states = record->stateChanges;
    dialog->requestHistory();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return chat->isNotLoggedIn(); }, 30.0)) << service.output();
    EXPECT_EQ(chat->dialogs()->count(), 0);
    EXPECT_GT(record->stateChanges, states);

    chat->setDelegate(nullptr);
    // The stop closes the RPC connection; after it the child is expected to exit by itself.
    client->stopSession();
    int status = -1;
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(service.output().find("\nok\n"), std::string::npos) << service.output();
    client = nullptr;
    // Lets calls already queued for the main thread run before the fixture is torn down.
    pumpMainThreadFor(0.05);
    unlink(VHostCGSessionTable::path().c_str());
}

}

/*
 * Runs a Python viewer script as a child process against a KTPServer in this process, once per
 * scenario, over a loopback listener. The script is started from its own thread because it has to
 * connect while the test thread accepts. The server then asks the granting host for a verdict on
 * the credentials. Once the script has ended, the test compares its exit status and output, the
 * methods the host recorded and the server's final state.
 */
#include "Engine/KTP/Server/KTPServer.h"

#include "foundation/containers/VNumber.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

namespace {

// The host of the python viewer's sessions: it grants exactly the login and
// secret the viewer was given.
class GrantingHost : public VObject {
    V_OBJECT(GrantingHost, VObject)
public:
    void authRequested(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials> credentials)
    {
        // Login and secret may be null, so both are tested before their text is read. The literal
        // is split because a hex escape takes in the hex digits after it, and the c of "cret" is
        // one.
        bool match = credentials->login() && credentials->secret()
            && std::string(credentials->login()->UTF8String()) == "viewer"
            && std::string(credentials->secret()->UTF8String()) == "s\xc3\xa9" "cret";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_methods.push_back(credentials->type());
        }
        server->answerAskAuth(match ? 0 : -10102, nullptr, false);
    }
    std::vector<int32_t> methods()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_methods;
    }

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_methods;
};

TEST(KTPServerAuthPythonTest, APythonViewerRunsTheExchangesAndTheRecordStreams)
{
    VTestLoopThread loop;
    const struct {
        const char* scenario;
        // The types the host must have recorded; "old" expects none and a session that stays
        // unauthenticated.
        std::vector<int32_t> methods;
    } cases[] = { { "first", { 4 } }, { "second", { 5 } }, { "old", {} } };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.scenario);
        VSmartPtr<VServerSocket> listener = makeLoopbackListener();
        ASSERT_TRUE(listener);
        std::string port = std::to_string(listener->localEndpoint()->port());
        int status = -1;
        std::string output;
        std::thread viewer([&] {
            status = runTestCommand(
                { testPython(), KTP_SERVER_TEST_DIR "/ktp_auth_viewer.py", entry.scenario, port }, &output);
        });
        VSmartPtr<VSocket> accepted;
        VResult acceptResult = listener->acceptWithTimeout(&accepted, 10.0);
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        VSmartPtr<VMutableArray> methods = VMutableArray::array();
        for (int method : { 4, 5, 6, 9 })
            methods->addObject(VNumber::numberWithInt(method).get());
        params->setAuthMethods(methods);
        VSmartPtr<GrantingHost> host = newObject<GrantingHost>();
        VSmartPtr<KTPServer> server;
        // A failed accept skips the server instead of leaving the test, since destroying the
        // viewer thread unjoined would terminate the process.
        if (acceptResult >= 0) {
            server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(accepted),
                VSocketOutputStream::create(accepted), nullptr, params, KTPServer::kModeService);
            server->authRequested.addMemberListener(host.get(), &GrantingHost::authRequested);
            server->start();
        }
        // The thread writes status and output, so neither may be read before the join.
        viewer.join();
        EXPECT_EQ(acceptResult, 0);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "ok\n");
        EXPECT_EQ(host->methods(), entry.methods);
        if (server) {
            EXPECT_EQ(server->isAuthenticated(), !entry.methods.empty());
            EXPECT_EQ(server->isEncrypted(), std::string(entry.scenario) == "second");
            server->stop();
        }
        listener->cancel();
    }
}

}

#include "service/server/KTAgentServer.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// pamtester's answer with the service file the password check uses, through
// pam_wrapper.
bool pamtesterAccepts(const std::string& user, const std::string& password)
{
    std::string script = "printf '%s\\n' \"$3\" | LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 "
                         "PAM_WRAPPER_SERVICE_DIR=\"$0\" pamtester \"$1\" \"$2\" authenticate acct_mgmt 2>/dev/null";
    return runTestCommand({"/bin/sh", "-c", script, VHostOpenDirectory::pamConfigurationFolder(),
               VHostOpenDirectory::pamService(), user, password})
        == 0;
}

// One viewer: methods is the list it must be offered ("error" for an error
// record instead), method "-" stops after the list. Without userInfo the
// session is a direct one.
void runCase(const VSmartPtr<KTAgentServer>& server, const char* method, const char* login, const char* secret,
    const char* result, int port, const char* methods = "6,5,9", const VSmartPtr<VDictionary>& userInfo = nullptr,
    bool brokered = false)
{
    SCOPED_TRACE(std::string(method) + " " + secret);
    VSmartPtr<VServerSocket> listener = makeLoopbackListener();
    ASSERT_TRUE(listener);
    std::string listenPort = std::to_string(listener->localEndpoint()->port());
    int status = -1;
    std::string output;
    std::thread viewer([&] {
        status = runTestCommand({testPython(), KT_SERVICE_SERVER_TEST_DIR "/agent_auth_viewer.py", listenPort,
                                    methods, method, login, secret, result},
            &output);
    });
    VSmartPtr<VSocket> accepted;
    VResult acceptResult = listener->acceptWithTimeout(&accepted, 20.0);
    VSmartPtr<KTPServer> protocolServer;
    if (acceptResult >= 0) {
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        // Each case from its own port: the failures are spaced only
        // across parties, and a wrong code must not ban the next case.
        params->setTargetMachineID(VString::stringWithUTF8String(
            ("tcp://127.0.0." + std::to_string(port - 41990) + ":5000").c_str()));
        if (brokered) {
            params->setUserInfo(userInfo);
            protocolServer = server->onHyperEstablished(params, "TCP", VSocketInputStream::create(accepted),
                VSocketOutputStream::create(accepted), nullptr);
        } else {
            params->setDirectMode(true);
            params->setAuthRequired(true);
            params->setAuthRequiredForRemoteControl(true);
            server->applyAccessCode(params);
            protocolServer = server->createProtocolServer(VSocketInputStream::create(accepted),
                VSocketOutputStream::create(accepted), nullptr, params, true);
        }
    }
    viewer.join();
    EXPECT_EQ(acceptResult, 0);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok\n");
    if (protocolServer)
        protocolServer->stop();
    listener->cancel();
}

// A python viewer on loopback against a running agent server in direct mode:
// it checks the offered list byte for byte and presents a login and a secret
// through the key exchange; the agent server's verdict is the result it reads.
TEST(KTAgentServerViewerTest, APythonViewerIsOfferedTheListAndDecided)
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
    settings->setIntForKey(1, kKTAgentAccessCodeMode);
    settings->setValueForKey(VString::stringWithUTF8String("right-code"), kKTAgentAccessCode);
    VSmartPtr<KTAgentServer> server = newObject<KTAgentServer>();
    server->setSettings(settings, true, false);
    server->start();
    const struct {
        const char* method;
        const char* login;
        const char* secret;
        const char* result;
    } cases[] = {
        {"5", "", "right-code", "0"},
        {"5", "", "wrong-code", "-1"},
        {"6", "alice", "secret", "0"},
        {"6", "alice", "wrong", "-1"},
    };
    int port = 42000;
    for (const auto& entry : cases) {
        runCase(server, entry.method, entry.login, entry.secret, entry.result, port++);
    }

    // A real account: the verdict agrees with pamtester's.
    if (geteuid() == 0) {
        VTestUser user("as", "Good-Pass9");
        ASSERT_TRUE(user.made());
        for (const char* password : { user.password().c_str(), "good-pass9" }) {
            bool good = password == user.password();
            // The first check writes the service file that pamtester reads.
            runCase(server, "6", user.name().c_str(), password, good ? "0" : "-1", port++);
            EXPECT_EQ(pamtesterAccepts(user.name(), password), good) << password;
        }
    }
    server->stop();
}

// "force_single_zira_session" with a session record of user A: A is offered
// the list, B and a viewer without user info get the session-limit error.
TEST(KTAgentServerViewerTest, OneUsersSessionShutsOthersOut)
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
    settings->setIntForKey(1, kKTAgentAccessCodeMode);
    settings->setValueForKey(VString::stringWithUTF8String("right-code"), kKTAgentAccessCode);
    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_force_single_zira_session);
    VSmartPtr<KTAgentServer> server = newObject<KTAgentServer>();
    server->setSettings(settings, true, false);
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(VString::stringWithUTF8String("a@example.invalid"), VSTR("user"));
    server->setSessionRecordForTesting(VData::dataWithBytes("tok", 3), record);
    server->start();
    auto userInfo = [](const char* email) {
        VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
        info->setObjectForKey(VNumber::numberWithBool(false), VSTR("trusted"));
        info->setObjectForKey(VString::stringWithUTF8String(email), VSTR("email"));
        return VSmartPtr<VDictionary>(info);
    };
    runCase(server, "-", "", "", "0", 43000, "5,2,3,9", userInfo("a@example.invalid"), true);
    runCase(server, "-", "", "Session limit reached", "-10138", 43001, "error", userInfo("b@example.invalid"), true);
    runCase(server, "-", "", "Session limit reached", "-10138", 43002, "error", nullptr, true);
    server->stop();
}

}

namespace {

// A renewed access code is the one checked from the next viewer on: the
// python viewer with the code it was told before is refused.
TEST(KTAgentServerViewerTest, ARenewedCodeRefusesTheOldOne)
{
    static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
    settings->setIntForKey(0, kKTAgentAccessCodeMode);
    settings->setValueForKey(VString::stringWithUTF8String("Ab1234"), kKTAgentAccessCode);
    VSmartPtr<KTAgentServer> server = newObject<KTAgentServer>();
    server->setSettings(settings, true, false);
    server->start();
    runCase(server, "5", "", "Ab1234", "0", 42100);
    VSmartPtr<KTAgentSettings> renewed = settings->copySettings();
    renewed->setValueForKey(VString::stringWithUTF8String("cd5678"), kKTAgentAccessCode);
    server->setSettings(renewed, true, false);
    runCase(server, "5", "", "Ab1234", "-1", 42101);
    runCase(server, "5", "", "cd5678", "0", 42102);
    server->stop();
}

} // namespace

// From a viewer waiting for its agent to the agent application serving it:
// the agent server asks the kick-starter, whose wake-up the launcher turns
// into a headless agent application in the login session; it checks in over
// the service's socket, and the agent server lets the viewer in.
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/server/KTAgentServer.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "host/launchd/VHostAgentLauncher.h"
#include "service/rpc/KTAgentKickstarterMac.h"
#include "service/rpc/KTAgentRPCServer.h"
#include "service/rpc/test/KTRPCTestSupport.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

class NullPrinterManager final : public KTVirtualPrinterManager {
    V_OBJECT(NullPrinterManager, KTVirtualPrinterManager)
public:
    VResult addPrinter(const VSmartPtr<VString>&, const VSmartPtr<VString>&) override { return 0; }
    VResult removePrinter(const VSmartPtr<VString>&) override { return 0; }
};

class Answers : public VObject {
    V_OBJECT(Answers, VObject)
public:
    void answered(VSmartPtr<KTPServer>, int32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    }
    std::vector<int32_t> list()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
    std::mutex mutex;
    std::vector<int32_t> codes;
};

TEST(KTAgentStartEndToEndTest, AWokenAgentChecksInAndTheViewerGetsIn)
{
    ASSERT_EQ(geteuid(), 0u) << "the launcher starts the login window's agent as root";
    // The login window alone is on the console.
    ASSERT_TRUE(VHostCGSessionTable::write({ testSession(256, "root", 0, true) }));
    std::string socketPath = hostPath("/var/run/ktagentservice.sock");
    mkdir(hostPath("/var").c_str(), 0755);
    mkdir(hostPath("/var/run").c_str(), 0755);
    unlink(socketPath.c_str());
    VSmartPtr<VServerSocket> listener = VServerSocket::createBound(VSocketEndpoint::createUnix(str(socketPath)), true);
    ASSERT_TRUE(listener);

    VSmartPtr<KTAgentKickstarterMac> starter = newObject<KTAgentKickstarterMac>();
    VSmartPtr<KTAgentServer> agentServer = newObject<KTAgentServer>();
    agentServer->setKickstarterForTesting(starter);
    VSmartPtr<Answers> answers = newObject<Answers>();
    agentServer->authAnswered.addMemberListener(answers.get(), &Answers::answered);
    agentServer->start();

    // The service's agent hands the checked-in agents to its agent server.
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    agent->setObserver([agentServer](const VTestRecordingAgent::Call& call) {
        if (call.name == "setSessionAgents")
            agentServer->setSessionAgents(call.first);
    });
    KTAgentRPCServer::Environment environment;
    environment.agentFactory = [agent](const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&,
                                   const VSmartPtr<MKTAgentDefaults>&) { return VSmartPtr<MKTAgent>(agent.get()); };
    environment.kickstarter = starter;
    environment.printerManager = newObject<NullPrinterManager>();
    environment.isAdministrator = [](uid_t) { return false; };
    VSmartPtr<KTAgentRPCServer> server = newObject<KTAgentRPCServer>(listener, str("com.velmor.ktagentmac"),
        str("kta-m"), str("1.5.15.22960/D"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()),
        environment);

    // The launcher's program: the headless agent with the test's sockets.
    std::string endpoint = hostPath("/tmp/agent_rc.sock");
    mkdir(hostPath("/tmp").c_str(), 01777);
    std::string wrapper = VHostSettings::root() + "/agent.sh";
    std::string log = VHostSettings::root() + "/agent.log";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec " << KT_HEADLESS_AGENT << " \"$@\" --service " << socketPath << " --endpoint "
               << endpoint << " >" << log << " 2>&1\n";
    }
    chmod(wrapper.c_str(), 0755);
    auto launcher = std::make_unique<VHostAgentLauncher>(wrapper, "com.velmor.ktagentmac");
    ASSERT_TRUE(launcher->start());

    // An access-code viewer, accepted, needs its agent.
    VSmartPtr<KTPServer> viewer = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr,
        newObject<KTPServerParams>(), KTPServer::kModeService);
    viewer->setIntentForTesting('r');
    agentServer->onStartUserAgentRequest(viewer, newObject<KTPServerAuthCredentials>(5, 'r'), nullptr);
    EXPECT_TRUE(answers->list().empty());
    // About 3 s later the wake-up starts the agent, which checks in.
    ASSERT_TRUE(runMainLoopUntil([&] { return !answers->list().empty(); }, 60.0));
    EXPECT_EQ(answers->list(), std::vector<int32_t> { 0 });
    ASSERT_EQ(launcher->children().size(), 1u);
    EXPECT_EQ(launcher->children()[0].sessionID, 256);
    EXPECT_EQ(server->checkedInAgents()->count(), 1);
    VSmartPtr<VMutableArray> records = server->checkedInAgents()->allValues();
    const VDictionary* record = vCast<VDictionary>(records->rawObjectAtIndex(0));
    EXPECT_TRUE(record->objectForKey(VSTR("ep1"))->isEqual(str("unix://" + endpoint).get()));
    // One kick-start for the session: it is done once the agent is in.
    EXPECT_EQ(starter->pendingStarts()->count(), 0);

    // The service stops: the agent hears "shutdown" and ends.
    server->stop(true);
    ASSERT_TRUE(runMainLoopUntil([&] {
        launcher->reap();
        return launcher->children().empty();
    }, 30.0));
    std::ifstream output(log);
    std::string text((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("checked in"), std::string::npos) << text;
    EXPECT_NE(text.find("server rejects us, terminating."), std::string::npos) << text;

    launcher.reset();
    agent->setObserver(nullptr);
    agentServer->authAnswered.removeTarget(answers.get());
    agentServer->stop();
    server = nullptr;
    runMainLoopUntil([] { return false; }, 0.05);
    starter->close();
    unlink(VHostCGSessionTable::path().c_str());
    unlink(socketPath.c_str());
}

} // namespace

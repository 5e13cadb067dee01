// From a viewer waiting for its agent to the agent application serving it:
// the agent server asks the kick-starter, whose wake-up the launcher turns
// into a headless agent application in the login session; it checks in over
// the service's socket, and the agent server lets the viewer in.
#include "agent/KTAgentDefaultsAgent.h"
#include "service/server/KTAgentServer.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "host/launchd/VHostAgentLauncher.h"
#include "service/rpc/KTAgentKickstarterMac.h"
#include "service/rpc/KTAgentRPCServer.h"
#include "service/rpc/test/KTRPCTestSupport.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

using namespace ktptest;

namespace {

// The protocol server's request for its agent, with the access code the
// viewer presented.
class AgentRequests : public VObject {
    V_OBJECT(AgentRequests, VObject)
public:
    explicit AgentRequests(const VSmartPtr<KTAgentServer>& server) : m_server(server) { }
    void needed(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials>, VSmartPtr<VString> sessionID)
    {
        m_server->onStartUserAgentRequest(server, newObject<KTPServerAuthCredentials>(5, 'r'), sessionID);
    }

private:
    VSmartPtr<KTAgentServer> m_server;
};

// The next record of the type, passing over the others (the auth result,
// network information and pings come between).
bool nextRecord(Viewer& viewer, int64_t type, Record* record, double seconds)
{
    for (double waited = 0; waited < seconds; waited += 1) {
        if (viewer.receiveRecord(record, 1) && record->type == type)
            return true;
    }
    return false;
}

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
    if (geteuid() != 0)
        GTEST_SKIP() << "the launcher starts the login window's agent as root";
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

    // An access-code viewer, accepted, opens its first channel: the
    // protocol server needs the agent of the login session.
    VTestLoopThread loop;
    VTestSocketPair sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(sockets);
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    VSmartPtr<KTPServer> protocolServer = newObject<KTPServer>(loop.loop(),
        VSocketInputStream::create(sockets.connected), VSocketOutputStream::create(sockets.connected), nullptr, params,
        KTPServer::kModeService);
    VSmartPtr<AgentRequests> requests = newObject<AgentRequests>(agentServer);
    protocolServer->userAgentNeeded.addMemberListener(requests.get(), &AgentRequests::needed);
    protocolServer->start();
    Viewer viewer(sockets.accepted->descriptor());
    ASSERT_TRUE(viewer.hello(1, 4, 0));
    protocolServer->setEncryptedForTesting(true);
    ASSERT_TRUE(viewer.sendRecord(10, {}));
    viewer.setMultiplexed(true);
    ASSERT_TRUE(viewer.sendRecord(40,
        concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
            Viewer::numberList({ 62 }) })));
    Record record;
    ASSERT_TRUE(nextRecord(viewer, 41, &record, 20));
    protocolServer->answerAskAuth(0, nullptr, true);
    ASSERT_TRUE(nextRecord(viewer, 16, &record, 20));
    ASSERT_TRUE(viewer.sendRecord(50, concat({ varint(3), varint(5), text("VIDEO") })));
    // About 3 s later the wake-up starts the agent, which checks in, and the
    // open goes on to it.
    ASSERT_TRUE(runMainLoopUntil([&] { return !answers->list().empty(); }, 60.0));
    EXPECT_EQ(answers->list(), std::vector<int32_t> { 0 });
    ASSERT_TRUE(nextRecord(viewer, 51, &record, 30));
    size_t position = 0;
    int64_t channel = -1;
    int64_t error = -1;
    ASSERT_TRUE(readVarint(record.body, &position, &channel) && readVarint(record.body, &position, &error));
    EXPECT_EQ(channel, 3);
    EXPECT_EQ(error, 0);
    // 1 MiB through the agent's echo and back.
    Bytes large(1 << 20);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = uint8_t(i * 13 + (i >> 16));
    Bytes framed = concat({ varint(int64_t(large.size())), large });
    for (size_t offset = 0; offset < framed.size(); offset += 65536) {
        size_t end = std::min(framed.size(), offset + 65536);
        ASSERT_TRUE(viewer.sendPacket(0, 3, Bytes(framed.begin() + long(offset), framed.begin() + long(end))));
    }
    Bytes echoed;
    ASSERT_TRUE(viewer.receiveChannelBytes(3, framed.size(), &echoed, 60));
    EXPECT_TRUE(echoed == framed);
    ASSERT_EQ(launcher->children().size(), 1u);
    EXPECT_EQ(launcher->children()[0].sessionID, 256);
    EXPECT_EQ(server->checkedInAgents()->count(), 1);
    VSmartPtr<VMutableArray> records = server->checkedInAgents()->allValues();
    const VDictionary* agentRecord = vCast<VDictionary>(records->rawObjectAtIndex(0));
    EXPECT_TRUE(agentRecord->objectForKey(VSTR("ep1"))->isEqual(str("unix://" + endpoint).get()));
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

    loop.runAndWait([&] { protocolServer->stop(); });
    protocolServer->userAgentNeeded.removeTarget(requests.get());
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

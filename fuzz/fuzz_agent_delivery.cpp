#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentRPCMessages.h"
#include "agent/client/KTAgentRPCClient.h"
#include "foundation/base/VConsole.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VLogger.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/notify/fake/VHostNotifyPostRecorder.h"
#include "service/rpc/KTAgentKickstarterMac.h"
#include "service/rpc/KTAgentRPCServer.h"
#include "testing/agent/VTestRecordingAgent.h"
// Task tags that act on the machine reach stand-ins only.
#include "fuzz/fuzz_task_stand_ins.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

class NullPrinterManager final : public KTVirtualPrinterManager {
    V_OBJECT(NullPrinterManager, KTVirtualPrinterManager)
public:
    VResult addPrinter(const VSmartPtr<VString>&, const VSmartPtr<VString>&) override { return 0; }
    VResult removePrinter(const VSmartPtr<VString>&) override { return 0; }
};

class NoDaemon : public KTAgentDaemonEndpoint {
    V_OBJECT(NoDaemon, KTAgentDaemonEndpoint)
public:
    VSmartPtr<VSocketEndpoint> endpoint() override { return nullptr; }
};

struct Fixture {
    std::unique_ptr<VHostNotifyPostRecorder> posts;
    VSmartPtr<KTAgentKickstarterMac> starter;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<KTAgentRPCServer> server;
    VSmartPtr<KTAgentRPCClient> client;
    double now = 1000.0;
};

Fixture& fixture()
{
    static Fixture* shared = [] {
        auto* made = new Fixture;
        made->posts = std::make_unique<VHostNotifyPostRecorder>();
        made->starter = newObject<KTAgentKickstarterMac>();
        made->agent = newObject<VTestRecordingAgent>();
        VSmartPtr<VTestRecordingAgent> agent = made->agent;
        KTAgentRPCServer::Environment environment;
        environment.agentFactory = [agent](const VSmartPtr<VString>&, const VSmartPtr<VString>&,
                                       const VSmartPtr<VString>&, const VSmartPtr<MKTAgentDefaults>&) {
            return VSmartPtr<MKTAgent>(agent.get());
        };
        environment.kickstarter = made->starter;
        environment.printerManager = newObject<NullPrinterManager>();
        environment.isAdministrator = [](uid_t) { return false; };
        environment.sender = [](const VSmartPtr<VRPCServerClient>&, const VSmartPtr<VDictionary>& message) {
            // Whatever the hub handed over, what goes to an agent is a message.
            if (!message->objectForKeyAsString(kKTAgentRPC_msg))
                abort();
        };
        environment.sleep = [](double) { };
        environment.clock = [made] { return made->now; };
        made->server = newObject<KTAgentRPCServer>(nullptr, VSTR("com.velmor.ktagentmac"), VSTR("kta-m"),
            VSTR("1.5.15.22960/D"), VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), environment);
        made->client = newObject<KTAgentRPCClient>(newObject<NoDaemon>(), nullptr, false, VSTR("task"),
            VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), nullptr);
        return made;
    }();
    return *shared;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "KTAgentRPCServer", "KTAgentRPCClient", "AgentKickstarter", "SessionsManager" })
        logger->muteModule(VString::stringWithCString(module));
    std::vector<VHostCGSessionInfo> sessions(2);
    sessions[0] = { 256, "alice", 1000, "alice", true, false };
    sessions[1] = { 258, "root", 0, "root", false, false };
    if (!VHostCGSessionTable::write(sessions))
        abort();
    (void)fixture();
    return 0;
}

// A property list from the bytes after the first, which picks where it goes:
// the agent application's dispatcher, or the service's delivery of a task or
// a chat packet (then a timer tick half a minute later).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    uint8_t pick = data[0];
    VSmartPtr<VDictionary> dictionary(vCast<VDictionary>(VPropertyList::propertyListWithBytes(data + 1, size - 1).get()));
    if (!dictionary)
        return 0;
    Fixture& shared = fixture();
    switch (pick % 4) {
    case 0:
        shared.client->dispatch(dictionary);
        break;
    case 1:
        shared.server->executeTask(shared.agent, dictionary);
        break;
    case 2:
        shared.server->onAgentChatMessage(dictionary);
        break;
    default:
        shared.server->requestLocation(shared.agent);
        shared.server->onConsoleSessionChanged(nullptr);
        break;
    }
    shared.now += 31.0;
    shared.server->onTimer();
    while (VHostMainThread::runPending())
        ;
    shared.agent->clearCalls();
    return 0;
}

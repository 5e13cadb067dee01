#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentRPCMessages.h"
#include "agent/client/KTAgentRPCClient.h"
#include "foundation/base/VConsole.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VLogger.h"
#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzTime.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/notify/fake/VHostNotifyPostRecorder.h"
#include "service/rpc/KTAgentKickstarterMac.h"
#include "service/rpc/KTAgentRPCServer.h"
#include "service/rpc/test/KTRPCTestSupport.h"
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

// What every input shares. libFuzzer counts each input's allocations against
// its frees and, where they differ, checks for leaks after the input; after a
// thousand such inputs it stops checking. So whatever an input leaves in these
// objects goes before the input ends: the kick-starter's passes run out on a
// clock of the target's, the posts they make are dropped, a server holding
// chat packets for an agent that never comes is replaced, and each input
// talks to an agent application of its own.
struct Fixture {
    std::unique_ptr<VHostNotifyPostRecorder> posts;
    VSmartPtr<KTTestManualClock> starterClock;
    VSmartPtr<KTAgentKickstarterMac> starter;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<MKTAgentDefaults> defaults;
    VSmartPtr<KTAgentRPCServer> server;
    double now = 1000.0;
};

VSmartPtr<KTAgentRPCServer> makeServer(Fixture* fixture)
{
    VSmartPtr<VTestRecordingAgent> agent = fixture->agent;
    KTAgentRPCServer::Environment environment;
    environment.agentFactory = [agent](const VSmartPtr<VString>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&,
                                   const VSmartPtr<MKTAgentDefaults>&) { return VSmartPtr<MKTAgent>(agent.get()); };
    environment.kickstarter = fixture->starter;
    environment.printerManager = newObject<NullPrinterManager>();
    environment.isAdministrator = [](uid_t) { return false; };
    environment.sender = [](const VSmartPtr<VRPCServerClient>&, const VSmartPtr<VDictionary>& message) {
        // Whatever the hub handed over, what goes to an agent is a message.
        if (!message->objectForKeyAsString(kKTAgentRPC_msg))
            abort();
    };
    environment.sleep = [](double) { };
    environment.clock = [fixture] { return fixture->now; };
    return newObject<KTAgentRPCServer>(nullptr, VSTR("com.velmor.ktagentmac"), VSTR("kta-m"), VSTR("1.5.15.22960/D"),
        fixture->defaults, environment);
}

Fixture& fixture()
{
    static Fixture* shared = [] {
        auto* made = new Fixture;
        made->posts = std::make_unique<VHostNotifyPostRecorder>();
        made->starterClock = newObject<KTTestManualClock>();
        made->starter = newObject<KTAgentKickstarterMac>();
        made->starter->setClockForTesting(made->starterClock);
        made->agent = newObject<VTestRecordingAgent>();
        made->defaults = VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>());
        made->server = makeServer(made);
        return made;
    }();
    return *shared;
}

// The agent application as the service left it after check-in: a client
// that has had its first state push, so that every later message is heard.
VSmartPtr<KTAgentRPCClient> checkedInClient(const Fixture& shared)
{
    VSmartPtr<KTAgentRPCClient> client
        = newObject<KTAgentRPCClient>(newObject<NoDaemon>(), nullptr, false, VSTR("task"), shared.defaults, nullptr);
    VSmartPtr<VMutableDictionary> push = VMutableDictionary::dictionary();
    push->setObjectForKey(kKTAgentRPC_updateState, kKTAgentRPC_msg);
    client->dispatch(push);
    return client;
}

// Long enough for every pass of a start entry, each a retry interval after
// the last, and the hold before them.
constexpr double kStarterRunOut = 3600.0;

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    vfuzz::silenceLogger();
    vfuzz::useDeferredClock();
    std::vector<VHostCGSessionInfo> sessions(2);
    sessions[0] = { 256, "alice", 1000, "alice", true, false };
    sessions[1] = { 258, "root", 0, "root", false, false };
    if (!VHostCGSessionTable::write(sessions))
        abort();
    (void)fixture();
    vfuzz::runDeferred();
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
    {
        vfuzz::DeferredScope deferred;
        switch (pick % 4) {
        case 0:
            checkedInClient(shared)->dispatch(dictionary);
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
    }
    shared.starterClock->advance(kStarterRunOut);
    vfuzz::runDeferred();
    if (shared.server->delayedChatMessages()->count() > 0 || shared.server->delayedTasks()->count() > 0) {
        shared.server = nullptr;
        shared.server = makeServer(&shared);
        vfuzz::runDeferred();
    }
    shared.posts->clear();
    shared.agent->clearCalls();
    return 0;
}

/*
 * Turns each input into a property list and hands its dictionary either to the service's agent or
 * to the agent application's client, both made once and kept for the whole run. Small task classes
 * registered under KTATask supply the work and only report results. Since the agent outlives an
 * input, each dispatch is followed by running the pending main-thread work and then cancelling
 * whatever tasks the agent still lists.
 */
#include "fuzz/VFuzzLog.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/client/KTAgentRPCClient.h"
#include "agent/tasks/KTATask.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VLogger.h"
#include "host/Foundation/VHostMainThread.h"
#include "service/server/KTATimeBan.h"
#include "service/agent/KTAgent.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSConnectivityCheck.h"
#include "service/hub/KTGSMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Recording tasks for the tags the gate lets through: they do nothing but
// report, once at start, and want a session agent when the request names one.
class KTATaskFuzzRecording : public KTATask {
    V_OBJECT(KTATaskFuzzRecording, KTATask)
public:
    VSmartPtr<VString> tag() override { return m_tag; }
    void start(const VSmartPtr<VDictionary>& parameters, double) override
    {
        // A request with a "hang" entry gets no result, so its task is one that the cancelling at
        // the end of the input has to deal with.
        if (parameters->objectForKeyAsString(VSTR("hang")))
            return;
        VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
        record->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
        // The status record goes first, with false, then the request's own parameters, with true,
        // so content made from the input also travels back through the result path.
        fireResult(record, false);
        fireResult(parameters, true);
    }
    void cancel() override { }
    bool wantsSessionAgent(const VSmartPtr<VDictionary>& parameters) override
    {
        return parameters && parameters->objectForKeyAsString(VSTR("systemSessionID"));
    }

protected:
    VSmartPtr<VString> m_tag;
};

// Defines a class whose constructor sets the tag that tag() answers. It does not register the
// class; that takes a line of its own at the end.
#define FUZZ_TASK(Class, text)                                        \
    class Class : public KTATaskFuzzRecording {                       \
        V_OBJECT(Class, KTATaskFuzzRecording)                         \
    public:                                                           \
        Class() { m_tag = VSTR(text); }                               \
    };

FUZZ_TASK(KTATaskFuzzSystem, "system")
FUZZ_TASK(KTATaskFuzzLaunch, "launchApplication")
FUZZ_TASK(KTATaskFuzzExecute, "execute")
FUZZ_TASK(KTATaskFuzzUsers, "consoleUsers")
FUZZ_TASK(KTATaskFuzzUpload, "uploadLogs")
// The agent application's handler runs any task it finds; a real search
// would walk the machine's whole file system on every input.
FUZZ_TASK(KTATaskFuzzMetadata, "metadata_search")

class NoDaemon : public KTAgentDaemonEndpoint {
    V_OBJECT(NoDaemon, KTAgentDaemonEndpoint)
public:
    // With a null endpoint the client is given no daemon address to connect to.
    VSmartPtr<VSocketEndpoint> endpoint() override { return nullptr; }
};

struct Fixture {
    VSmartPtr<KTAgent> agent;
    VSmartPtr<KTAgentRPCClient> client;
};

Fixture& fixture()
{
    // Built on the first call, which LLVMFuzzerInitialize makes, and never deleted, so the same
    // agent and client serve every input and the fixture's destructor does not run at exit.
    static Fixture* shared = [] {
        auto* made = new Fixture;
        made->agent = newObject<KTAgent>();
        VSmartPtr<KTAgentSettings> settings = made->agent->settings();
        // These settings are turned on before the first input and are not set again here.
        for (const VSmartPtr<VString>& key : { kKTAgentSettingSystemActions, kKTAgentSettingRemoteConsole,
                 kKTAgentSystemReporting, kKTAgentSettingScreenshot })
            settings->setValueForKey(VNumber::numberWithBool(true), key);
        made->client = newObject<KTAgentRPCClient>(newObject<NoDaemon>(), nullptr, false, VSTR("task"),
            VSmartPtr<MKTAgentDefaults>(newObject<KTAgentDefaultsAgent>()), nullptr);
        return made;
    }();
    return *shared;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "KTAgent", "KTAgentRPCClient" })
        logger->muteModule(VString::stringWithCString(module));
    (void)fixture();
    return 0;
}

// A property list from the bytes after the first, which picks where the task
// dictionary goes: the service's gate and routing, or the agent
// application's "executeTask" handler.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One byte is enough to pass: the property list is then parsed from zero bytes.
    if (size < 1 || size > 65536)
        return 0;
    VSmartPtr<VDictionary> dictionary(vCast<VDictionary>(VPropertyList::propertyListWithBytes(data + 1, size - 1).get()));
    if (!dictionary)
        return 0;
    Fixture& shared = fixture();
    // An even first byte, such as 4, goes to the service's agent; an odd one, such as 7, to the
    // client.
    if (data[0] % 2 == 0)
        shared.agent->performTaskAction(dictionary);
    else
        shared.client->executeTask(dictionary);
    // Work queued for the main thread is run until none is left, before the running tasks are
    // listed, so it falls within the input that caused it.
    while (VHostMainThread::runPending())
        ;
    // Tasks that never finish stay only until the next input.
    VSmartPtr<VMutableDictionary> cancel = VMutableDictionary::dictionary();
    cancel->setObjectForKey(VSTR("cancelTask"), VSTR("action"));
    // The tokens are fetched once, ahead of the first cancel. This is done on the agent whichever
    // way the input was sent.
    VSmartPtr<VArray> tokens = shared.agent->runningTasks()->allKeys();
    // A null token list ends the loop at once. One cancel dictionary serves all tokens, its
    // "relatedTaskToken" being replaced on each turn.
    for (int64_t index = 0; tokens && index < tokens->count(); ++index) {
        cancel->setObjectForKey(tokens->objectAtIndex(index), VSTR("relatedTaskToken"));
        shared.agent->performTaskAction(cancel);
    }
    return 0;
}

// Each class made with FUZZ_TASK needs its line here to be registered as a KTATask implementation.
V_REGISTER_IMPLEMENTATION(KTATaskFuzzSystem, KTATask, 0)
V_REGISTER_IMPLEMENTATION(KTATaskFuzzLaunch, KTATask, 0)
V_REGISTER_IMPLEMENTATION(KTATaskFuzzExecute, KTATask, 0)
V_REGISTER_IMPLEMENTATION(KTATaskFuzzUsers, KTATask, 0)
V_REGISTER_IMPLEMENTATION(KTATaskFuzzUpload, KTATask, 0)
V_REGISTER_IMPLEMENTATION(KTATaskFuzzMetadata, KTATask, 0)

#include "fuzz/VFuzzTime.h"
#include "fuzz/VFuzzLog.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "app/KTAConnectionsInformer.h"
#include "app/KTAMainWindowController.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/system/VLogger.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    consoleVerbosity.store(0);
    vfuzz::useDeferredClock();
    for (const char* module : { "MainWndCtrl", "ConnInformer", "SessionsManager" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    VHostTextMeasurerFake::install();
    VHostAlertPanel::setResponderForTesting([](VHostAlert&) { return 0; });
    NSApplication::sharedApplication()->setLocalizedNameForTesting("KantoroAgent");
    return 0;
}

// Arbitrary property-list bytes where the service's lists and settings go.
// The first byte picks the place: the remote-client list that the informer
// reads at updateState, or (as a dictionary with "settings", "endpoints"
// and "clients") a state update of the main window in the state the second
// byte names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    vfuzz::DeferredScope deferred;
    VSmartPtr<VObject> input = VPropertyList::propertyListWithBytes(data + 2, size - 2);
    VSmartPtr<MKTAgentDefaults> defaults = newObject<KTAgentDefaultsAgent>();
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    agent->setState(KTAgentState(data[1] % 14), true);

    if (data[0] % 2 == 0) {
        agent->setRemoteClients(VSmartPtr<VArray>(vCast<VArray>(input.get())));
        KTAConnectionsInformer informer(agent.get());
        informer.updateState();
        informer.updateDuration();
        (void)informer.windowShouldClose(nullptr);
        return 0;
    }
    const VDictionary* parts = vCast<VDictionary>(input.get());
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(
        parts ? parts->objectForKeyAs<VDictionary>(VSTR("settings")).get() : nullptr, defaults);
    agent->setSettings(settings);
    if (parts) {
        agent->setLocalUDPEndpoints(parts->objectForKeyAsArray(VSTR("endpoints")));
        agent->setRemoteClients(parts->objectForKeyAsArray(VSTR("clients")));
    }
    KTAMainWindowController controller(agent, defaults);
    (void)controller.window();
    agent->fireStateUpdated();
    return 0;
}

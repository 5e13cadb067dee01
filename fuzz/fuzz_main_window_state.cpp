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
#include <memory>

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

namespace {

// The main window of the process, loaded once as the application loads it:
// loading the nib cost more than the update under test. The controller
// stays on the agent's signals, so that each input's update reaches it as
// the service's would.
struct MainWindow {
    VSmartPtr<MKTAgentDefaults> defaults = newObject<KTAgentDefaultsAgent>();
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    // The settings of the state every input starts from: the defaults alone.
    VSmartPtr<KTAgentSettings> defaultSettings = newObject<KTAgentSettings>(nullptr, defaults);
    std::unique_ptr<KTAMainWindowController> controller;

    // An update in the stopped state with the default settings and no
    // lists: every line is redrawn from it and the informer drops its rows
    // and its timer, so the next input meets the window as this one did
    // and nothing an input made outlives it.
    void restore()
    {
        agent->setState(kKTAgentStateStopped, true);
        agent->setSettings(defaultSettings);
        agent->setLocalUDPEndpoints(nullptr);
        agent->setRemoteClients(nullptr);
        agent->fireStateUpdated();
        agent->clearCalls();
    }
};

MainWindow& mainWindow()
{
    // Never destroyed: the window outlives every input, and the process's
    // exit need not take it down.
    static MainWindow* window = [] {
        vfuzz::DeferredScope deferred;
        auto* made = new MainWindow;
        made->agent->setState(kKTAgentStateNoService, true);
        made->agent->setSettings(made->defaultSettings);
        // One window and its agent are taken down as well, so that what
        // their ends run stays reached.
        {
            VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
            agent->setState(kKTAgentStateNoService, true);
            agent->setSettings(made->defaultSettings);
            KTAMainWindowController closing(agent, made->defaults);
            (void)closing.window();
        }
        // Loaded before the service is heard from, as at start-up; from the
        // first restore on, the window knows it has had settings.
        made->controller = std::make_unique<KTAMainWindowController>(made->agent, made->defaults);
        (void)made->controller->window();
        made->restore();
        return made;
    }();
    return *window;
}

}

// Arbitrary property-list bytes where the service's lists and settings go.
// The first byte picks the place: the remote-client list that the window's
// connections informer reads at its update, or (as a dictionary with
// "settings", "endpoints" and "clients") a state update of the main window
// in the state the second byte names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    // Made by the first input that counts: libFuzzer keeps no coverage of
    // the empty input it runs first.
    MainWindow& window = mainWindow();
    vfuzz::DeferredScope deferred;
    {
        VSmartPtr<VObject> input = VPropertyList::propertyListWithBytes(data + 2, size - 2);
        VTestRecordingAgent* agent = window.agent.get();
        agent->setState(KTAgentState(data[1] % 14), true);

        if (data[0] % 2 == 0) {
            agent->setRemoteClients(VSmartPtr<VArray>(vCast<VArray>(input.get())));
            KTAConnectionsInformer* informer = window.controller->connectionsInformer();
            informer->updateState();
            // The service sends its list again at every change: the second
            // update finds every row it keeps already made.
            informer->updateState();
            informer->updateDuration();
            (void)informer->windowShouldClose(nullptr);
        } else {
            const VDictionary* parts = vCast<VDictionary>(input.get());
            VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(
                parts ? parts->objectForKeyAs<VDictionary>(VSTR("settings")).get() : nullptr, window.defaults);
            agent->setSettings(settings);
            if (parts) {
                agent->setLocalUDPEndpoints(parts->objectForKeyAsArray(VSTR("endpoints")));
                agent->setRemoteClients(parts->objectForKeyAsArray(VSTR("clients")));
            }
            agent->fireStateUpdated();
        }
    }
    window.restore();
    return 0;
}

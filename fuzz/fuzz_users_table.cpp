/*
 * Runs property-list input through the settings and the two windows that read them. One-time setup
 * quiets the logs, installs a fake text measurer and answers alerts from code. Each input then
 * fills fresh settings, which a recording agent in the connected state hands first to the users
 * editor and then to the main window controller.
 */
#include "fuzz/VFuzzLog.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAUsersEditor.h"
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
    for (const char* module : { "MainWndCtrl", "Users" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    VHostTextMeasurerFake::install();
    // Stands in for a person at the alert, answering 0 whatever it asks.
    VHostAlertPanel::setResponderForTesting([](VHostAlert&) { return 0; });
    NSApplication::sharedApplication()->setLocalizedNameForTesting("KantoroAgent");
    return 0;
}

// Arbitrary property-list values from the hub as the trusted list and the
// team list (a dictionary with "acl" and "teams", of any types): the rows,
// every text of the users table, and the main window's users line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An input of exactly 65536 bytes still runs; one byte more is skipped.
    if (size > 65536)
        return 0;
    VSmartPtr<VObject> input = VPropertyList::propertyListWithBytes(data, size);
    const VDictionary* parts = vCast<VDictionary>(input.get());
    if (!parts)
        return 0;
    VSmartPtr<MKTAgentDefaults> defaults = newObject<KTAgentDefaultsAgent>();
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(nullptr, defaults);
    settings->setValueForKey(parts->objectForKey(VSTR("acl")), kKTAgentACL);
    settings->setValueForKey(parts->objectForKey(VSTR("teams")), kKTAgentTeams);
    (void)settings->usersTableRows();

    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    agent->setState(kKTAgentStateConnected, true);
    agent->setSettings(settings);
    {
        // The inner block destroys the editor before the main window controller is built on the
        // same agent.
        KTAUsersEditor editor(agent);
        if (NSWindow* window = editor.window()) {
            auto* table = window->outlet<VeTableView>("m_aclTableView");
            // Asks one row before the first and one past the last: with two rows, -1, 0, 1 and 2.
            // The 4096 limit bounds the time a long list can take.
            for (int row = -1; table && row <= table->numberOfRows() && row < 4096; ++row)
                (void)table->textAt(KTAUsersEditor::kColumn, row);
        }
    }
    KTAMainWindowController controller(agent, defaults);
    (void)controller.window();
    // Fired last, with the settings in place and the window already requested.
    agent->fireStateUpdated();
    return 0;
}

/*
 * Forwards agent state updates and, on request, screen-sharing changes to callbacks that an editor
 * supplies. join comes first and leave last: leave disconnects the signals, empties the callbacks
 * and gives up the reference that join created.
 */
#include "app/KTAEditorRelay.h"

#include "foundation/base/VSelector.h"
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"

KTAEditorRelay* KTAEditorRelay::join(MKTAgent* agent, Handler onAgentState)
{
    KTAEditorRelay* relay = new KTAEditorRelay;
    relay->m_onAgentState = std::move(onAgentState);
    // With a null agent the relay hears no agent updates, but it still has to be handed to leave.
    if (agent)
        agent->stateUpdatedSignal().addSelectorListener(relay, V_COCOA_SELECTOR(KTAEditorRelay, agentDidUpdateState));
    return relay;
}

void KTAEditorRelay::joinScreenSharing(Handler onScreenSharingState)
{
    m_onScreenSharingState = std::move(onScreenSharingState);
    if (VSmartPtr<VSystemSettingsMac> screenSharing = VSystemSettingsMac::sharedInstance()) {
        screenSharing->stateListeners().addSelectorListener(
            this, V_COCOA_SELECTOR(KTAEditorRelay, screenSharingStateChanged));
        m_screenSharing = true;
    }
}

void KTAEditorRelay::leave(KTAEditorRelay* relay, MKTAgent* agent)
{
    if (!relay)
        return;
    if (agent)
        agent->stateUpdatedSignal().removeTarget(relay);
    if (relay->m_screenSharing) {
        if (VSmartPtr<VSystemSettingsMac> screenSharing = VSystemSettingsMac::sharedInstance())
            screenSharing->stateListeners().removeTarget(relay);
    }
    // Emptied before the release, because another holder may keep the relay alive beyond it.
    relay->m_onAgentState = nullptr;
    relay->m_onScreenSharingState = nullptr;
    relay->release();
}

void KTAEditorRelay::agentDidUpdateState(MKTAgent*)
{
    // The handler may end the editor, which leaves: keep a copy while it runs.
    Handler handler = m_onAgentState;
    if (handler)
        handler();
}

void KTAEditorRelay::screenSharingStateChanged()
{
    // Copied because the callback may lead to leave, which empties the member during the call.
    Handler handler = m_onScreenSharingState;
    if (handler)
        handler();
}

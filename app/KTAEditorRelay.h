#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VSmartPtr.h"
#include "host/Foundation/NSObject.h"

#include <functional>

// Receives the agent's state updates (queued to the main thread) and the
// system's screen-sharing state for an editor, which is no Cocoa object of
// its own. The editor joins with join and leaves with leave before it goes;
// a message already queued then reaches nobody. Main thread only.
class KTAEditorRelay : public NSObject {
public:
    using Handler = std::function<void()>;

    // A new relay joined to the agent's state updates; the editor owns the
    // returned reference and hands it back to leave.
    static KTAEditorRelay* join(MKTAgent* agent, Handler onAgentState);
    // Joins the screen-sharing state signal as well.
    void joinScreenSharing(Handler onScreenSharingState);
    static void leave(KTAEditorRelay* relay, MKTAgent* agent);

    void agentDidUpdateState(MKTAgent* agent);
    void screenSharingStateChanged();

private:
    KTAEditorRelay() = default;
    ~KTAEditorRelay() override = default;

    Handler m_onAgentState;
    Handler m_onScreenSharingState;
    bool m_screenSharing = false;
};

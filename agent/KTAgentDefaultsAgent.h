#pragma once

#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VObject.h"

// The defaults of the agent settings, the same for the service and the agent
// application: each program makes one at start and hands it to every settings
// object it makes. Immutable after construction.
class KTAgentDefaultsAgent : public VObject, public MKTAgentDefaults {
    V_OBJECT(KTAgentDefaultsAgent, VObject, MKTAgentDefaults)
public:
    KTAgentDefaultsAgent();
    ~KTAgentDefaultsAgent() override;

    // "rc", "ft", "system_reporting", "system_actions", "location_reporting",
    // "screenshot", "chat", "auto_update".
    VSmartPtr<VArray> capabilities() const override;
};

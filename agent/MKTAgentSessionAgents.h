#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VDictionary;

// The service's agent as the RPC server sees it beyond MKTAgent: it takes the
// table of checked-in agent applications (connection -> agent record
// {"systemSessionID", "role", "user", "token", "ep1", "uid"}) and hands it to
// its server for incoming sessions while that server exists. Reached by a
// cast by the name "MKTAgentSessionAgents"; any thread.
class MKTAgentSessionAgents : public MObject {
    V_INTERFACE(MKTAgentSessionAgents, MObject)
public:
    // A copy that the agent may keep.
    virtual void setSessionAgents(const VSmartPtr<VDictionary>& agents) = 0;
};

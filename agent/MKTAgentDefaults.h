#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"

class VArray;

// A provider of the defaults under the agent settings: the dictionary of
// default values, which settings objects read directly, and the capability
// names that the agent announces to the hub. Filled once by its constructor
// and never changed afterwards, so one provider is shared by every settings
// object of a program and may be read from any thread.
class MKTAgentDefaults : public MObject {
    V_INTERFACE(MKTAgentDefaults, MObject)
public:
    // A new array of the capability names.
    virtual VSmartPtr<VArray> capabilities() const = 0;

    const VDictionary* defaults() const { return m_defaults.get(); }

protected:
    VSmartPtr<VMutableDictionary> m_defaults;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

// The printer side of a session's agent object: it asks whoever keeps the
// virtual printer (the service) to add or remove it, and hears the answer.
// The service adds the printer for the first agent that asks and answers 0
// to later ones; it removes it when the last of them asks.
//
// The result listeners get 0 for success and a negative code for a failure,
// whatever the coding of the request that carried it. They are called on the
// agent's own thread, never inside addPrinter and never under the agent's
// locks; the agent retains a
// listener's target around each call, so a listener that is being removed
// may still be called once and must then do nothing.
class MKTAgentPrinterManager : public MObject {
    V_INTERFACE(MKTAgentPrinterManager, MObject)
public:
    virtual void addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName) = 0;
    virtual void removePrinter(const VSmartPtr<VString>& systemName) = 0;
    virtual void addResultListener(const VSmartPtr<VSelectorMethod<int32_t>>& listener) = 0;
    virtual void removeResultListenersOfTarget(const void* targetIdentity) = 0;
};

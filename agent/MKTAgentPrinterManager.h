#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VString;

// How the printing channel of a protocol session asks for the machine's
// virtual printer to be added or removed. Only the agent application's
// client implements it; the service counts the users of the one printer.
// Reached by a cast by the name "MKTAgentPrinterManager".
class MKTAgentPrinterManager : public MObject {
    V_INTERFACE(MKTAgentPrinterManager, MObject)
public:
    // 1 success, 0 failure.
    using PrinterResultSignal = VCallback<int32_t>;

    // Registers the virtual printer under a display name and a system name;
    // the answer comes through printerResult.
    virtual void addPrinter(const VSmartPtr<VString>& humanName, const VSmartPtr<VString>& systemName) = 0;
    virtual void removePrinter(const VSmartPtr<VString>& systemName) = 0;

    // The answer to addPrinter or removePrinter, one per request, in order.
    PrinterResultSignal& printerResultSignal() { return m_printerResult; }

protected:
    PrinterResultSignal m_printerResult;
};

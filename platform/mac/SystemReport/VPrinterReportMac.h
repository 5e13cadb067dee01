#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

// The printers area: one dictionary per printer of the printing session's
// local printer list with its name, state, locality and whether it is the
// default. Registered for "VPrinterReport".
class VPrinterReportMac : public VPrinterReport {
    V_OBJECT(VPrinterReportMac, VPrinterReport)
public:
    VSmartPtr<VObject> report() override;
};

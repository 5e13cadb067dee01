#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

class VDate;
class VString;

// The system area: the operating system's name, release and version, the
// device uid, the SMC and Flash Player versions, the uptime and the last
// boot; each key is read on its own and left out when its source fails.
// Registered for "VSystemReport".
class VSystemReportMac : public VSystemReport {
    V_OBJECT(VSystemReportMac, VSystemReport)
public:
    static constexpr const char* kFlashPlayerPath = "/Library/Internet Plug-Ins/Flash Player.plugin";

    VSmartPtr<VObject> report() override;

    static VSmartPtr<VString> smcVersion();
    static VSmartPtr<VString> flashPlayerVersion();
    static VSmartPtr<VDate> lastBootDate();
};

#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

// The firewall area: whether the application firewall is on, from
// "/Library/Preferences/com.apple.alf.plist" under the host root; an empty
// dictionary when the file cannot be read as a dictionary. Registered for
// "VFirewallReport".
class VFirewallReportMac : public VFirewallReport {
    V_OBJECT(VFirewallReportMac, VFirewallReport)
public:
    static constexpr const char* kPreferencesPath = "/Library/Preferences/com.apple.alf.plist";

    VSmartPtr<VObject> report() override;
};

#pragma once

#include <memory>
#include <string>
#include <vector>

class VHostAuthorization;

// The enabled state of launchd jobs of the system domain. The linux back-end
// keeps it in the root-owned file /var/db/com.apple.xpc.launchd/disabled.plist
// under the host root (a binary property list of job labels to their
// "disabled" flag; a job it does not list is disabled). Setting a state needs
// an authorization that grants "com.apple.ServiceManagement.daemons.modify",
// or none at all from a process that runs as root.
// Any thread; the file is replaced as a whole.
inline constexpr char kVHostSMDomainSystemLaunchd[] = "kSMDomainSystemLaunchd";
inline constexpr char kVHostSMModifyRight[] = "com.apple.ServiceManagement.daemons.modify";

class VHostServiceManagement {
public:
    virtual ~VHostServiceManagement() = default;

    virtual bool jobIsEnabled(const std::string& domain, const std::string& label) = 0;
    // False with a description of the error when the authorization does not
    // grant the right, the domain is not the system's or the file cannot be
    // written.
    virtual bool jobSetEnabled(const std::string& domain, const std::string& label,
        const VHostAuthorization* authorization, bool enabled, std::string* error) = 0;

    // The linux back-end unless a test set another; null restores it.
    static std::shared_ptr<VHostServiceManagement> current();
    static void setForTesting(std::shared_ptr<VHostServiceManagement> management);

    static std::string disabledJobsPath();
    // Writes the state as another process would (tests and tools); false when
    // the file cannot be written.
    static bool writeJobState(const std::string& label, bool enabled);
};

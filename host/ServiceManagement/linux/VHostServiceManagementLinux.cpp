/*
 * Reads and replaces the property list that says which system jobs are disabled. A change passes
 * the domain and authorization checks in jobSetEnabled, then writeState reads the whole
 * dictionary, sets one label and swaps in a new file. One mutex covers both the file access and
 * the current back-end, within this process only. It is not recursive, so code that holds it must
 * not call current or writeState.
 */
#include "host/ServiceManagement/VHostServiceManagement.h"

#include "host/Security/Authorization/VHostAuthorization.h"
#include "host/base/VHostPlist.h"
#include "host/base/VHostSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

constexpr size_t kMaxFileSize = 1024 * 1024;

std::mutex gMutex;
std::shared_ptr<VHostServiceManagement> gCurrent;

// Callers hold gMutex. A file that is missing, too large, undecodable or no dictionary counts as
// an empty one, which makes every job disabled.
VHostPlistValue readState()
{
    std::ifstream file(VHostServiceManagement::disabledJobsPath(), std::ios::binary);
    if (!file)
        return VHostPlistValue::makeDictionary();
    // One byte above the limit tells a file of exactly 1048576 bytes, which is accepted, from a
    // longer one.
    std::string contents(kMaxFileSize + 1, '\0');
    file.read(contents.data(), std::streamsize(contents.size()));
    contents.resize(size_t(file.gcount()));
    VHostPlistValue value;
    if (contents.size() > kMaxFileSize
        || !VHostPlistDecode(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(), &value)
        || value.type != VHostPlistValue::Type::Dictionary)
        return VHostPlistValue::makeDictionary();
    return value;
}

// Creates the parents only: "/a/b/c.plist" gives "/a" and "/a/b". The search starts at 1 to skip
// the root slash.
bool makeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool writeState(const std::string& label, bool enabled, std::string* error)
{
    std::lock_guard<std::mutex> guard(gMutex);
    VHostPlistValue state = readState();
    // The file stores the opposite flag: enabling a job writes false.
    state.set(label, VHostPlistValue::makeBool(!enabled));
    std::vector<uint8_t> bytes;
    std::string path = VHostServiceManagement::disabledJobsPath();
    // The new file lies beside the old one, so rename stays on one file system and readers see
    // either the old or the new contents.
    std::string temporary = path + ".new";
    if (!VHostPlistEncode(state, &bytes) || !makeFolders(path)) {
        if (error)
            *error = "The job database cannot be written.";
        return false;
    }
    int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = descriptor >= 0 && write(descriptor, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // close stands first in the condition so that it runs even after a failed write; its own
    // failure counts too.
    if (descriptor >= 0)
        written = close(descriptor) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which could change errno.
        if (error)
            *error = std::string("The job database cannot be written: ") + strerror(errno) + ".";
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

class VHostServiceManagementLinux final : public VHostServiceManagement {
public:
    bool jobIsEnabled(const std::string& domain, const std::string& label) override
    {
        if (domain != kVHostSMDomainSystemLaunchd)
            return false;
        std::lock_guard<std::mutex> guard(gMutex);
        VHostPlistValue state = readState();
        // A label that is not listed leaves this true, so an unknown job is disabled.
        bool disabled = true;
        state.boolForKey(label, &disabled);
        return !disabled;
    }

    bool jobSetEnabled(const std::string& domain, const std::string& label, const VHostAuthorization* authorization,
        bool enabled, std::string* error) override
    {
        if (domain != kVHostSMDomainSystemLaunchd) {
            if (error)
                *error = "The domain is not supported.";
            return false;
        }
        // Root changes jobs on its own rights; everyone else needs the right.
        bool rootCaller = !authorization && geteuid() == 0;
        // Without an authorization the caller must be root. One that is passed has to grant the
        // right, even when root passes it.
        if (!rootCaller && (!authorization || !authorization->grants(kVHostSMModifyRight))) {
            if (error)
                *error = "The authorization was denied.";
            return false;
        }
        return writeState(label, enabled, error);
    }
};

}

// Creates the back-end on first use. Callers share ownership, so one they hold stays valid after
// setForTesting replaces it.
std::shared_ptr<VHostServiceManagement> VHostServiceManagement::current()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (!gCurrent)
        gCurrent = std::make_shared<VHostServiceManagementLinux>();
    return gCurrent;
}

void VHostServiceManagement::setForTesting(std::shared_ptr<VHostServiceManagement> management)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gCurrent = std::move(management);
}

std::string VHostServiceManagement::disabledJobsPath()
{
    return hostPath("/var/db/com.apple.xpc.launchd/disabled.plist");
}

// Skips the domain and authorization checks; the null drops the error text, leaving just the
// result.
bool VHostServiceManagement::writeJobState(const std::string& label, bool enabled)
{
    return writeState(label, enabled, nullptr);
}

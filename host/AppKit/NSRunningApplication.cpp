#include "host/AppKit/NSRunningApplication.h"

#include "host/base/VHostSettings.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

constexpr char kSeparator = '@';

std::mutex gMutex;
std::string gRegisteredIdentifier;
int gLockDescriptor = -1;

bool isUsableIdentifier(const std::string& identifier)
{
    return !identifier.empty() && identifier.find('/') == std::string::npos
        && identifier.find(kSeparator) == std::string::npos && identifier != "." && identifier != "..";
}

std::string folderPath() { return hostPath(NSRunningApplication::kFolder); }

// The folder is shared by every user of the host root, as /tmp is.
bool makeFolder()
{
    std::string folder = folderPath();
    if (mkdir(folder.c_str(), 01777) == 0) {
        (void)chmod(folder.c_str(), 01777);
        return true;
    }
    struct stat info {};
    return errno == EEXIST && lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}

bool NSRunningApplication::registerCurrentApplication(const std::string& bundleIdentifier)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gLockDescriptor >= 0)
        return gRegisteredIdentifier == bundleIdentifier;
    if (!isUsableIdentifier(bundleIdentifier) || !makeFolder())
        return false;
    std::string path = folderPath() + "/" + bundleIdentifier + kSeparator + std::to_string(getpid());
    // A file left by an ended process of the same id is taken over.
    int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return false;
    // Only a file of this user's: another user's planted under the name
    // would let that user hold the lock.
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()
        || status.st_nlink != 1 || flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        close(descriptor);
        return false;
    }
    gLockDescriptor = descriptor;
    gRegisteredIdentifier = bundleIdentifier;
    return true;
}

void NSRunningApplication::forgetRegistrationForTesting()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // The parent's descriptor holds the lock on the same open file: closing
    // this copy leaves it held.
    if (gLockDescriptor >= 0)
        close(gLockDescriptor);
    gLockDescriptor = -1;
    gRegisteredIdentifier.clear();
}

std::vector<pid_t> NSRunningApplication::runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier)
{
    std::vector<pid_t> running;
    if (!isUsableIdentifier(bundleIdentifier))
        return running;
    std::string folder = folderPath();
    DIR* directory = opendir(folder.c_str());
    if (!directory)
        return running;
    const std::string prefix = bundleIdentifier + kSeparator;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string number = name.substr(prefix.size());
        char* end = nullptr;
        long pid = strtol(number.c_str(), &end, 10);
        if (number.empty() || *end || pid <= 0)
            continue;
        std::string path = folder + "/" + name;
        int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        // A lock on a second open description conflicts even within the
        // owning process, so the caller's own file counts as live too.
        if (flock(descriptor, LOCK_SH | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                running.push_back(pid_t(pid));
        } else {
            flock(descriptor, LOCK_UN);
            // An unlocked file is also that of a process that has made it
            // and not yet locked it: only an ended process's is removed, or
            // the starting one would lock a file nobody finds.
            if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                (void)unlink(path.c_str());
        }
        close(descriptor);
    }
    closedir(directory);
    return running;
}

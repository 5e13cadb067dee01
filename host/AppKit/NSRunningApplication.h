#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The running applications by bundle identifier, as the platform's
// runningApplicationsWithBundleIdentifier: answers them. Each application
// process holds a locked file named after its identifier and process id in a
// folder under the host root ("/tmp/.running-applications"); a file whose
// lock nobody holds is not counted, and is removed once its process has ended
// (a starting process makes its file before it locks it). Any thread.
class NSRunningApplication {
public:
    static constexpr const char* kFolder = "/tmp/.running-applications";

    // Registers the calling process under the identifier, once per process
    // (a second call with another identifier is refused); false when the
    // file cannot be made and locked. NSApplicationMain registers the main
    // bundle's identifier.
    static bool registerCurrentApplication(const std::string& bundleIdentifier);
    // The process ids of the live applications of that identifier.
    static std::vector<pid_t> runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier);
    // Forgets the calling process's registration, as a forked child that
    // registers on its own must; the file stays the parent's.
    static void forgetRegistrationForTesting();
};

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The process's activities: work during which the system must not throttle
// the process (App Nap). Nothing throttles a process here, so the stand-in
// only records each activity's option word, reason and whether it is still
// open, for tests to read. Any thread.
class VHostProcessActivity {
public:
    VHostProcessActivity(uint64_t options, std::string reason) : m_options(options), m_reason(std::move(reason)) { }

    uint64_t options() const { return m_options; }
    const std::string& reason() const { return m_reason; }
    bool isOpen() const;

private:
    friend class VHostProcessInfo;
    uint64_t m_options;
    std::string m_reason;
    bool m_open = true;
};

// What the process information and the user functions of the platform answer
// about the running process: the processor count, the CPU time the process
// has used, and the names of the user it runs as. Any thread.
// It also begins and ends the activities above.
class VHostProcessInfo {
public:
    static int32_t processorCount();
    // Seconds since the system started, not counting sleep (the monotonic
    // clock).
    static double systemUptime();
    // User and system CPU time of the whole process (live and ended threads)
    // in seconds; false when the system cannot tell.
    static bool cpuTimes(double* user, double* system);
    // The login name and the full name of the effective user; empty when the
    // user has no entry.
    static std::string userName();
    static std::string fullUserName();

    // Whether the process can begin activities (always here).
    static bool supportsActivities();
    // Begins an activity; its token is handed to endActivity.
    static std::shared_ptr<VHostProcessActivity> beginActivityWithOptions(uint64_t options, const std::string& reason);
    static void endActivity(const std::shared_ptr<VHostProcessActivity>& activity);

    // Every activity begun so far, oldest first; the number still open.
    static std::vector<std::shared_ptr<VHostProcessActivity>> activitiesForTesting();
    static int64_t openActivityCount();
};

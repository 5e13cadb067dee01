/*
 * Keeps a process-wide list of activities. Beginning one adds it, while ending one marks it closed
 * and leaves it in the list, so the open count is found by walking all entries. One mutex guards
 * both the list and the open flag of each activity.
 */
#include "host/Foundation/VHostProcessInfo.h"

#include <mutex>

namespace {

std::mutex& activityLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::shared_ptr<VHostProcessActivity>>& activities()
{
    // The list is allocated and not destroyed at exit, so code that runs during static destruction
    // can still use it.
    static auto* list = new std::vector<std::shared_ptr<VHostProcessActivity>>;
    return *list;
}

}

bool VHostProcessActivity::isOpen() const
{
    std::lock_guard<std::mutex> locker(activityLock());
    return m_open;
}

bool VHostProcessInfo::supportsActivities()
{
    return true;
}

std::shared_ptr<VHostProcessActivity> VHostProcessInfo::beginActivityWithOptions(uint64_t options,
    const std::string& reason)
{
    auto activity = std::make_shared<VHostProcessActivity>(options, reason);
    std::lock_guard<std::mutex> locker(activityLock());
    activities().push_back(activity);
    return activity;
}

// Ending null does nothing, and ending an activity twice is the same as ending it once.
void VHostProcessInfo::endActivity(const std::shared_ptr<VHostProcessActivity>& activity)
{
    if (!activity)
        return;
    std::lock_guard<std::mutex> locker(activityLock());
    activity->m_open = false;
}

// The vector is copied under the lock, so the caller can walk it freely; the activities in it are
// shared, not copied.
std::vector<std::shared_ptr<VHostProcessActivity>> VHostProcessInfo::activitiesForTesting()
{
    std::lock_guard<std::mutex> locker(activityLock());
    return activities();
}

int64_t VHostProcessInfo::openActivityCount()
{
    std::lock_guard<std::mutex> locker(activityLock());
    int64_t count = 0;
    for (const auto& activity : activities())
        count += activity->m_open ? 1 : 0;
    return count;
}

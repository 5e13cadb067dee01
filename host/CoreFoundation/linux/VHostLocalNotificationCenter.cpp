/*
 * Keeps a list of observers and delivers each posted notification by calling the matching
 * callbacks one after another on the posting thread. Adding, removing and posting share m_entries
 * under m_mutex, but callbacks run with the mutex released, so a callback may itself add, remove
 * or post.
 */
#include "host/CoreFoundation/VHostLocalNotificationCenter.h"

#include <algorithm>

VHostLocalNotificationCenter& VHostLocalNotificationCenter::localCenter()
{
    static VHostLocalNotificationCenter* center = new VHostLocalNotificationCenter;
    return *center;
}

void VHostLocalNotificationCenter::addObserver(const void* observer, Callback callback, const std::string& name,
    const void* object)
{
    auto entry = std::make_shared<Entry>();
    entry->observer = observer;
    entry->callback = std::move(callback);
    entry->name = name;
    entry->object = object;
    std::lock_guard<std::mutex> locker(m_mutex);
    m_entries.push_back(std::move(entry));
}

void VHostLocalNotificationCenter::removeEveryObserver(const void* observer)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    auto end = std::remove_if(m_entries.begin(), m_entries.end(), [observer](const std::shared_ptr<Entry>& entry) {
        if (entry->observer != observer)
            return false;
        // A post already under way may hold this entry in its own list, so erasing it is not
        // enough; the flag tells that post to skip it.
        entry->removed = true;
        return true;
    });
    m_entries.erase(end, m_entries.end());
}

void VHostLocalNotificationCenter::postNotification(const std::string& name, const void* object, const void* userInfo)
{
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        for (const std::shared_ptr<Entry>& entry : m_entries) {
            // An empty name matches every notification and a null object every sender; otherwise
            // both must be equal.
            if ((entry->name.empty() || entry->name == name) && (!entry->object || entry->object == object))
                matching.push_back(entry);
        }
    }
    // This walks a snapshot, so observers added by a callback first hear the next post.
    for (const std::shared_ptr<Entry>& entry : matching) {
        Callback callback;
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            if (entry->removed)
                continue;
            callback = entry->callback;
        }
        callback(name, object, userInfo);
    }
}

uint64_t VHostLocalNotificationCenter::observerCount()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_entries.size();
}

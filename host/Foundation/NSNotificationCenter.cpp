/*
 * Delivers named events to registered observers. A post copies the matching registrations under
 * the mutex, unlocks, and then sends each selector on the calling thread. A notification retains
 * its object and user info for as long as it lives, whereas a registration holds bare pointers to
 * its observer and sender.
 */
#include "host/Foundation/NSNotificationCenter.h"

#include "host/Foundation/NSDictionary.h"

NSNotification* NSNotification::create(const std::string& name, NSObject* object, NSDictionary* userInfo)
{
    return new NSNotification(name, object, userInfo);
}

NSNotification::NSNotification(const std::string& name, NSObject* object, NSDictionary* userInfo)
    : m_name(name)
    , m_object(object ? object->retain() : nullptr)
    , m_userInfo(userInfo ? static_cast<NSDictionary*>(userInfo->retain()) : nullptr)
{
}

NSNotification::~NSNotification()
{
    NSObject::releaseIfNotNull(m_object);
    NSObject::releaseIfNotNull(m_userInfo);
}

NSNotificationCenter* NSNotificationCenter::defaultCenter()
{
    static NSNotificationCenter* center = new NSNotificationCenter;
    return center;
}

void NSNotificationCenter::addObserver(NSObject* observer, SEL selector, const std::string& name, NSObject* object)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Duplicates are kept: an observer registered twice for a name gets its selector sent twice
    // per post.
    m_entries.push_back(Entry { observer, selector, name, object });
}

void NSNotificationCenter::removeObserver(NSObject* observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& entry) { return entry.observer == observer; });
}

uint64_t NSNotificationCenter::observerCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void NSNotificationCenter::postNotificationName(const std::string& name, NSObject* object, NSDictionary* userInfo)
{
    // Handlers run on this copy with the mutex released, so they may add or remove observers
    // without deadlocking. An observer added by a handler first hears the next post.
    std::vector<Entry> matching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& entry : m_entries) {
            if ((entry.name.empty() || entry.name == name) && (!entry.object || entry.object == object))
                matching.push_back(entry);
        }
    }
    NSNotification* notification = NSNotification::create(name, object, userInfo);
    for (const Entry& entry : matching) {
        void* arguments[1] = { notification };
        entry.observer->performSelector(entry.selector, arguments, 1);
    }
    // Drops the reference of creation; a handler that keeps the notification has to retain it.
    notification->release();
}

/*
 * Delivers named notifications to registered callbacks. Registration appends an entry to one list
 * guarded by the mutex; posting walks that list, matches name and sender, and drops the lock
 * around each callback. The main-thread variants only queue a call to postNotification, so their
 * matching happens when that call runs. Removal goes by the callback's target, which must
 * therefore be the same identity the callback was made with.
 */
#include "foundation/base/VNotification.h"

#include "foundation/base/VCallback.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMainThread.h"

namespace {

// Registration, posting and removal all convert through VObject here, so that one sender always
// gives the same address.
const void* senderIdentity(const VObject* sender) { return static_cast<const void*>(sender); }

}

VNotification::VNotification(const VSmartPtr<VString>& name, const VSmartPtr<VObject>& sender,
    const VSmartPtr<VObject>& userInfo)
    : m_name(name)
    , m_sender(sender)
    , m_userInfo(userInfo)
{
}

VNotification::~VNotification() = default;

VSmartPtr<VNotification> VNotification::notificationWithName(const VSmartPtr<VString>& name,
    const VSmartPtr<VObject>& sender, const VSmartPtr<VObject>& userInfo)
{
    return newObject<VNotification>(name, sender, userInfo);
}

VNotificationEntry::VNotificationEntry(const VSmartPtr<VString>& name, const VSmartPtr<VSelectorBase>& callback,
    const void* sender)
    : m_name(name)
    , m_callback(callback)
    , m_sender(sender)
{
}

VNotificationEntry::~VNotificationEntry() = default;

VSmartPtr<VNotificationCenter> VNotificationCenter::defaultCenter()
{
    // Made once, whichever threads ask first, and never released: a thread
    // that is still ending at exit (a connection's reader letting go of its
    // last objects) may still remove its observers.
    static VNotificationCenter* const center = [] {
        auto* made = new VNotificationCenter;
        // A new object starts at count 0. This extra reference keeps the count above zero when
        // callers drop theirs.
        made->retain();
        return made;
    }();
    return VSmartPtr<VNotificationCenter>(center);
}

VNotificationCenter::~VNotificationCenter() = default;

void VNotificationCenter::addObserver(const VSmartPtr<VSelectorBase>& callback, const VSmartPtr<VString>& name,
    const VObject* sender)
{
    if (!callback)
        return;
    auto entry = newObject<VNotificationEntry>(name, callback, senderIdentity(sender));
    VMutexLocker locker(m_mutex);
    m_entries.push_back(std::move(entry));
}

void VNotificationCenter::addCocoaObserver(NSObject* target, SEL selector, const VSmartPtr<VString>& name,
    const VObject* sender)
{
    addObserver(VSmartPtr<VSelectorBase>(vMakeCocoaListener<VNotification*>(target, selector)), name, sender);
}

void VNotificationCenter::postNotification(const VSmartPtr<VNotification>& notification)
{
    if (!notification)
        return;
    VMutexLocker locker(m_mutex);
    // An own reference keeps the notification alive even if a callback clears the holder the
    // caller passed in.
    VSmartPtr<VNotification> held = notification;
    const void* sender = senderIdentity(held->sender().get());
    // The size is read again on each pass because callbacks may change the list while it is
    // unlocked. An entry appended by a callback is therefore reached by the same post.
    for (uint64_t index = 0; index < m_entries.size(); ++index) {
        // Copying the holder keeps the entry alive if its callback removes it from the list.
        VSmartPtr<VNotificationEntry> entry = m_entries[index];
        // An empty name is no wildcard: such an entry matches only a notification whose name is
        // empty too.
        bool nameMatches = VObject::isEqualObjects(entry->name().get(), held->name().get());
        // A notification without a sender reaches only the entries that have no sender filter.
        bool senderMatches = !entry->sender() || (sender && entry->sender() == sender);
        if (!nameMatches || !senderMatches)
            continue;
        VSmartPtr<VSelectorBase> callback = entry->callback();
        // The target is retained before the lock opens, since another thread could remove the
        // observer and let go of it before the call is made.
        callback->retainTarget();
        locker.unlock();
        {
            VSmartPtr<VNotification> argument = held;
            callback->performWithObject(argument.get());
        }
        locker.relock();
        callback->releaseTarget();
    }
}

void VNotificationCenter::postNotificationName(const VSmartPtr<VString>& name, const VSmartPtr<VObject>& sender,
    const VSmartPtr<VObject>& userInfo)
{
    postNotification(VNotification::notificationWithName(name, sender, userInfo));
}

void VNotificationCenter::postNotificationOnMainThread(const VSmartPtr<VNotification>& notification)
{
    if (!notification)
        return;
    performOnMainThread(
        VSmartPtr<VSelectorBase>(
            VSelectorWithTarget::create(this, &VNotificationCenter::postNotification, notification)),
        false);
}

void VNotificationCenter::postNotificationNameOnMainThread(const VSmartPtr<VString>& name,
    const VSmartPtr<VObject>& sender, const VSmartPtr<VObject>& userInfo)
{
    postNotificationOnMainThread(VNotification::notificationWithName(name, sender, userInfo));
}

void VNotificationCenter::removeObserverIdentity(const void* observer, const VSmartPtr<VString>& name,
    const VObject* sender)
{
    // Declared ahead of the locker and emptied after the unlock, so the last references to removed
    // entries are dropped outside the lock, where destructors may run freely.
    std::vector<VSmartPtr<VNotificationEntry>> removed;
    VMutexLocker locker(m_mutex);
    uint64_t index = 0;
    while (index < m_entries.size()) {
        const VSmartPtr<VNotificationEntry>& entry = m_entries[index];
        // A given sender removes only entries limited to that sender; those registered for every
        // sender stay.
        bool matches = entry->callback()->isTarget(observer)
            && (!name || VObject::isEqualObjects(entry->name().get(), name.get()))
            && (!sender || entry->sender() == senderIdentity(sender));
        if (matches) {
            removed.push_back(std::move(m_entries[index]));
            // Erasing moves the next entry into this index, so the index advances only when
            // nothing was removed.
            m_entries.erase(m_entries.begin() + int64_t(index));
        } else {
            ++index;
        }
    }
    locker.unlock();
}

uint64_t VNotificationCenter::entryCount()
{
    // The count may be out of date once the lock is released.
    VMutexLocker locker(m_mutex);
    return m_entries.size();
}

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <vector>

class VString;

// A named event with its sender and user info (as a rule a VDictionary).
class VNotification : public VObject {
    V_OBJECT(VNotification, VObject)
public:
    static VSmartPtr<VNotification> notificationWithName(const VSmartPtr<VString>& name,
        const VSmartPtr<VObject>& sender = nullptr, const VSmartPtr<VObject>& userInfo = nullptr);

    const VSmartPtr<VString>& name() const { return m_name; }
    const VSmartPtr<VObject>& sender() const { return m_sender; }
    const VSmartPtr<VObject>& userInfo() const { return m_userInfo; }

    VNotification(const VSmartPtr<VString>& name, const VSmartPtr<VObject>& sender,
        const VSmartPtr<VObject>& userInfo);
    ~VNotification() override;

private:
    VSmartPtr<VString> m_name;
    VSmartPtr<VObject> m_sender;
    VSmartPtr<VObject> m_userInfo;
};

// One registration with the center: the name, the callback (performed with
// the notification as its one argument) and the sender it is limited to, a
// plain pointer that is not held.
class VNotificationEntry : public VObject {
    V_OBJECT(VNotificationEntry, VObject)
public:
    VNotificationEntry(const VSmartPtr<VString>& name, const VSmartPtr<VSelectorBase>& callback, const void* sender);
    ~VNotificationEntry() override;

    const VSmartPtr<VString>& name() const { return m_name; }
    const VSmartPtr<VSelectorBase>& callback() const { return m_callback; }
    const void* sender() const { return m_sender; }

private:
    VSmartPtr<VString> m_name;
    VSmartPtr<VSelectorBase> m_callback;
    const void* m_sender;
};

// The process-wide publish-and-subscribe mechanism for events that have no
// natural owner to keep a VCallback. Observers are called in registration
// order, outside the center's lock, at once on the posting thread or later on
// the main thread; they may post, add or remove observers while being called.
//
// The center holds the callback, not the observer, and the sender filter is a
// plain pointer: an observer removes its entries before it is destroyed.
// Senders are compared by full-object identity.
class VNotificationCenter : public VObject {
    V_OBJECT(VNotificationCenter, VObject)
public:
    // Created on first use, which has to happen before a second thread asks.
    static VSmartPtr<VNotificationCenter> defaultCenter();

    VNotificationCenter() = default;
    ~VNotificationCenter() override;

    // An empty sender matches every sender.
    void addObserver(const VSmartPtr<VSelectorBase>& callback, const VSmartPtr<VString>& name,
        const VObject* sender = nullptr);
    // Sends the selector to the target (not retained) with the notification
    // as its one argument, on the posting thread.
    void addCocoaObserver(NSObject* target, SEL selector, const VSmartPtr<VString>& name,
        const VObject* sender = nullptr);

    void postNotification(const VSmartPtr<VNotification>& notification);
    void postNotificationName(const VSmartPtr<VString>& name, const VSmartPtr<VObject>& sender = nullptr,
        const VSmartPtr<VObject>& userInfo = nullptr);
    // Queues the delivery to the main thread without waiting.
    void postNotificationOnMainThread(const VSmartPtr<VNotification>& notification);
    void postNotificationNameOnMainThread(const VSmartPtr<VString>& name, const VSmartPtr<VObject>& sender = nullptr,
        const VSmartPtr<VObject>& userInfo = nullptr);

    // Removes every entry whose callback calls the observer and, where given,
    // whose name is equal and whose sender filter is that sender.
    template <class T>
    void removeObserver(const T* observer, const VSmartPtr<VString>& name = nullptr, const VObject* sender = nullptr)
    {
        removeObserverIdentity(vSelectorTargetIdentity(observer), name, sender);
    }
    void removeCocoaObserver(NSObject* observer, const VSmartPtr<VString>& name = nullptr,
        const VObject* sender = nullptr)
    {
        removeObserverIdentity(static_cast<const void*>(observer), name, sender);
    }
    void removeObserverIdentity(const void* observer, const VSmartPtr<VString>& name, const VObject* sender);

    uint64_t entryCount();

private:
    VMutexInlineRec m_mutex;
    std::vector<VSmartPtr<VNotificationEntry>> m_entries;
};

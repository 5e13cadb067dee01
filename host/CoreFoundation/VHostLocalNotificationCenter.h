#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The process's local notification center: notifications posted inside the
// process reach the observers registered for their name and object,
// immediately, on the posting thread, in registration order and outside the
// center's lock. An observer is named by a plain pointer that is not held; it
// removes itself before it goes. An observer removed while a notification is
// being delivered is not called afterwards, not even by that delivery.
//
// Objects and user info are opaque pointers; the poster says what they are.
class VHostLocalNotificationCenter {
public:
    using Callback = std::function<void(const std::string& name, const void* object, const void* userInfo)>;

    static VHostLocalNotificationCenter& localCenter();

    // An empty name matches every name; a null object every object.
    void addObserver(const void* observer, Callback callback, const std::string& name, const void* object);
    // Removes every registration of the observer.
    void removeEveryObserver(const void* observer);
    void postNotification(const std::string& name, const void* object, const void* userInfo);

    uint64_t observerCount();

private:
    struct Entry {
        const void* observer;
        Callback callback;
        std::string name;
        const void* object;
        bool removed = false;
    };
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;
};

#pragma once

#include "host/Foundation/NSObject.h"

#include <mutex>
#include <string>
#include <vector>

class NSDictionary;

// A posted event: its name, the object that posted it and its user info.
class NSNotification : public NSObject {
public:
    static NSNotification* create(const std::string& name, NSObject* object, NSDictionary* userInfo);

    const std::string& name() const { return m_name; }
    NSObject* object() const { return m_object; }
    NSDictionary* userInfo() const { return m_userInfo; }

protected:
    NSNotification(const std::string& name, NSObject* object, NSDictionary* userInfo);
    ~NSNotification() override;

private:
    std::string m_name;
    NSObject* m_object;
    NSDictionary* m_userInfo;
};

// The process's Cocoa notification centre: observers (not retained) get their
// selector sent with the notification as its one argument, on the posting
// thread, in registration order. An observer removes itself before it goes.
class NSNotificationCenter {
public:
    static NSNotificationCenter* defaultCenter();

    // An empty name matches every name; a null object every sender.
    void addObserver(NSObject* observer, SEL selector, const std::string& name, NSObject* object);
    void removeObserver(NSObject* observer);
    void postNotificationName(const std::string& name, NSObject* object, NSDictionary* userInfo);
    uint64_t observerCount();

private:
    struct Entry {
        NSObject* observer;
        SEL selector;
        std::string name;
        NSObject* object;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

/*
 * Checks which observers a notification center calls for a post, in what order, and who holds whom
 * meanwhile. Observers register a selector under a name and perhaps a sender; a post then runs the
 * matching ones, which append "tag:name" to one shared log that the tests compare with the
 * expected list. Removal is checked through the entry count, and ownership through retain and live
 * object counts. A last test covers the empty base enumerator.
 */
#include "foundation/base/VNotification.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VThread.h"
#include "host/Foundation/NSObject.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared by the tests in this process, so a test that reads it clears it first. It has no lock:
// the posts here are delivered on the main thread, even the one made from a background thread.
std::vector<std::string> s_deliveries;

class VTestObserver : public VObject {
    V_OBJECT(VTestObserver, VObject)
public:
    explicit VTestObserver(const char* tag) : m_tag(tag) { }

    void observe(VNotification* notification)
    {
        s_deliveries.push_back(std::string(m_tag) + ":" + notification->name()->UTF8String());
        m_onMain = VThread::isMainThread();
        // Takes the entry out while the center is still in the middle of the post that called it.
        // m_center must be set before m_removeSelf is used.
        if (m_removeSelf)
            m_center->removeObserver(this);
        m_notificationCount = notification->retainCount();
    }

    VSmartPtr<VSelectorBase> selector()
    {
        return VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VTestObserver::observe));
    }

    // Not copied, so the text must outlive the observer; the tests pass string literals.
    const char* m_tag;
    bool m_removeSelf = false;
    VNotificationCenter* m_center = nullptr;
    std::atomic<bool> m_onMain { false };
    int32_t m_notificationCount = 0;
};

VSmartPtr<VString> text(const char* value) { return VString::stringWithCString(value); }

TEST(VNotificationCenterTest, DeliversByNameAndSenderInOrder)
{
    s_deliveries.clear();
    auto center = newObject<VNotificationCenter>();
    auto first = newObject<VTestObserver>("first");
    auto second = newObject<VTestObserver>("second");
    auto filtered = newObject<VTestObserver>("filtered");
    auto sender = newObject<VTestObserver>("sender");
    auto otherSender = newObject<VTestObserver>("other");
    center->addObserver(first->selector(), text("changed"));
    center->addObserver(second->selector(), text("changed"));
    // Hears "changed" only when it is posted with this sender; the two above, registered without
    // one, hear it from anyone.
    center->addObserver(filtered->selector(), text("changed"), sender.get());

    center->postNotificationName(text("nobody"));
    EXPECT_TRUE(s_deliveries.empty());

    center->postNotificationName(text("changed"));
    EXPECT_EQ(s_deliveries, (std::vector<std::string> { "first:changed", "second:changed" }));
    s_deliveries.clear();
    center->postNotificationName(text("changed"), otherSender);
    EXPECT_EQ(s_deliveries, (std::vector<std::string> { "first:changed", "second:changed" }));
    s_deliveries.clear();
    center->postNotificationName(text("changed"), sender);
    EXPECT_EQ(s_deliveries, (std::vector<std::string> { "first:changed", "second:changed", "filtered:changed" }));
    // The observer got a holder of its own during the call.
    EXPECT_GE(filtered->m_notificationCount, 2);
    // Still registered, yet the test's pointer is the only holder: the center doesn't keep its
    // observers alive.
    EXPECT_EQ(first->retainCount(), 1);
}

TEST(VNotificationCenterTest, ObserverRemovingItselfWhileNotified)
{
    s_deliveries.clear();
    auto center = newObject<VNotificationCenter>();
    auto remover = newObject<VTestObserver>("remover");
    auto skipped = newObject<VTestObserver>("skipped");
    auto last = newObject<VTestObserver>("last");
    remover->m_removeSelf = true;
    remover->m_center = center.get();
    center->addObserver(remover->selector(), text("n"));
    center->addObserver(skipped->selector(), text("n"));
    center->addObserver(last->selector(), text("n"));
    center->postNotificationName(text("n"));
    // An observer that removes itself makes the running post miss the entry right after it, as in
    // a walk by index: with remover gone from place 0, skipped moves to 0 and last to 1, where the
    // walk goes next. The second post reaches skipped again.
    EXPECT_EQ(s_deliveries, (std::vector<std::string> { "remover:n", "last:n" }));
    s_deliveries.clear();
    center->postNotificationName(text("n"));
    EXPECT_EQ(s_deliveries, (std::vector<std::string> { "skipped:n", "last:n" }));
    EXPECT_EQ(center->entryCount(), 2u);
}

TEST(VNotificationCenterTest, RemovalByObserverNameAndSender)
{
    auto center = newObject<VNotificationCenter>();
    auto observer = newObject<VTestObserver>("o");
    auto other = newObject<VTestObserver>("other");
    auto sender = newObject<VTestObserver>("sender");
    center->addObserver(observer->selector(), text("a"));
    center->addObserver(observer->selector(), text("b"));
    center->addObserver(observer->selector(), text("a"), sender.get());
    center->addObserver(other->selector(), text("a"));
    // Four entries so far. Naming the sender removes only the entry registered with it, leaving
    // the same observer's plain "a" and "b" and the other observer's "a".
    center->removeObserver(observer.get(), text("a"), sender.get());
    EXPECT_EQ(center->entryCount(), 3u);
    center->removeObserver(observer.get(), text("a"));
    EXPECT_EQ(center->entryCount(), 2u);
    s_deliveries.clear();
    center->postNotificationName(text("b"));
    EXPECT_EQ(s_deliveries, (std::vector<std::string> { "o:b" }));
    center->removeObserver(observer.get());
    EXPECT_EQ(center->entryCount(), 1u);
    center->removeObserver(other.get());
    EXPECT_EQ(center->entryCount(), 0u);
    // The count is by class and not by center, so it also relies on earlier tests having left no
    // entry alive.
    EXPECT_EQ(VObject::liveObjectCount("VNotificationEntry"), 0);
}

class VTestCocoaObserver : public NSObject {
public:
    void noticed(VNotification* notification)
    {
        // Kept without a retain, just to compare addresses; the test's own pointer keeps the
        // notification alive.
        m_notification = notification;
        m_retainCountDuringCall = retainCount();
    }

    VNotification* m_notification = nullptr;
    int32_t m_retainCountDuringCall = 0;
};

TEST(VNotificationCenterTest, CocoaObservers)
{
    auto center = newObject<VNotificationCenter>();
    auto observer = new VTestCocoaObserver;
    center->addCocoaObserver(observer, V_COCOA_SELECTOR(VTestCocoaObserver, noticed), text("cocoa"));
    // Registering took no hold: this 1 is the reference from new, which the test gives back itself
    // at the end.
    EXPECT_EQ(observer->retainCount(), 1);
    VSmartPtr<VNotification> notification = VNotification::notificationWithName(text("cocoa"));
    center->postNotification(notification);
    EXPECT_EQ(observer->m_notification, notification.get());
    // The listener held its target for the delivery only.
    EXPECT_EQ(observer->m_retainCountDuringCall, 2);
    EXPECT_EQ(observer->retainCount(), 1);
    // Read while the observer is still registered, so its listener is included and removal must
    // bring the count down by exactly one.
    int64_t listeners = VObject::liveObjectCount("VSelectorBase");
    center->removeCocoaObserver(observer);
    EXPECT_EQ(center->entryCount(), 0u);
    EXPECT_EQ(VObject::liveObjectCount("VSelectorBase"), listeners - 1);
    observer->release();
}

TEST(VNotificationCenterTest, MainThreadDeliveryFromABackgroundThread)
{
    s_deliveries.clear();
    auto center = newObject<VNotificationCenter>();
    auto observer = newObject<VTestObserver>("main");
    center->addObserver(observer->selector(), text("later"));
    std::atomic<bool> posted { false };
    std::thread background([&] {
        center->postNotificationNameOnMainThread(text("later"));
        posted = true;
    });
    // Joining before pumping works because the post only queues the delivery and returns; the log
    // stays empty until the main thread is pumped.
    background.join();
    EXPECT_TRUE(posted.load());
    EXPECT_TRUE(s_deliveries.empty());
    ASSERT_TRUE(pumpMainThreadUntil([] { return !s_deliveries.empty(); }));
    EXPECT_TRUE(observer->m_onMain.load());
    EXPECT_EQ(s_deliveries, (std::vector<std::string> { "main:later" }));
    center->removeObserver(observer.get());
}

TEST(VNotificationCenterTest, DefaultCenterIsShared)
{
    VSmartPtr<VNotificationCenter> a = VNotificationCenter::defaultCenter();
    VSmartPtr<VNotificationCenter> b = VNotificationCenter::defaultCenter();
    EXPECT_EQ(a, b);
    // a and b account for two holders; a third must exist apart from them, so the shared center
    // outlives both pointers.
    EXPECT_GE(a->retainCount(), 3);
}

TEST(VEnumeratorTest, BaseEnumeratesNothing)
{
    auto enumerator = newObject<VEnumerator>();
    // Null marks the end, so the base class acts as an empty sequence from its first call.
    EXPECT_EQ(enumerator->nextObject(), nullptr);
    EXPECT_STREQ(enumerator->className(), "VEnumerator");
}

}

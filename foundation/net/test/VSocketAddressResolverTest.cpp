/*
 * Runs forward and reverse host lookups, blocking ones on the test thread and asynchronous ones on
 * worker threads. For the asynchronous cases an Observer is registered as listener, the worker
 * calls it, and the test thread polls its report counter before reading the recorded fields under
 * the mutex. Teardown then waits until no resolver objects are left, so a lookup that outlives one
 * test cannot blur the next. The "localhost" cases need a machine that maps this name to a
 * loopback address and back.
 */
#include "foundation/net/VSocketAddressResolver.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketHostResolver.h"
#include "foundation/net/VSocketHostResolverPosix.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VThread.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace {

VSmartPtr<VString> text(const char* utf8)
{
    return VString::stringWithUTF8String(utf8);
}

bool holdsLoopback(const VSmartPtr<VArray>& addresses)
{
    for (int64_t i = 0; addresses && i < addresses->count(); ++i) {
        const VSocketAddress* address = vCast<VSocketAddress>(addresses->rawObjectAtIndex(i));
        if (address && address->isLoopback())
            return true;
    }
    return false;
}

// Records what a resolver reports, and on which thread.
class Observer : public VObject {
    V_OBJECT(Observer, VObject)
public:
    void resolved(VSmartPtr<VSocketAddressResolver> resolver, VSmartPtr<VString> host, VSmartPtr<VArray> addresses)
    {
        // The worker writes these fields and the test thread reads them, so both sides take this
        // mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_resolver = resolver;
        m_host = host;
        m_addresses = addresses;
        VThread* thread = VThread::currentThreadPointer();
        // A thread without a VThread object leaves an empty name, which the worker test would then
        // reject.
        m_threadName = thread ? thread->name() : "";
        // Taken inside the callback, because the reference held for the lookup is dropped some
        // time afterwards and could not be seen from the test thread reliably.
        m_retainCountDuringReport = retainCount();
        // Counted while the lock is still held: a test that sees the new number and then locks the
        // mutex finds the fields of this report complete.
        ++m_reports;
    }

    // Raises the same counter as resolved, so an observer should be registered for one of the two
    // reports, not both.
    void named(VSmartPtr<VSocketHostResolver>, VSmartPtr<VSocketAddress> address, VSmartPtr<VString> name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_address = address;
        m_name = name;
        ++m_reports;
    }

    // Reads the atomic without the mutex, so that waitUntil can poll it while a report is being
    // written.
    int reports() const { return m_reports.load(); }

    std::mutex m_mutex;
    VSmartPtr<VSocketAddressResolver> m_resolver;
    VSmartPtr<VString> m_host;
    VSmartPtr<VArray> m_addresses;
    VSmartPtr<VSocketAddress> m_address;
    VSmartPtr<VString> m_name;
    std::string m_threadName;
    int32_t m_retainCountDuringReport = 0;

private:
    std::atomic<int> m_reports { 0 };
};

class VSocketAddressResolverTest : public testing::Test {
protected:
    // Runs after the test body has released its own references, so whatever is still alive is held
    // by a worker or leaked. Workers get time to finish, while a leaked resolver makes the wait
    // run out and fails the test.
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([] {
            return VObject::liveObjectCount("VSocketAddressResolverPosix") == 0
                && VObject::liveObjectCount("VSocketHostResolverPosix") == 0;
        }));
    }
};

TEST_F(VSocketAddressResolverTest, BlockingLookups)
{
    VSmartPtr<VSocketAddressResolver> resolver = VSocketAddressResolver::create();
    EXPECT_STREQ(resolver->className(), "VSocketAddressResolverPosix");
    EXPECT_TRUE(holdsLoopback(resolver->resolveBlocking(text("localhost"))));

    struct Case {
        const char* host;
        const char* first;
    } cases[] = {
        { "127.0.0.1", "127.0.0.1" },
        { "::1", "::0001" },
        // Brackets of an IPv6 literal are taken off.
        { "[::1]", "::0001" },
        { "[fe80::1]", "fe80::0001" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        VSmartPtr<VArray> addresses = resolver->resolveBlocking(text(c.host));
        // Stops the test on a null result, because the next line dereferences the array.
        ASSERT_TRUE(addresses);
        // The expected text is the class's own written form with groups of four digits, so "::1"
        // reads back as "::0001".
        EXPECT_STREQ(addresses->firstObjectAs<VSocketAddress>()->stringValue()->UTF8String(), c.first);
    }
    EXPECT_FALSE(resolver->resolveBlocking(nullptr));
    EXPECT_FALSE(resolver->resolveBlocking(text("")));
    // Built piece by piece, because a single C string would end at the zero. A lookup that handed
    // the text on as a C string would see just "localhost" and succeed, so the whole text has to
    // be refused.
    VSmartPtr<VMutableString> withNul = VMutableString::stringWithCString("localhost");
    withNul->appendCharacter(0);
    withNul->appendUTF8CString("evil");
    EXPECT_FALSE(resolver->resolveBlocking(VSmartPtr<VString>(withNul)));

    VSmartPtr<VSocketAddress> first = VSocketAddressResolver::firstAddressOfHost(text("127.0.0.1"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isLoopback());
    // Checks merely that there is an address, as the system decides which one comes first.
    EXPECT_TRUE(VSocketAddressResolver::firstAddressOfHost(text("localhost")));
    EXPECT_FALSE(VSocketAddressResolver::firstAddressOfHost(text("")));
}

TEST_F(VSocketAddressResolverTest, HostsDictionary)
{
    VSmartPtr<VMutableDictionary> hosts = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> addresses = VMutableArray::array();
    // Two addresses are listed to show that the first one is taken.
    addresses->addObject(text("10.1.2.3"));
    addresses->addObject(text("10.9.9.9"));
    hosts->setObjectForKey(addresses, text("hub.example"));
    VSmartPtr<VMutableArray> names = VMutableArray::array();
    // The host is found in the table, but its entry does not parse as an address, so the answer
    // has to be null.
    names->addObject(text("not-an-address"));
    hosts->setObjectForKey(names, text("bad.example"));
    hosts->setObjectForKey(VMutableArray::array(), text("empty.example"));

    VSmartPtr<VDictionary> table(hosts);
    // Blanks around the host do not count: "  hub.example " finds the key "hub.example".
    VSmartPtr<VSocketAddress> address = VSocketAddressResolver::addressFromHostsDictionary(text("  hub.example "), table);
    ASSERT_TRUE(address);
    EXPECT_STREQ(address->stringValue()->UTF8String(), "10.1.2.3");
    EXPECT_FALSE(VSocketAddressResolver::addressFromHostsDictionary(text("bad.example"), table));
    EXPECT_FALSE(VSocketAddressResolver::addressFromHostsDictionary(text("empty.example"), table));
    EXPECT_FALSE(VSocketAddressResolver::addressFromHostsDictionary(text("other.example"), table));
    EXPECT_FALSE(VSocketAddressResolver::addressFromHostsDictionary(text("hub.example"), nullptr));
}

TEST_F(VSocketAddressResolverTest, AsynchronousLookupReportsOnItsWorker)
{
    VSmartPtr<Observer> observer = newObject<Observer>();
    VSmartPtr<VSocketAddressResolver> resolver = VSocketAddressResolver::create();
    resolver->observers().addMemberListener(observer.get(), &Observer::resolved);
    // The blanks and the newline are there to be trimmed; the host reported below is plain
    // "localhost".
    resolver->resolveAsync(text("  localhost\n"));
    ASSERT_TRUE(waitUntil([&] { return observer->reports() == 1; }));
    std::lock_guard<std::mutex> lock(observer->m_mutex);
    EXPECT_EQ(observer->m_resolver.get(), resolver.get());
    EXPECT_STREQ(observer->m_host->UTF8String(), "localhost");
    EXPECT_TRUE(holdsLoopback(observer->m_addresses));
    EXPECT_EQ(observer->m_threadName, "VSocketAddressResolver");
    // The observer's target was held while the lookup ran.
    EXPECT_EQ(observer->m_retainCountDuringReport, 2);
    // The worker lets go of the observer some time after the report, so the drop back to one
    // reference is polled for, not checked once.
    EXPECT_TRUE(waitUntil([&] { return observer->retainCount() == 1; }));
}

TEST_F(VSocketAddressResolverTest, ResolveWaitsForTheWorker)
{
    VSmartPtr<VSocketAddressResolver> resolver = VSocketAddressResolver::create();
    // The answer is the return value, so no observer is needed here.
    EXPECT_TRUE(holdsLoopback(resolver->resolve(text("localhost"))));
}

TEST_F(VSocketAddressResolverTest, CancelledLookupsDoNotReport)
{
    VSmartPtr<Observer> observer = newObject<Observer>();
    VSmartPtr<VSocketAddressResolver> resolver = VSocketAddressResolver::create();
    resolver->observers().addMemberListener(observer.get(), &Observer::resolved);
    // Cancelled before any lookup starts, so the outcome does not depend on which thread is
    // faster.
    resolver->cancel();
    EXPECT_TRUE(resolver->isCancelled());
    // A cancelled resolver looks nothing up, so that a resolve after it
    // finds no answer that a lookup begun after the cancel left behind.
    resolver->resolveAsync(text("localhost"));
    EXPECT_TRUE(waitUntil([&] { return observer->retainCount() == 1; }));
    // A cancelled resolve returns at once with what it has.
    EXPECT_FALSE(resolver->resolve(text("localhost")));
    // Once the test holds the last reference to the observer, no lookup is left that could still
    // call it, which makes the count of zero below final.
    EXPECT_TRUE(waitUntil([&] { return observer->retainCount() == 1; }));
    EXPECT_EQ(observer->reports(), 0);
}

TEST_F(VSocketAddressResolverTest, ReverseLookup)
{
    VSmartPtr<Observer> observer = newObject<Observer>();
    VSmartPtr<VSocketHostResolver> resolver = VSocketHostResolverPosix::create(VSocketAddress::loopbackIPv4());
    EXPECT_STREQ(resolver->resolveBlocking(VSocketAddress::loopbackIPv4())->UTF8String(), "localhost");
    resolver->observers().addMemberListener(observer.get(), &Observer::named);
    resolver->start();
    resolver->start();
    ASSERT_TRUE(waitUntil([&] { return observer->reports() == 1; }));
    {
        // The lock lasts for this block alone, so the later steps of the test run without it.
        std::lock_guard<std::mutex> lock(observer->m_mutex);
        EXPECT_TRUE(observer->m_address->isLoopback());
        EXPECT_STREQ(observer->m_name->UTF8String(), "localhost");
    }
    EXPECT_FALSE(resolver->resolveBlocking(nullptr));

    VSmartPtr<Observer> silent = newObject<Observer>();
    VSmartPtr<VSocketHostResolver> cancelled = VSocketHostResolverPosix::create(VSocketAddress::loopbackIPv4());
    cancelled->observers().addMemberListener(silent.get(), &Observer::named);
    // Cancelling before the start fixes the order, so no worker can race the cancel with an
    // answer.
    cancelled->cancel();
    cancelled->start();
    // Waiting for the last foreign reference to go comes before counting; a count read right after
    // start could be zero just because the worker was slow.
    EXPECT_TRUE(waitUntil([&] { return silent->retainCount() == 1; }));
    EXPECT_EQ(silent->reports(), 0);
    EXPECT_TRUE(waitUntil([&] { return observer->retainCount() == 1; }));
}

}

/*
 * Tests a pool of idle connections: an entry given back with returnEntry is handed out again by
 * takeEntry when scheme, endpoint and proxy match and it has not sat idle too long. The idle limit
 * is tested against a clock variable that the test moves by hand, so nothing has to wait. Entries
 * are built over in-memory streams, and the tests that store them use a manager of their own
 * rather than the shared one, which keeps one test's entries out of another's counts.
 */
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"

#include <gtest/gtest.h>

namespace {

// In seconds. It sits at file level because the manager is given a plain function pointer, which
// cannot carry state of its own.
double gNow = 1000.0;
double injectedNow()
{
    return gNow;
}

// Endpoint and scheme are built afresh here and again in take, so a hit relies on keys being
// compared by content, not by pointer.
VSmartPtr<VHTTPConnectionEntry> entryFor(const char* scheme, const char* host, int64_t port,
    const VSmartPtr<VProxyInfo>& proxy = nullptr)
{
    return VHTTPConnectionEntry::create(VHostEndpoint::create(VString::stringWithCString(host), port),
        VString::stringWithCString(scheme), proxy, VDataInputStream::inputStreamWithBytes("", 0),
        VDataOutputStream::outputStreamWithData(VMutableData::data()), false);
}

VSmartPtr<VHTTPConnectionEntry> take(const VSmartPtr<VHTTPConnectionManager>& manager, const char* scheme,
    const char* host, int64_t port, const VSmartPtr<VProxyInfo>& proxy = nullptr)
{
    return manager->takeEntry(VHostEndpoint::create(VString::stringWithCString(host), port),
        VString::stringWithCString(scheme), proxy);
}

}

TEST(VHTTPConnectionManager, Registered)
{
    EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, VHTTPConnectionManager::kClassName, 0),
        nullptr);
    EXPECT_EQ(VHTTPConnectionManager::sharedManager().get(), VHTTPConnectionManager::sharedManager().get());
}

TEST(VHTTPConnectionManager, TakesFreshEntriesInReturnOrder)
{
    VSmartPtr<VHTTPConnectionManager> manager = newObject<VHTTPConnectionManager>();
    manager->setTimeSource(&injectedNow);
    gNow = 1000.0;

    // 59 seconds idle is taken, 60 is discarded.
    manager->returnEntry(entryFor("http", "a.test", 80));
    gNow += 59.0;
    EXPECT_NE(take(manager, "http", "a.test", 80), nullptr);
    manager->returnEntry(entryFor("http", "a.test", 80));
    // This entry went back at 1059, so at 1119 it has been idle for exactly 60 seconds: idle time
    // runs from the return, not from the start of the test.
    gNow += 60.0;
    EXPECT_EQ(take(manager, "http", "a.test", 80), nullptr);
    // The failed take also removed the entry it found too old.
    EXPECT_EQ(manager->count(), 0);

    // Two for one key: the one returned first goes first; another key's
    // entry stays where it is.
    VSmartPtr<VHTTPConnectionEntry> other = entryFor("http", "b.test", 80);
    VSmartPtr<VHTTPConnectionEntry> first = entryFor("http", "a.test", 80);
    VSmartPtr<VHTTPConnectionEntry> second = entryFor("http", "a.test", 80);
    manager->returnEntry(other);
    manager->returnEntry(first);
    manager->returnEntry(second);
    EXPECT_EQ(take(manager, "http", "a.test", 80).get(), first.get());
    EXPECT_EQ(take(manager, "http", "a.test", 80).get(), second.get());
    EXPECT_EQ(take(manager, "http", "a.test", 80), nullptr);
    EXPECT_EQ(manager->count(), 1);
    EXPECT_EQ(take(manager, "http", "b.test", 80).get(), other.get());

    // A take past a stale entry goes on and finds a fresh one behind it.
    VSmartPtr<VHTTPConnectionEntry> stale = entryFor("http", "a.test", 80);
    // Holding the stream apart from its entry lets the test ask about closing after the entry
    // itself is gone.
    VSmartPtr<VOutputStream> staleOutput = stale->outputStream();
    manager->returnEntry(stale);
    stale = nullptr;
    // The stale entry is now 61 seconds old, while the one returned next has an age of 0.
    gNow += 61.0;
    VSmartPtr<VHTTPConnectionEntry> fresh = entryFor("http", "a.test", 80);
    manager->returnEntry(fresh);
    EXPECT_EQ(take(manager, "http", "a.test", 80).get(), fresh.get());
    EXPECT_EQ(manager->count(), 0);
    // The discarded entry's connection was closed.
    EXPECT_TRUE(staleOutput->isClosed());
}

TEST(VHTTPConnectionManager, KeyHoldsSchemeAndProxy)
{
    VSmartPtr<VHTTPConnectionManager> manager = newObject<VHTTPConnectionManager>();
    VSmartPtr<VProxyInfo> proxy = VProxyInfo::create(VSTR("http"), VSTR("127.0.0.1"), 3128, nullptr, nullptr);
    // Differs from proxy only in the case of the scheme and must count as the same; otherProxy
    // differs only in the port.
    VSmartPtr<VProxyInfo> sameProxy = VProxyInfo::create(VSTR("HTTP"), VSTR("127.0.0.1"), 3128, nullptr, nullptr);
    VSmartPtr<VProxyInfo> otherProxy = VProxyInfo::create(VSTR("http"), VSTR("127.0.0.1"), 3129, nullptr, nullptr);
    manager->returnEntry(entryFor("http", "a.test", 443));
    manager->returnEntry(entryFor("http", "a.test", 80, proxy));
    // An https request never takes the plaintext connection to the same
    // host and port, nor a proxied one a direct one or another proxy's.
    EXPECT_EQ(take(manager, "https", "a.test", 443), nullptr);
    EXPECT_EQ(take(manager, "http", "a.test", 80), nullptr);
    EXPECT_EQ(take(manager, "http", "a.test", 80, otherProxy), nullptr);
    // Scheme and proxy would fit here; the capital A alone makes it miss, so host case counts
    // while the next line shows that scheme case does not.
    EXPECT_EQ(take(manager, "http", "A.test", 80, sameProxy), nullptr);
    EXPECT_NE(take(manager, "HTTP", "a.test", 80, sameProxy), nullptr);
    // Still there after the https miss: a take that does not match leaves fresh entries of other
    // keys in place.
    EXPECT_NE(take(manager, "http", "a.test", 443), nullptr);
}

/*
 * Keeps open connections between exchanges and hands them out again by endpoint, scheme and proxy.
 * takeEntry moves a matching entry out of the array to its caller, who either gives it back
 * through returnEntry or drops it, and dropping the last reference runs the entry's destructor,
 * which shuts both streams. Idle age is checked in takeEntry alone, against the stamp returnEntry
 * wrote, so a stale entry stays parked until its key is asked for or the pool is emptied. The
 * array and the clock pointer are shared state, read and changed under the mutex.
 */
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/net/VSocket.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"

namespace {

bool sameText(const VString* a, const VString* b, bool ignoringCase)
{
    // Null equals only null, so an entry opened without a proxy never matches a request that has
    // one.
    if (!a || !b)
        return a == b;
    if (ignoringCase) {
        VSmartPtr<VString> other(const_cast<VString*>(b));
        return a->length() == b->length() && a->compareWithOptions(other, kVStringCompareCaseInsensitive) == 0;
    }
    return a->isEqual(b);
}

bool sameProxy(const VProxyInfo* a, const VProxyInfo* b)
{
    if (!a || !b)
        return a == b;
    // Type and host ignore case, but the user name must match exactly.
    return sameText(a->type().get(), b->type().get(), true) && sameText(a->host().get(), b->host().get(), true)
        && a->port() == b->port() && sameText(a->user().get(), b->user().get(), false);
}

}

VHTTPConnectionEntry::VHTTPConnectionEntry(const VSmartPtr<VHostEndpoint>& endpoint, const VSmartPtr<VString>& scheme,
    const VSmartPtr<VProxyInfo>& proxy, const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    bool viaHTTPProxy)
    : m_endpoint(endpoint)
    , m_scheme(scheme)
    , m_proxy(proxy)
    , m_lastUse(now())
    , m_input(input)
    , m_output(output)
    , m_viaHTTPProxy(viaHTTPProxy)
{
}

VHTTPConnectionEntry::~VHTTPConnectionEntry()
{
    // Either stream may be null.
    if (m_input)
        m_input->cancel();
    if (m_output)
        m_output->close();
}

VSmartPtr<VHTTPConnectionEntry> VHTTPConnectionEntry::create(const VSmartPtr<VHostEndpoint>& endpoint,
    const VSmartPtr<VString>& scheme, const VSmartPtr<VProxyInfo>& proxy, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, bool viaHTTPProxy)
{
    return newObject<VHTTPConnectionEntry>(endpoint, scheme, proxy, input, output, viaHTTPProxy);
}

double VHTTPConnectionEntry::now()
{
    return monotonicMicroseconds().seconds();
}

VSmartPtr<VSocket> VHTTPConnectionEntry::socketInfo() const
{
    // The cast gives null for an input stream that carries no socket information, and the caller
    // then gets null.
    MStreamSocketInfo* info = m_input ? vCast<MStreamSocketInfo>(m_input.get()) : nullptr;
    return info ? info->socket() : nullptr;
}

bool VHTTPConnectionEntry::matches(const VSmartPtr<VHostEndpoint>& endpoint, const VSmartPtr<VString>& scheme,
    const VSmartPtr<VProxyInfo>& proxy) const
{
    return VObject::isEqualObjects(m_endpoint.get(), endpoint.get()) && sameText(m_scheme.get(), scheme.get(), true)
        && sameProxy(m_proxy.get(), proxy.get());
}

VHTTPConnectionManager::VHTTPConnectionManager()
    : m_entries(VMutableArray::array())
    , m_now(&VHTTPConnectionEntry::now)
{
}

VHTTPConnectionManager::~VHTTPConnectionManager() = default;

VSmartPtr<VHTTPConnectionManager> VHTTPConnectionManager::sharedManager()
{
    return VClassFactory::singleton<VHTTPConnectionManager>();
}

void VHTTPConnectionManager::setTimeSource(NowFunction now)
{
    VMutexLocker locker(m_mutex);
    // Entries already parked keep stamps from the previous clock, so set the source before parking
    // any.
    m_now = now ? now : &VHTTPConnectionEntry::now;
}

VSmartPtr<VHTTPConnectionEntry> VHTTPConnectionManager::takeEntry(const VSmartPtr<VHostEndpoint>& endpoint,
    const VSmartPtr<VString>& scheme, const VSmartPtr<VProxyInfo>& proxy)
{
    VSmartPtr<VMutableArray> stale = VMutableArray::array();
    VSmartPtr<VHTTPConnectionEntry> found;
    {
        VMutexLocker locker(m_mutex);
        double now = m_now();
        int64_t index = 0;
        while (index < m_entries->count()) {
            VHTTPConnectionEntry* entry = vCast<VHTTPConnectionEntry>(m_entries->rawObjectAtIndex(index));
            if (!entry || !entry->matches(endpoint, scheme, proxy)) {
                ++index;
                continue;
            }
            // Takes a reference before the array drops its own, which could otherwise be the last
            // and destroy the entry here.
            VSmartPtr<VHTTPConnectionEntry> taken(entry);
            m_entries->removeObjectAtIndex(index);
            // With now at 100, a last use of 41 gives 59 and is reused, while 40 gives exactly 60
            // and is stale. After a removal the index stays put, since the next entry has moved
            // into its place.
            if (now - taken->lastUse() < kMaxIdleSeconds) {
                found = taken;
                break;
            }
            stale->addObject(taken);
        }
    }
    // Stale connections close here, outside the pool's mutex.
    stale->removeAllObjects();
    return found;
}

void VHTTPConnectionManager::returnEntry(const VSmartPtr<VHTTPConnectionEntry>& entry)
{
    if (!entry)
        return;
    VMutexLocker locker(m_mutex);
    // Stamping and appending under one lock keeps the array in order of return.
    entry->setLastUse(m_now());
    m_entries->addObject(entry);
}

int64_t VHTTPConnectionManager::count()
{
    VMutexLocker locker(m_mutex);
    return m_entries->count();
}

void VHTTPConnectionManager::removeAllEntries()
{
    VSmartPtr<VMutableArray> entries;
    {
        VMutexLocker locker(m_mutex);
        // Only the array is swapped under the lock; the old one is released when the function
        // returns, so the streams close with the mutex free.
        entries = m_entries;
        m_entries = VMutableArray::array();
    }
}

V_REGISTER_CLASS(VHTTPConnectionManager)

/*
 * Resolves host names on a worker thread and hands the answer to observers and to blocked callers.
 * resolveAsync stores the host and starts lookup, which runs resolveBlocking without the lock,
 * stores the result, calls the observers and then wakes resolve. The mutex guards the host,
 * result, thread and flags. Observer targets are retained before the thread starts and released
 * once the lookup ends. Two static helpers give one address directly, from the system's resolver
 * or from a dictionary.
 */
#include "foundation/net/VSocketAddressResolver.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketAddressResolverPosix.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VThreadPosix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

VSmartPtr<VString> trimmed(const VSmartPtr<VString>& host)
{
    return host ? VSmartPtr<VString>(host->stringByTrimmingWhitespace()) : nullptr;
}

}

VSmartPtr<VSocketAddressResolver> VSocketAddressResolver::create()
{
    return newObject<VSocketAddressResolverPosix>();
}

VSocketAddressResolver::~VSocketAddressResolver()
{
    // Still set only when no lookup reached its release, so the retain is balanced once.
    if (m_targetsRetained)
        m_observers.releaseTargets();
}

bool VSocketAddressResolver::isCancelled()
{
    VMutexLocker locker(m_mutex);
    return m_cancelled;
}

void VSocketAddressResolver::resolveAsync(const VSmartPtr<VString>& host)
{
    VMutexLocker locker(m_mutex);
    // A cancelled resolver starts no lookup: one begun after the cancel
    // would still leave its answer for the next resolve to hand out.
    if (m_cancelled)
        return;
    m_host = trimmed(host);
    // With a thread already set, a further call only replaces the host; a lookup that has read its
    // host keeps the old one.
    if (m_thread)
        return;
    m_targetsRetained = true;
    m_observers.retainTargets();
    m_thread = VThread::threadWithMember(this, &VSocketAddressResolver::lookup, "VSocketAddressResolver", true);
    // Once the lock is gone, a resolve on another thread may clear m_thread, so the start works on
    // its own reference.
    VSmartPtr<VThread> thread = m_thread;
    locker.unlock();
    thread->start();
    VThreadPosix* posix = vCast<VThreadPosix>(thread.get());
    if (posix && !posix->isStarted()) {
        // Without a worker the lookup still happens, on this thread, so that
        // waiting callers and observers get their answer.
        lookup();
    }
}

VSmartPtr<VArray> VSocketAddressResolver::resolve(const VSmartPtr<VString>& host)
{
    resolveAsync(host);
    VMutexLocker locker(m_mutex);
    // The flags are tested again after each wake-up. After a cancel the result is whatever has
    // been stored, null if nothing has.
    while (!m_finished && !m_cancelled)
        (void)m_condition.wait(m_mutex, -1.0);
    m_thread = nullptr;
    return m_result;
}

// Wakes the waiters but does not interrupt a lookup under way, which still stores its result and
// skips the observers if it sees the flag.
void VSocketAddressResolver::cancel()
{
    VMutexLocker locker(m_mutex);
    m_cancelled = true;
    m_condition.broadcast();
}

void VSocketAddressResolver::lookup()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VString> host = m_host;
    // The lookup can block for long; holding the mutex would make cancel and isCancelled wait for
    // it.
    locker.unlock();
    VSmartPtr<VArray> result = resolveBlocking(host);
    locker.relock();
    m_result = result;
    if (!m_cancelled && !m_observers.isEmpty()) {
        locker.unlock();
        m_observers.invoke(VSmartPtr<VSocketAddressResolver>(this), host, result);
        locker.relock();
    }
    // Set after the observers have run, so callers woken by this broadcast return after them.
    m_finished = true;
    m_condition.broadcast();
    if (m_targetsRetained) {
        // Cleared under the lock before the release, so the destructor does not release the
        // targets a second time.
        m_targetsRetained = false;
        locker.unlock();
        // An observer's target may go with its last reference here, and with
        // it whatever holds this resolver.
        m_observers.releaseTargets();
    }
}

VSmartPtr<VSocketAddress> VSocketAddressResolver::firstAddressOfHost(const VSmartPtr<VString>& host)
{
    if (!host || !host->length())
        return nullptr;
    // A NUL would cut the name short and look up a different host.
    for (uint64_t i = 0; i < host->length(); ++i) {
        if (!host->characterAtIndex(i))
            return nullptr;
    }
    const char* name = host->UTF8String();
    if (!name)
        return nullptr;
    addrinfo hints {};
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the system from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &answers))
        return nullptr;
    VSmartPtr<VSocketAddress> address;
    // Takes the first IPv4 or IPv6 answer in the order the system prefers and skips other
    // families.
    for (addrinfo* answer = answers; answer && !address; answer = answer->ai_next) {
        if (answer->ai_family == AF_INET6 && answer->ai_addrlen >= sizeof(sockaddr_in6))
            address = VSocketAddress::createIPv6(
                reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(answer->ai_addr)->sin6_addr));
        else if (answer->ai_family == AF_INET && answer->ai_addrlen >= sizeof(sockaddr_in))
            address = VSocketAddress::createIPv4(reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr);
    }
    // The factories have copied the address bytes, so the list can go.
    freeaddrinfo(answers);
    return address;
}

VSmartPtr<VSocketAddress> VSocketAddressResolver::addressFromHostsDictionary(const VSmartPtr<VString>& host,
    const VSmartPtr<VDictionary>& hosts)
{
    if (!host || !hosts)
        return nullptr;
    // The key is the trimmed host, so " example " finds the entry "example".
    VSmartPtr<VArray> addresses = hosts->objectForKeyAs<VArray>(trimmed(host).get());
    if (!addresses || !addresses->count())
        return nullptr;
    VSmartPtr<VString> first = addresses->firstObjectAs<VString>();
    // Only the first entry counts, and it must be a numeric address: a host name there gives null,
    // not another lookup.
    return first ? VSocketAddress::createWithString(first) : nullptr;
}

/*
 * Stores cookies in one array and finds the one that fits a host and path. setCookie uses
 * indexOfCookie to decide between replacing and appending; cookieWithName goes through
 * indexOfCookieForPath, which repeats the same search for shorter and shorter paths. These methods
 * lock m_mutex and call each other while holding it, so the mutex has to stay recursive.
 */
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/text/VString.h"

namespace {

bool sameText(const VString* a, const VString* b)
{
    // Two null texts count as equal, so a cookie without a path is found by a search without one.
    if (!a || !b)
        return a == b;
    return a->isEqual(b);
}

// The domain of a stored cookie covers the host itself and "." with the
// host, and nothing else: not a parent domain, and not another name that
// merely ends in the host's text.
bool domainCovers(const VString* domain, const VString* host)
{
    if (!domain || !host)
        return domain == host;
    if (domain->isEqual(host))
        return true;
    // The length test keeps the dot test in range and rules out longer names: for the host "a.com"
    // the stored ".a.com" fits, "b.a.com" does not.
    return domain->length() == host->length() + 1 && domain->characterAtIndex(0) == '.'
        && domain->substringFromIndex(1)->isEqual(host);
}

}

VHTTPCookieManager::VHTTPCookieManager()
    : m_cookies(VMutableArray::array())
{
}

VHTTPCookieManager::~VHTTPCookieManager() = default;

VSmartPtr<VHTTPCookieManager> VHTTPCookieManager::sharedManager()
{
    return VClassFactory::singleton<VHTTPCookieManager>();
}

int64_t VHTTPCookieManager::indexOfCookie(const VSmartPtr<VString>& host, const VSmartPtr<VString>& path,
    bool secure)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_cookies->count(); ++i) {
        VHTTPCookie* cookie = vCast<VHTTPCookie>(m_cookies->rawObjectAtIndex(i));
        // A Secure cookie is passed over on a plain connection and the search goes on, so a later
        // cookie can still be found.
        if (!cookie || (cookie->isSecure() && !secure))
            continue;
        if (domainCovers(cookie->domain().get(), host.get()) && sameText(cookie->path().get(), path.get()))
            return i;
    }
    return -1;
}

int64_t VHTTPCookieManager::indexOfCookieForPath(const VSmartPtr<VString>& host, const VSmartPtr<VString>& path,
    bool secure)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VString> current = path;
    // Each step shortens the path, so the walk ends.
    while (true) {
        // For "/a/b" the tries are "/a/b", "/a" and "/", so the longest stored path wins.
        int64_t index = indexOfCookie(host, current, secure);
        if (index >= 0)
            return index;
        if (!current || current->length() == 0 || current->compareCString("/") == 0)
            return -1;
        VSmartPtr<VString> parent = current->stringByDeletingLastPathComponent();
        if (!parent || parent->length() >= current->length())
            return -1;
        current = parent;
    }
}

void VHTTPCookieManager::setCookie(const VSmartPtr<VHTTPCookie>& cookie)
{
    if (!cookie)
        return;
    VMutexLocker locker(m_mutex);
    // The secure argument is left at true, so Secure cookies are candidates for replacement too.
    // The lock spans search and change; without it the index could be stale by the time it is
    // used.
    int64_t index = indexOfCookie(cookie->domain(), cookie->path());
    if (index >= 0)
        m_cookies->replaceObjectAtIndex(index, cookie.get());
    else
        m_cookies->addObject(cookie);
}

VSmartPtr<VHTTPCookie> VHTTPCookieManager::cookieWithName(const VSmartPtr<VString>& host,
    const VSmartPtr<VString>& path, bool secure)
{
    VMutexLocker locker(m_mutex);
    int64_t index = indexOfCookieForPath(host, path, secure);
    if (index < 0)
        return nullptr;
    return VSmartPtr<VHTTPCookie>(vCast<VHTTPCookie>(m_cookies->rawObjectAtIndex(index)));
}

VSmartPtr<VMutableArray> VHTTPCookieManager::cookies()
{
    VMutexLocker locker(m_mutex);
    return m_cookies;
}

V_REGISTER_CLASS(VHTTPCookieManager)

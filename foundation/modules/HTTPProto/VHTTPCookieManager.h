#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VHTTPCookie;
class VString;

// The cookies that HTTP responses set, kept in memory in the order they were
// first stored, at most one per domain and path: a newer cookie for the same
// pair takes the older one's place. A request to a host and path gets the
// cookie stored for exactly that host (or "." and the host) and the longest
// stored prefix of its path, one cookie at most; a cookie marked Secure goes
// only over a secure connection.
//
// There is one shared manager per process (the class-registry singleton);
// a caller may keep one of its own. Every operation holds the manager's
// recursive mutex; cookies hands out the live array, which other threads may
// change meanwhile.
class VHTTPCookieManager : public VObject {
    V_OBJECT(VHTTPCookieManager, VObject)
public:
    VHTTPCookieManager();
    ~VHTTPCookieManager() override;

    static VSmartPtr<VHTTPCookieManager> sharedManager();

    void setCookie(const VSmartPtr<VHTTPCookie>& cookie);
    // The cookie for a request to the host and path, or null; secure says
    // whether the request goes over a secure connection.
    VSmartPtr<VHTTPCookie> cookieWithName(const VSmartPtr<VString>& host, const VSmartPtr<VString>& path,
        bool secure = true);
    VSmartPtr<VMutableArray> cookies();

    // The index of the first stored cookie of that domain and path, or -1.
    int64_t indexOfCookie(const VSmartPtr<VString>& host, const VSmartPtr<VString>& path, bool secure = true);
    // The same for the path and then each of its parents up to "/".
    int64_t indexOfCookieForPath(const VSmartPtr<VString>& host, const VSmartPtr<VString>& path,
        bool secure = true);

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableArray> m_cookies;
};

#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}

// A "Set-Cookie" value and an expiry date from any bytes: parsing never
// fails other than by refusing, a parsed cookie formats itself both ways and
// is found again by the manager for its own domain and path, and a parsed
// date lies within the years the parser allows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<VString> text = VString::stringWithBytes(data, size, kVStringEncodingUTF8);
    if (!text)
        return 0;
    VSmartPtr<VDate> date = VHTTPCookie::parseExpiryDate(text);
    if (date) {
        double seconds = date->timeIntervalSince1970();
        check(seconds >= -86400.0 * 2 && seconds < 4136400000.0);
    }
    VSmartPtr<VHTTPCookie> cookie = VHTTPCookie::cookieWithSetCookie(text, VSTR("h.test"), VSTR("/a/b"));
    if (!cookie)
        return 0;
    check(cookie->values()->count() > 0);
    check(cookie->domain() != nullptr && cookie->path() != nullptr);
    check(cookie->cookieHeaderValue() != nullptr);
    check(cookie->setCookieString() != nullptr);
    check(cookie->description() != nullptr);
    (void)VHTTPCookie::domainMatchesHost(cookie->domain(), VSTR("www.h.test"));
    VSmartPtr<VHTTPCookieManager> manager = newObject<VHTTPCookieManager>();
    manager->setCookie(cookie);
    check(manager->indexOfCookie(cookie->domain(), cookie->path()) == 0);
    (void)manager->cookieWithName(VSTR("h.test"), cookie->path(), false);
    return 0;
}

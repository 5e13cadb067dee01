#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"

#include <cstdint>

// One cookie as the HTTP client receives it in a "Set-Cookie" field and sends
// it back in a "Cookie" field: one or more name/value pairs with the
// attributes that follow them. A cookie also writes itself as a "Set-Cookie"
// value, for a server. Matching cookies to requests and keeping them are the
// cookie manager's part.
//
// Cookie values are secrets: the description names the pairs but never
// shows their values. A cookie takes no lock: one thread parses or builds it
// and then hands it on. Log lines go to the module "VHTTPCookie".
class VHTTPCookie : public VObject {
    V_OBJECT(VHTTPCookie, VObject)
public:
    VHTTPCookie();
    ~VHTTPCookie() override;

    static VSmartPtr<VHTTPCookie> cookie();
    // Parsed from one "Set-Cookie" value; the defaults stand in for a missing
    // Domain ("." and the default unless it begins with one) and Path. Null
    // when the value is refused.
    static VSmartPtr<VHTTPCookie> cookieWithSetCookie(const VSmartPtr<VString>& value,
        const VSmartPtr<VString>& defaultDomain, const VSmartPtr<VString>& defaultPath);

    // The instant of an expiry date of the form "Wdy, DD-Mon-YYYY HH:MM:SS
    // GMT", or null.
    static VSmartPtr<VDate> parseExpiryDate(const VSmartPtr<VString>& text);
    // Whether a request host may set or receive a cookie of the domain: the
    // host itself, or the host ending in "." and the domain (a leading "." of
    // the domain is not counted), never for a numeric address beyond itself.
    // Letter case does not count.
    static bool domainMatchesHost(const VSmartPtr<VString>& domain, const VSmartPtr<VString>& host);

    void setValue(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value);
    VSmartPtr<VMutableDictionary> values() const { return m_values; }
    void setDomain(const VSmartPtr<VString>& domain) { m_domain = domain; }
    VSmartPtr<VString> domain() const { return m_domain; }
    void setPath(const VSmartPtr<VString>& path) { m_path = path; }
    VSmartPtr<VString> path() const { return m_path; }
    void setMaxAge(int32_t seconds) { m_maxAge = seconds; }
    int32_t maxAge() const { return m_maxAge; }
    void setExpires(const VSmartPtr<VDate>& date) { m_expires = date; }
    VSmartPtr<VDate> expires() const { return m_expires; }
    void setHttpOnly(bool httpOnly) { m_httpOnly = httpOnly; }
    bool isHttpOnly() const { return m_httpOnly; }
    void setSecure(bool secure) { m_secure = secure; }
    bool isSecure() const { return m_secure; }

    // The pairs as a "Cookie" field's value.
    VSmartPtr<VString> cookieHeaderValue() const;
    // The cookie as a "Set-Cookie" value.
    VSmartPtr<VString> setCookieString() const;

    VResult parseSetCookie(const VSmartPtr<VString>& value, const VSmartPtr<VString>& defaultDomain,
        const VSmartPtr<VString>& defaultPath);

    VSmartPtr<VString> description() const override;

private:
    VResult splitNameValue(const VSmartPtr<VString>& piece, VSmartPtr<VString>* name, VSmartPtr<VString>* value);

    VSmartPtr<VMutableDictionary> m_values;
    VSmartPtr<VString> m_domain;
    VSmartPtr<VString> m_path;
    int32_t m_maxAge = -1;
    VSmartPtr<VDate> m_expires;
    bool m_httpOnly = false;
    bool m_secure = false;
};

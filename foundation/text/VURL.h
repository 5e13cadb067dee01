#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

class VDictionary;
class VMutableDictionary;

// A parsed URL: scheme, user, password, host, port, path, query and fragment.
// The HTTP client builds its request lines and connections from it, socket
// endpoints are written as "ip" and "unix" URLs, and the hub connection, the
// updater and the tasks parse the URLs they are given with it.
//
// The path is handed out decoded; composing writes it in its escaped form,
// so an escaped line break or blank stays escaped in a request line. A path
// that decodes to a carriage return or a line feed is refused outright, and
// a port outside 0 to 65535 fails the parse. The description masks the
// password, so a URL may be logged.
//
// A VURL never changes after it is made and may be shared between threads.
class VURL : public VObject {
    V_OBJECT(VURL, VObject)
public:
    // Null for a null text and for one that does not parse.
    static VSmartPtr<VURL> URLWithString(const VSmartPtr<VString>& text);
    // Stores the given parts, each of which may be null; the path is taken
    // as decoded text. Null when the path holds a line break or the port is
    // outside 0 to 65535.
    static VSmartPtr<VURL> URLWithComponents(const VSmartPtr<VString>& scheme, const VSmartPtr<VString>& host,
        const VSmartPtr<VNumber>& port, const VSmartPtr<VString>& path, const VSmartPtr<VString>& query,
        const VSmartPtr<VString>& user, const VSmartPtr<VString>& password);

    // The port of "http", "ws" (80), "https", "wss" (443), "vnc" (5900),
    // "ssh" (22) and "rdp" (3389), compared case-sensitively; null otherwise.
    static VSmartPtr<VNumber> defaultPortForScheme(const VSmartPtr<VString>& scheme);

    VSmartPtr<VString> scheme() const { return m_scheme; }
    VSmartPtr<VString> host() const { return m_host; }
    VSmartPtr<VNumber> port() const { return m_port; }
    VSmartPtr<VString> query() const { return m_query; }
    VSmartPtr<VString> path() const { return m_path; }
    VSmartPtr<VString> user() const { return m_user; }
    VSmartPtr<VString> password() const { return m_password; }
    VSmartPtr<VString> fragment() const { return m_fragment; }

    // The whole text, and the request target of an HTTP request line (no
    // scheme and authority; "/" for an empty path).
    VSmartPtr<VMutableString> absoluteString() const;
    VSmartPtr<VMutableString> requestString() const;
    VSmartPtr<VMutableString> composeString(bool withAuthority) const;

    // The pairs of the query and then those of the fragment (a fragment
    // value replaces a query value of the same key); null when the URL has
    // neither.
    VSmartPtr<VMutableDictionary> queryParameters() const;
    // "k=v" pieces joined by "&", with "+" read as a blank and escapes
    // removed; pieces without "=" and pairs that do not decode are skipped.
    static VSmartPtr<VMutableDictionary> parseQueryString(const VSmartPtr<VString>& text);
    // Keys in the dictionary's order, escaped; "=" and the escaped value only
    // for a string value whose escaped form is not empty.
    static VSmartPtr<VMutableString> queryStringWithParameters(const VSmartPtr<VDictionary>& parameters);

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;

    VURL() = default;
    ~VURL() override = default;

private:
    VSmartPtr<VMutableString> compose(bool withAuthority, bool maskPassword) const;

    VSmartPtr<VString> m_scheme;
    VSmartPtr<VString> m_host;
    VSmartPtr<VNumber> m_port;
    VSmartPtr<VString> m_query;
    VSmartPtr<VString> m_path;
    VSmartPtr<VString> m_user;
    VSmartPtr<VString> m_password;
    VSmartPtr<VString> m_fragment;
    // The path as it is written into composed texts.
    VSmartPtr<VString> m_escapedPath;
};

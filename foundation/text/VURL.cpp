/*
 * Splits a URL text into its parts, and joins parts back into text. Parsing cuts pieces off in a
 * fixed order: scheme, fragment, query, path, credentials, and last host and port, each step
 * working on what the earlier ones left. The path is kept twice, decoded for readers and escaped
 * for composing. A single compose routine produces the full text, the request target and the
 * masked description, and equality and copying build on the full text. Query strings are parsed
 * into dictionaries and built from them by separate static helpers.
 */
#include "foundation/text/VURL.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

namespace {

// All bits set, a value no index into a string can reach, so it can share the return type with
// real positions.
constexpr uint64_t kNone = ~uint64_t(0);
constexpr int64_t kHighestPort = 65535;

uint64_t firstIndexOf(const VString* text, VUnichar character, uint64_t from = 0)
{
    for (uint64_t i = from; i < text->length(); ++i) {
        if (text->characterAtIndex(i) == character)
            return i;
    }
    return kNone;
}

uint64_t lastIndexOf(const VString* text, VUnichar character)
{
    // Counts one above the index, because an unsigned index going down would wrap at 0 instead of
    // ending the loop.
    for (uint64_t i = text->length(); i > 0; --i) {
        if (text->characterAtIndex(i - 1) == character)
            return i - 1;
    }
    return kNone;
}

// The range is half-open, and to must not be less than from, or the unsigned difference wraps.
VSmartPtr<VString> substring(const VString* text, uint64_t from, uint64_t to)
{
    return text->substringWithRange(from, to - from);
}

bool holdsLineBreak(const VString* text)
{
    for (uint64_t i = 0; i < text->length(); ++i) {
        VUnichar c = text->characterAtIndex(i);
        if (c == '\r' || c == '\n')
            return true;
    }
    return false;
}

// Bytes that may stand literally in a path. "?", "#" and "%" are absent on purpose of meaning:
// unescaped, they would read as the start of a query, a fragment or an escape. Bytes from 0x80 up
// fail as well, so non-ASCII text is escaped byte by byte.
bool isPathByte(uint8_t c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
        return true;
    default:
        return false;
    }
}

// The path as a request target may carry it: every byte of its UTF-8 form
// that a path may not hold literally is escaped. A text that is already
// escaped keeps its escapes (keepEscapes); decoded text gets its "%" escaped
// too. Null when the text has no UTF-8 form.
VSmartPtr<VString> escapedPath(const VString* text, bool keepEscapes)
{
    VSmartPtr<VData> bytes = text->dataUsingEncoding(kVStringEncodingUTF8);
    if (!bytes)
        return nullptr;
    static const char hexDigits[] = "0123456789ABCDEF";
    VSmartPtr<VMutableString> escaped = VMutableString::string();
    const uint8_t* p = static_cast<const uint8_t*>(bytes->bytes());
    for (uint64_t i = 0; i < uint64_t(bytes->length()); ++i) {
        uint8_t c = p[i];
        if (isPathByte(c) || (keepEscapes && c == '%')) {
            escaped->appendCharacter(VUnichar(c));
        } else {
            // The byte is unsigned, so both halves index the 16 digits. A blank, 0x20, becomes
            // "%20"; a literal "%", 0x25, becomes "%25" unless escapes are kept.
            escaped->appendCharacter('%');
            escaped->appendCharacter(VUnichar(hexDigits[c >> 4]));
            escaped->appendCharacter(VUnichar(hexDigits[c & 15]));
        }
    }
    return escaped;
}

// The flag tells the caller whether the text was a port; the number is null when it was not.
// "8080" gives 8080, while "70000" parses as a number but exceeds 65535 and is refused.
VSmartPtr<VNumber> portFromText(const VString* text, bool* valid)
{
    int64_t value = 0;
    *valid = text->getLongValue(&value, 10) >= 0 && value >= 0 && value <= kHighestPort;
    return *valid ? VNumber::numberWithLongLong(value) : nullptr;
}

bool isValidPort(const VNumber* port)
{
    // A port is optional, so its absence passes.
    if (!port)
        return true;
    if (!port->isInteger())
        return false;
    int64_t value = port->longLongValue();
    return value >= 0 && value <= kHighestPort;
}

// Null equals nothing, so a URL without a scheme finds no default port. The length has to match
// too, not just the comparison.
bool stringsEqual(const VString* a, const char* b)
{
    return a && a->compareCString(b) == 0 && a->length() == uint64_t(__builtin_strlen(b));
}

}

VSmartPtr<VURL> VURL::URLWithString(const VSmartPtr<VString>& text)
{
    if (!text)
        return nullptr;
    uint64_t colon = firstIndexOf(text.get(), ':');
    if (colon == kNone)
        return nullptr;
    VSmartPtr<VURL> url = newObject<VURL>();
    url->m_scheme = substring(text.get(), 0, colon);
    VSmartPtr<VString> rest = text->substringFromIndex(colon + 1);

    // The fragment comes off before the query is looked for, so a "?" behind the "#" stays in the
    // fragment: "//h/p#a?b" has the fragment "a?b" and no query.
    uint64_t hash = lastIndexOf(rest.get(), '#');
    if (hash != kNone) {
        url->m_fragment = rest->substringFromIndex(hash + 1);
        rest = rest->substringToIndex(hash);
    }
    uint64_t question = lastIndexOf(rest.get(), '?');
    if (question != kNone) {
        url->m_query = rest->substringFromIndex(question + 1);
        rest = rest->substringToIndex(question);
    }
    // Only the form with "//" after the scheme is handled; a text such as "mailto:a" is logged and
    // answered with null. The length test comes first so that both characters exist when they are
    // read.
    if (rest->length() < 2 || rest->characterAtIndex(0) != '/' || rest->characterAtIndex(1) != '/') {
        logMessage("VURL", nullptr, 3, "notimpl");
        return nullptr;
    }
    rest = rest->substringFromIndex(2);

    VSmartPtr<VString> authority;
    uint64_t slash = firstIndexOf(rest.get(), '/');
    if (slash == kNone) {
        authority = rest;
        url->m_path = VString::string();
        url->m_escapedPath = url->m_path;
    } else {
        authority = rest->substringToIndex(slash);
        VSmartPtr<VString> rawPath = rest->substringFromIndex(slash);
        // Decoding serves the path readers and the line break check, but the escaped form is built
        // from the raw text. Escaping the decoded text again could not tell "%2F" from a real
        // slash.
        VSmartPtr<VString> decoded = rawPath->stringByRemovingPercentEscapes();
        if (decoded) {
            // An escaped line break would end the request line of whoever
            // writes this path into one.
            if (holdsLineBreak(decoded.get()))
                return nullptr;
            url->m_path = decoded;
            url->m_escapedPath = escapedPath(rawPath.get(), true);
        }
        // Reached when the path did not decode or could not be escaped. The URL is kept, with both
        // forms empty, so that they never disagree.
        if (!url->m_escapedPath) {
            url->m_path = VString::string();
            url->m_escapedPath = url->m_path;
        }
    }

    // Credentials must come off before the port is looked for: in "u:p@h" the only colon belongs
    // to them and would otherwise start a port. The first colon divides them, so "u:p:q@h" has the
    // password "p:q".
    uint64_t at = firstIndexOf(authority.get(), '@');
    if (at != kNone) {
        VSmartPtr<VString> userPart = authority->substringToIndex(at);
        authority = authority->substringFromIndex(at + 1);
        uint64_t separator = firstIndexOf(userPart.get(), ':');
        if (separator == kNone) {
            url->m_user = userPart;
        } else {
            url->m_user = userPart->substringToIndex(separator);
            url->m_password = userPart->substringFromIndex(separator + 1);
        }
    }

    VSmartPtr<VString> portText;
    // An address in brackets holds colons of its own, so the port is looked for only behind the
    // "]". In "[::1]:8080" the bracket closes at index 4, the host is "[::1]" with its brackets,
    // and the port text starts at index 6.
    if (authority->length() > 2 && authority->characterAtIndex(0) == '[') {
        uint64_t close = firstIndexOf(authority.get(), ']');
        if (close == kNone)
            return nullptr;
        url->m_host = authority->substringToIndex(close + 1);
        if (close + 1 < authority->length() && authority->characterAtIndex(close + 1) == ':')
            portText = authority->substringFromIndex(close + 2);
    } else {
        uint64_t separator = lastIndexOf(authority.get(), ':');
        if (separator == kNone) {
            url->m_host = authority;
        } else {
            url->m_host = authority->substringToIndex(separator);
            portText = authority->substringFromIndex(separator + 1);
        }
    }
    // A port that is written but not valid fails the whole parse; a port left out takes the
    // default of the scheme, or stays null for a scheme without one.
    if (portText) {
        bool valid = false;
        url->m_port = portFromText(portText.get(), &valid);
        if (!valid)
            return nullptr;
    } else {
        url->m_port = defaultPortForScheme(url->m_scheme);
    }
    return url;
}

// The port and path are checked before anything is handed out. A missing port stays null here,
// whereas parsing fills in the default, and the path is stored as given, so a leading "/" is up to
// the caller.
VSmartPtr<VURL> VURL::URLWithComponents(const VSmartPtr<VString>& scheme, const VSmartPtr<VString>& host,
    const VSmartPtr<VNumber>& port, const VSmartPtr<VString>& path, const VSmartPtr<VString>& query,
    const VSmartPtr<VString>& user, const VSmartPtr<VString>& password)
{
    if (!isValidPort(port.get()))
        return nullptr;
    VSmartPtr<VURL> url = newObject<VURL>();
    if (path) {
        if (holdsLineBreak(path.get()))
            return nullptr;
        // The path counts as decoded text, so a "%" in it is an ordinary character: "/a%20" is
        // composed as "/a%2520".
        url->m_escapedPath = escapedPath(path.get(), false);
        if (!url->m_escapedPath)
            return nullptr;
    }
    url->m_scheme = scheme;
    url->m_host = host;
    url->m_port = port;
    url->m_path = path;
    url->m_query = query;
    url->m_user = user;
    url->m_password = password;
    return url;
}

// Used in both directions: parsing fills in this port, and composing leaves out a port equal to
// it. A new entry therefore also changes the composed text of URLs with that scheme.
VSmartPtr<VNumber> VURL::defaultPortForScheme(const VSmartPtr<VString>& scheme)
{
    static const struct {
        const char* scheme;
        int32_t port;
    } defaults[] = {
        { "http", 80 }, { "ws", 80 }, { "https", 443 }, { "wss", 443 }, { "vnc", 5900 }, { "ssh", 22 },
        { "rdp", 3389 },
    };
    for (const auto& entry : defaults) {
        if (stringsEqual(scheme.get(), entry.scheme))
            return VNumber::numberWithInt(entry.port);
    }
    return nullptr;
}

VSmartPtr<VMutableString> VURL::compose(bool withAuthority, bool maskPassword) const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    if (withAuthority) {
        if (m_scheme)
            text->appendString(m_scheme);
        text->appendUTF8CString("://");
        if (m_user) {
            text->appendString(m_user);
            // A password is written only along with a user. The mask has the same four characters
            // for any password, so it does not give away the length.
            if (m_password) {
                text->appendCharacter(':');
                if (maskPassword)
                    text->appendUTF8CString("****");
                else
                    text->appendString(m_password);
            }
            text->appendCharacter('@');
        }
        if (m_host)
            text->appendString(m_host);
        // The port appears only where it adds something: 443 is left out for "https" but written
        // for "http", and a scheme without a default always shows its port.
        if (m_port) {
            VSmartPtr<VNumber> defaultPort = defaultPortForScheme(m_scheme);
            if (!defaultPort || defaultPort->intValue() != m_port->intValue()) {
                text->appendCharacter(':');
                text->appendInt(m_port->intValue());
            }
        }
    }
    if (m_escapedPath && m_escapedPath->length())
        text->appendString(m_escapedPath);
    else if (!withAuthority)
        text->appendCharacter('/');
    if (m_query && m_query->length()) {
        text->appendCharacter('?');
        text->appendString(m_query);
    }
    if (m_fragment && m_fragment->length()) {
        text->appendCharacter('#');
        text->appendString(m_fragment);
    }
    return text;
}

VSmartPtr<VMutableString> VURL::composeString(bool withAuthority) const
{
    return compose(withAuthority, false);
}

// The password is in clear here, which copy and isEqual depend on; description is the form that
// masks it.
VSmartPtr<VMutableString> VURL::absoluteString() const
{
    return compose(true, false);
}

VSmartPtr<VMutableString> VURL::requestString() const
{
    return compose(false, false);
}

VSmartPtr<VMutableDictionary> VURL::queryParameters() const
{
    if (!m_query && !m_fragment)
        return nullptr;
    if (!m_fragment)
        return parseQueryString(m_query);
    if (!m_query)
        return parseQueryString(m_fragment);
    // parseQueryString answers a dictionary even for empty text, so the merge needs no null
    // checks. The fragment is added second, which lets its values win.
    VSmartPtr<VMutableDictionary> parameters = parseQueryString(m_query);
    VSmartPtr<VMutableDictionary> fragmentParameters = parseQueryString(m_fragment);
    parameters->addEntriesFromDictionary(fragmentParameters.get());
    return parameters;
}

VSmartPtr<VMutableDictionary> VURL::parseQueryString(const VSmartPtr<VString>& text)
{
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    if (!text || !text->length())
        return parameters;
    VSmartPtr<VMutableArray> pieces = text->componentsSeparatedByString(VSTR("&"));
    for (int64_t i = 0; pieces && i < pieces->count(); ++i) {
        const VString* piece = vCast<VString>(pieces->rawObjectAtIndex(i));
        // The first "=" divides the pair, so "a=b=c" gives the key "a" and the value "b=c".
        uint64_t equals = piece ? firstIndexOf(piece, '=') : kNone;
        if (equals == kNone)
            continue;
        // "+" must turn into a blank before the escapes are removed. "a%2Bb+c" then gives "a+b c";
        // in the other order the escaped plus would be lost as a blank too.
        VSmartPtr<VString> key = piece->substringToIndex(equals)
                                     ->stringByReplacingOccurrencesOfString(VSTR("+"), VSTR(" "))
                                     ->stringByRemovingPercentEscapes();
        VSmartPtr<VString> value = piece->substringFromIndex(equals + 1)
                                       ->stringByReplacingOccurrencesOfString(VSTR("+"), VSTR(" "))
                                       ->stringByRemovingPercentEscapes();
        if (!key || !value)
            continue;
        // A key that occurs again replaces the earlier value: "a=1&a=2" leaves "2".
        parameters->setObjectForKey(value.get(), key.get());
    }
    return parameters;
}

VSmartPtr<VMutableString> VURL::queryStringWithParameters(const VSmartPtr<VDictionary>& parameters)
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    if (!parameters)
        return text;
    VSmartPtr<VArray> keys = parameters->allKeys();
    for (int64_t i = 0; keys && i < keys->count(); ++i) {
        VObject* keyObject = keys->rawObjectAtIndex(i);
        const VString* key = vCast<VString>(keyObject);
        if (!key)
            continue;
        VSmartPtr<VString> escapedKey = key->stringByAddingPercentEscapes();
        if (!escapedKey)
            continue;
        // Goes by the text written so far, not by the index, so skipped keys leave no stray "&"
        // behind.
        if (text->length())
            text->appendCharacter('&');
        text->appendString(escapedKey);
        const VString* value = vCast<VString>(parameters->objectForKey(keyObject).get());
        // The key is already written at this point, so a value that is missing or not a string
        // leaves the bare key. parseQueryString skips such a piece when reading it back.
        if (!value)
            continue;
        VSmartPtr<VString> escapedValue = value->stringByAddingPercentEscapes();
        if (escapedValue && escapedValue->length()) {
            text->appendCharacter('=');
            text->appendString(escapedValue);
        }
    }
    return text;
}

bool VURL::isEqual(const VObject* other) const
{
    const VURL* url = vCast<VURL>(other);
    if (!url)
        return false;
    if (url == this)
        return true;
    return absoluteString()->isEqual(url->absoluteString().get());
}

uint64_t VURL::hash() const
{
    uint64_t value = 0;
    const VObject* fields[] = { m_scheme.get(), m_host.get(), m_query.get(), m_fragment.get(), m_path.get(),
        m_port.get(), m_user.get(), m_password.get() };
    // Null parts add nothing, and XOR makes the order of the list irrelevant.
    for (const VObject* field : fields) {
        if (field)
            value ^= field->hash();
    }
    return value;
}

VSmartPtr<VString> VURL::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendUTF8CString("<url: ");
    text->appendString(compose(true, true));
    text->appendCharacter('>');
    return text;
}

// The copy is made by parsing the full text again, so it is null if that text does not parse. A
// default port left out of the text is filled in again by the parser.
VSmartPtr<VObject> VURL::copy() const
{
    return URLWithString(absoluteString());
}

VSmartPtr<VObject> VURL::mutableCopy() const
{
    // A URL has no mutable form, so callers must expect null.
    return nullptr;
}

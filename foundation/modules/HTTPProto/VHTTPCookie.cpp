/*
 * Parses, matches and writes HTTP cookies. cookieWithSetCookie creates a cookie and hands the text
 * to parseSetCookie, which cuts it at semicolons, reads the pairs from the first piece and the
 * flags and attributes from the rest, then fills in the defaults. The pairs stay unescaped in
 * m_values; cookieHeaderValue and setCookieString escape them again on the way out.
 * parseExpiryDate and domainMatchesHost are static and touch no cookie, so they can be used on
 * their own.
 */
#include "foundation/modules/HTTPProto/VHTTPCookie.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VEnumerator.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"

namespace {

constexpr const char* kModule = "VHTTPCookie";

// The order matters: parseExpiryDate takes index plus one as the month number, and setCookieString
// turns the number back into an index.
const char* const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
    "Dec" };
const char* const kWeekdays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };

// The index has to be below the array's count; the callers check the count or loop up to it first.
VSmartPtr<VString> pieceAt(const VSmartPtr<VMutableArray>& pieces, int64_t index)
{
    return VSmartPtr<VString>(vCast<VString>(pieces->rawObjectAtIndex(index)));
}

bool equalsIgnoringCase(const VString* text, const char* word)
{
    VSmartPtr<VString> other = VString::stringWithCString(word);
    // Both tests must hold, so "Secure" equals "secure" but "secured" does not.
    return text->length() == other->length() && text->compareWithOptions(other, kVStringCompareCaseInsensitive) == 0;
}

// A host written as a numeric address: digits and dots only, or any colon.
bool isNumericHost(const VString* host)
{
    // An empty host would leave this true; domainMatchesHost turns empty hosts away before it
    // asks.
    bool digitsAndDots = true;
    for (uint64_t i = 0; i < host->length(); ++i) {
        VUnichar c = host->characterAtIndex(i);
        if (c == ':')
            return true;
        if (!(c == '.' || (c >= '0' && c <= '9')))
            digitsAndDots = false;
    }
    return digitsAndDots;
}

// Gives null for an object that is not a string. The writers rely on that for values: a null value
// leaves out the "=" and writes the bare name.
VSmartPtr<VString> escaped(const VObject* object)
{
    const VString* text = vCast<VString>(object);
    return text ? text->stringByAddingPercentEscapes(kVStringEncodingUTF8) : nullptr;
}

}

VHTTPCookie::VHTTPCookie()
    : m_values(VMutableDictionary::dictionary())
{
}

VHTTPCookie::~VHTTPCookie() = default;

VSmartPtr<VHTTPCookie> VHTTPCookie::cookie()
{
    return newObject<VHTTPCookie>();
}

VSmartPtr<VHTTPCookie> VHTTPCookie::cookieWithSetCookie(const VSmartPtr<VString>& value,
    const VSmartPtr<VString>& defaultDomain, const VSmartPtr<VString>& defaultPath)
{
    // Parsing fills the cookie as it goes, so a refused text may leave some pairs in it. That
    // half-filled cookie is dropped here and the caller gets null.
    VSmartPtr<VHTTPCookie> cookie = VHTTPCookie::cookie();
    // The parser has printed the failure where it found it.
    if (cookie->parseSetCookie(value, defaultDomain, defaultPath) < 0)
        return nullptr;
    return cookie;
}

// Name and value are stored as plain text. Percent escapes belong to the written form, so text
// passed in already escaped would be escaped a second time on output.
void VHTTPCookie::setValue(const VSmartPtr<VString>& name, const VSmartPtr<VString>& value)
{
    m_values->setObjectForKey(value, name);
}

VResult VHTTPCookie::splitNameValue(const VSmartPtr<VString>& piece, VSmartPtr<VString>* name,
    VSmartPtr<VString>* value)
{
    // The first "=" divides the piece, so "a=b=c" gives "a" and "b=c". A missing "=", an empty
    // name or an empty value is a failure: in "a=" the location is 1, and 1 + 1 reaches the length
    // of 2. The output pointers are left untouched then.
    VRange equals = piece->rangeOfString(VSTR("="));
    if (equals.location == VNotFound || equals.location == 0 || equals.location + 1 >= piece->length())
        return kVResultFail;
    *name = piece->substringToIndex(equals.location);
    *value = piece->substringFromIndex(equals.location + 1);
    return kVResultOK;
}

// Meant for a new cookie: earlier pairs, flags and attributes are not cleared first. A bad pair
// fails the whole call, while a bad attribute is skipped.
VResult VHTTPCookie::parseSetCookie(const VSmartPtr<VString>& value, const VSmartPtr<VString>& defaultDomain,
    const VSmartPtr<VString>& defaultPath)
{
    if (!value)
        return kVResultFail;
    VSmartPtr<VMutableArray> pieces = value->componentsSeparatedByString(VSTR(";"));
    if (!pieces || pieces->count() == 0)
        return kVResultFail;

    bool domainGiven = false;
    bool pathGiven = false;
    // One field may carry several pairs: "a=1,b=2; Path=/" gives two. A comma inside a value
    // therefore has to arrive as an escape; in "a=1,2" the second part has no "=" and the cookie
    // is refused.
    VSmartPtr<VMutableArray> pairs = pieceAt(pieces, 0)->componentsSeparatedByString(VSTR(","));
    if (!pairs || pairs->count() == 0)
        V_RETURN_IF_FAILED(kVResultFail);
    for (int64_t i = 0; i < pairs->count(); ++i) {
        VSmartPtr<VString> name;
        VSmartPtr<VString> text;
        V_RETURN_IF_FAILED(splitNameValue(pieceAt(pairs, i), &name, &text));
        // Unescaping comes after both splits, so "%2C" or "%3D" inside a value becomes a comma or
        // an equals sign without being taken for a separator.
        VSmartPtr<VString> plainName = name->stringByRemovingPercentEscapes(kVStringEncodingUTF8);
        VSmartPtr<VString> plainValue = text->stringByRemovingPercentEscapes(kVStringEncodingUTF8);
        // An escape that spells no text makes the pair unreadable, and with
        // it the cookie.
        if (!plainName || !plainValue || !plainName->length())
            V_RETURN_IF_FAILED(kVResultFail);
        // A name that occurs twice keeps its last value.
        m_values->setObjectForKey(plainValue, plainName);
    }

    // Starts at 1 because piece 0 held the pairs.
    for (int64_t i = 1; i < pieces->count(); ++i) {
        VSmartPtr<VString> piece = pieceAt(pieces, i);
        // Servers write the flags in any case and after a space, as the
        // attributes are written.
        VSmartPtr<VString> flag = piece->stringByTrimmingWhitespace();
        // The flags are tested before the split, since they have no "=" and splitNameValue would
        // refuse them.
        if (equalsIgnoringCase(flag.get(), "secure")) {
            m_secure = true;
            continue;
        }
        if (equalsIgnoringCase(flag.get(), "httponly")) {
            m_httpOnly = true;
            continue;
        }
        VSmartPtr<VString> name;
        VSmartPtr<VString> text;
        // Not fatal: an empty piece after a closing semicolon, an unknown bare word or "Path="
        // without a value ends up here. In the last case pathGiven stays false, so the default
        // path still applies.
        if (splitNameValue(piece, &name, &text) < 0) {
            logMessage(kModule, this, 3, "ignoring cookie %N", static_cast<MObject*>(piece.get()));
            continue;
        }
        // The split leaves the space after the semicolon in the name, so " Path" must be trimmed
        // and lowercased before it can equal "path".
        VSmartPtr<VString> attribute = name->stringByTrimmingWhitespace()->lowercaseString();
        VSmartPtr<VString> attributeValue = text->stringByTrimmingWhitespace()->copyAsString();
        if (attribute->compareCString("path") == 0) {
            m_path = attributeValue;
            pathGiven = true;
        } else if (attribute->compareCString("expires") == 0) {
            // The date contains a comma of its own, which is harmless here because commas divide
            // only piece 0. An unreadable date stores null, the same as no expiry.
            m_expires = parseExpiryDate(attributeValue);
        } else if (attribute->compareCString("domain") == 0) {
            // The quotes that a cookie's own text puts around its domain are
            // not part of it.
            if (attributeValue->length() >= 2 && attributeValue->characterAtIndex(0) == '"'
                && attributeValue->characterAtIndex(attributeValue->length() - 1) == '"')
                attributeValue = attributeValue->substringWithRange(1, attributeValue->length() - 2);
            // A domain from the text is kept without adding a dot, unlike the default domain
            // below: "example.com" stays as it is.
            m_domain = attributeValue;
            domainGiven = true;
        } else if (attribute->compareCString("max-age") == 0) {
            // Zero is accepted. A negative or unreadable number leaves m_maxAge as it was, which
            // is -1 in a new cookie.
            int32_t seconds = 0;
            if (attributeValue->getIntValue(&seconds, 10) >= 0 && seconds >= 0)
                m_maxAge = seconds;
        }
    }

    if (!domainGiven && defaultDomain) {
        m_domain = defaultDomain->hasPrefix(VSTR(".")) ? defaultDomain
                                                       : VSTR(".")->stringByAppendingString(defaultDomain);
    }
    if (!pathGiven)
        m_path = defaultPath;
    return kVResultOK;
}

VSmartPtr<VDate> VHTTPCookie::parseExpiryDate(const VSmartPtr<VString>& text)
{
    if (!text)
        return nullptr;
    // Traced with "Wed, 09-Jun-2021 10:18:14 GMT": the comma gives two halves, the second trims to
    // three tokens, and the first two tokens split into 09, Jun, 2021 and 10, 18, 14. The weekday
    // and the zone word are not looked at.
    VSmartPtr<VMutableArray> halves = text->componentsSeparatedByString(VSTR(","));
    if (halves->count() != 2)
        return nullptr;
    VSmartPtr<VMutableArray> tokens
        = pieceAt(halves, 1)->stringByTrimmingWhitespace()->componentsSeparatedByString(VSTR(" "));
    // A date written with spaces, such as "09 Jun 2021 10:18:14 GMT", makes five tokens and is
    // refused.
    if (tokens->count() != 3)
        return nullptr;
    VSmartPtr<VMutableArray> date = pieceAt(tokens, 0)->componentsSeparatedByString(VSTR("-"));
    VSmartPtr<VMutableArray> time = pieceAt(tokens, 1)->componentsSeparatedByString(VSTR(":"));
    if (date->count() != 3 || time->count() != 3)
        return nullptr;
    int32_t day = pieceAt(date, 0)->intValue();
    int32_t year = pieceAt(date, 2)->intValue();
    int32_t hour = pieceAt(time, 0)->intValue();
    int32_t minute = pieceAt(time, 1)->intValue();
    int32_t second = pieceAt(time, 2)->intValue();
    VSmartPtr<VString> monthText = pieceAt(date, 1)->lowercaseString();
    int32_t month = 0;
    for (int32_t i = 0; i < 12; ++i) {
        // Both sides are lowercased and compared whole, so "JUN" matches at i = 5 and gives month
        // 6, while "June" matches nothing and leaves month 0, which the range check refuses.
        if (monthText->isEqual(VString::stringWithCString(kMonths[i])->lowercaseString().get())) {
            month = i + 1;
            break;
        }
    }
    // The year must have its full digits: "21" is below 1970 and yields null.
    if (second < 0 || second > 59 || minute < 0 || minute > 59 || hour < 0 || hour > 23 || year < 1970
        || year > 2100 || day < 0 || day > 31 || month == 0)
        return nullptr;
    return VDate::dateWithComponents(day, month, year, hour, minute, second, true);
}

bool VHTTPCookie::domainMatchesHost(const VSmartPtr<VString>& domain, const VSmartPtr<VString>& host)
{
    if (!domain || !host || !host->length())
        return false;
    // The leading dot is dropped so that ".example.com" and "example.com" behave alike. A domain
    // of just "." becomes empty and matches no host.
    VSmartPtr<VString> bare = domain->hasPrefix(VSTR(".")) ? domain->substringFromIndex(1) : domain;
    if (!bare->length())
        return false;
    VSmartPtr<VString> lowerHost = host->lowercaseString();
    VSmartPtr<VString> lowerDomain = bare->lowercaseString();
    if (lowerHost->isEqual(lowerDomain.get()))
        return true;
    if (isNumericHost(lowerHost.get()))
        return false;
    return lowerHost->hasSuffix(VSTR(".")->stringByAppendingString(lowerDomain));
}

VSmartPtr<VString> VHTTPCookie::cookieHeaderValue() const
{
    // Produces text like "a=1,b=2", in the dictionary's order and without attributes. The comma is
    // the separator parseSetCookie expects; a cookie without pairs gives an empty string.
    VSmartPtr<VMutableString> text = VMutableString::string();
    VSmartPtr<VEnumerator> names = m_values->keyEnumerator();
    bool first = true;
    while (VSmartPtr<VObject> name = names->nextObject()) {
        if (!first)
            text->appendCString(",");
        first = false;
        text->appendString(escaped(name.get()));
        VSmartPtr<VString> value = escaped(m_values->objectForKey(name.get()).get());
        if (value) {
            text->appendCString("=");
            text->appendString(value);
        }
    }
    return text->copyAsString();
}

VSmartPtr<VString> VHTTPCookie::setCookieString() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    VSmartPtr<VEnumerator> names = m_values->keyEnumerator();
    bool first = true;
    // The attributes are written inside the loop, so they are repeated after each pair, and a
    // cookie without pairs writes no attributes at all.
    while (VSmartPtr<VObject> name = names->nextObject()) {
        if (!first)
            text->appendCString(",");
        first = false;
        text->appendString(escaped(name.get()));
        VSmartPtr<VString> value = escaped(m_values->objectForKey(name.get()).get());
        if (value) {
            text->appendCString("=");
            text->appendString(value);
        }
        if (m_domain) {
            // parseSetCookie takes these quotes off again, so the domain survives being written
            // and read back.
            text->appendCString("; Domain=\"");
            text->appendString(m_domain);
            text->appendCString("\"");
        }
        if (m_maxAge > 0)
            text->appendCFormat("; Max-Age=%d", m_maxAge);
        if (m_expires) {
            uint32_t day = 0, month = 1, year = 0, hour = 0, minute = 0, second = 0, weekday = 0;
            m_expires->getComponents(true, &day, &month, &year, &hour, &minute, &second, &weekday);
            // The layout is the one parseExpiryDate reads: one comma, hyphens in the date, colons
            // in the time. The remainders keep both indexes inside their tables; month 1 gives (1
            // + 11) % 12 = 0, "Jan", and month 12 gives 11, "Dec".
            text->appendCFormat("; Expires=%s, %02d-%s-%02d %02d:%02d:%02d GMT", kWeekdays[weekday % 7], int(day),
                kMonths[(month + 11) % 12], int(year), int(hour), int(minute), int(second));
        }
        if (m_path) {
            text->appendCString("; Path=");
            text->appendString(m_path);
        }
        text->appendCString("; Version=\"1\"");
        if (m_secure)
            text->appendCString("; Secure");
        if (m_httpOnly)
            text->appendCString("; HttpOnly");
    }
    return text->copyAsString();
}

VSmartPtr<VString> VHTTPCookie::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::stringWithCString("<VHTTPCookie:");
    if (m_domain) {
        text->appendCString(" domain: ");
        text->appendString(m_domain);
    }
    if (m_path) {
        text->appendCString(" path: ");
        text->appendString(m_path);
    }
    // Zero is shown because it is a real age; -1 is the unset value.
    if (m_maxAge >= 0)
        text->appendCFormat(" maxage: %d", m_maxAge);
    if (m_expires) {
        text->appendCString(" expire: ");
        text->appendString(m_expires->description());
    }
    // The names only: a cookie's values are what lets its holder in.
    text->appendCString(" cookies: (");
    VSmartPtr<VEnumerator> names = m_values->keyEnumerator();
    bool first = true;
    while (VSmartPtr<VObject> name = names->nextObject()) {
        if (!first)
            text->appendCString(", ");
        first = false;
        // The cast drops const because the smart pointer handed to appendString is to a non-const
        // string; the name is not changed.
        if (const VString* nameText = vCast<VString>(name.get()))
            text->appendString(VSmartPtr<VString>(const_cast<VString*>(nameText)));
    }
    text->appendCString(")");
    if (m_secure)
        text->appendCString(" secure ");
    if (m_httpOnly)
        text->appendCString(" httpOnly ");
    text->appendCString(">");
    return text->copyAsString();
}

V_REGISTER_CLASS(VHTTPCookie)

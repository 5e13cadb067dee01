/*
 * Checks how a URL is split into parts, refused, composed again, compared and turned into query
 * parameters. Text goes in through parse or as separate components, and the getters return decoded
 * parts, while absoluteString and requestString escape the path again. Much of the checking is
 * about telling an absent part from an empty one, which the helpers show as "(null)" and "".
 * Tables of cases drive most tests, with the input as trace text so that a failure names its row.
 */
#include "foundation/text/VURL.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

VSmartPtr<VString> text(const char* utf8)
{
    return VString::stringWithUTF8String(utf8);
}

std::string utf8(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("(null)");
}

// For results whose static type is not VString. The converted argument matches the plain overload
// above exactly, and that one wins over the template, so this does not call itself.
template <class T> std::string utf8(const VSmartPtr<T>& string)
{
    return utf8(VSmartPtr<VString>(string));
}

VSmartPtr<VURL> parse(const char* utf8Text)
{
    return VURL::URLWithString(text(utf8Text));
}

// Gives the port as text, so a missing one can stand in the same table as the other parts.
std::string portText(const VSmartPtr<VURL>& url)
{
    VSmartPtr<VNumber> port = url->port();
    return port ? std::to_string(port->longLongValue()) : std::string("(null)");
}

TEST(VURL, ParsesEveryPart)
{
    // Splitting works from the end: "/p?a?b#c#d" is cut at its last '#' and then at the last '?',
    // which leaves the path "/p?a", the query "b#c" and the fragment "d". The port likewise
    // follows the last colon, as in "::0001:5900". Without a written port the scheme's default is
    // reported, but schemes are matched by exact case, so "HTTP" has none.
    struct Case {
        const char* text;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        { "http://u:p@[::1]:8080/a%20b?x=1#f", "http", "u", "p", "[::1]", "8080", "/a b", "x=1", "f" },
        { "http://h", "http", "(null)", "(null)", "h", "80", "", "(null)", "(null)" },
        { "https://h:443/p", "https", "(null)", "(null)", "h", "443", "/p", "(null)", "(null)" },
        { "ftp://h", "ftp", "(null)", "(null)", "h", "(null)", "", "(null)", "(null)" },
        { "HTTP://h", "HTTP", "(null)", "(null)", "h", "(null)", "", "(null)", "(null)" },
        { "file:///var/x", "file", "(null)", "(null)", "", "(null)", "/var/x", "(null)", "(null)" },
        { "http://[::1]", "http", "(null)", "(null)", "[::1]", "80", "", "(null)", "(null)" },
        { "vnc://user@h/", "vnc", "user", "(null)", "h", "5900", "/", "(null)", "(null)" },
        { "http://h/p?a?b#c#d", "http", "(null)", "(null)", "h", "80", "/p?a", "b#c", "d" },
        { "ws://h: 81 /x", "ws", "(null)", "(null)", "h", "81", "/x", "(null)", "(null)" },
        { "ip://::0001:5900", "ip", "(null)", "(null)", "::0001", "5900", "", "(null)", "(null)" },
        // A path whose escapes do not decode is left empty.
        { "http://h/%zz", "http", "(null)", "(null)", "h", "80", "", "(null)", "(null)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VSmartPtr<VURL> url = parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(utf8(url->scheme()), c.scheme);
        EXPECT_EQ(utf8(url->user()), c.user);
        EXPECT_EQ(utf8(url->password()), c.password);
        EXPECT_EQ(utf8(url->host()), c.host);
        EXPECT_EQ(portText(url), c.port);
        EXPECT_EQ(utf8(url->path()), c.path);
        EXPECT_EQ(utf8(url->query()), c.query);
        EXPECT_EQ(utf8(url->fragment()), c.fragment);
    }
}

TEST(VURL, RefusesTextsThatDoNotParse)
{
    // Each text must be refused as a whole. A bracketed host needs its closing bracket, and a port
    // that is written must be a complete number from 0 to 65535. Line breaks in the path are
    // refused both raw and escaped.
    const char* cases[] = {
        "no colon here",
        "mailto:x",
        "http:/single",
        "http:",
        "http://[::1/x",
        "http://h:80x/",
        "http://h:/",
        // Ports are never wrapped into another one.
        "http://h:65536/",
        "http://h:-1/",
        "http://h:99999999999999999999/",
        // An escaped line break would end the request line it is written into.
        "http://h/a%0D%0AHost:%20evil",
        "http://h/a%0Ab",
        "http://h/a\r\nb",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse(c));
    }
    EXPECT_FALSE(VURL::URLWithString(nullptr));
    // The two ends of the port range are still accepted.
    EXPECT_TRUE(parse("http://h:65535/"));
    EXPECT_TRUE(parse("http://h:0/"));
}

TEST(VURL, ComposesTheTextBack)
{
    // A port equal to the scheme's default is left out, as with https and 443. ftp has no default
    // here, so its 21 stays.
    struct Case {
        const char* text;
        const char* absolute;
        const char* request;
    } cases[] = {
        { "http://h", "http://h", "/" },
        { "https://h:443/p", "https://h/p", "/p" },
        { "https://h:8443/p", "https://h:8443/p", "/p" },
        { "ftp://h:21", "ftp://h:21", "/" },
        { "http://u:p@h/x?q=1#f", "http://u:p@h/x?q=1#f", "/x?q=1#f" },
        { "http://h/p?#", "http://h/p", "/p" },
        // The path keeps its escapes on the way out.
        { "http://h/a%20b%3Fc", "http://h/a%20b%3Fc", "/a%20b%3Fc" },
        { "http://h/a b", "http://h/a%20b", "/a%20b" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VSmartPtr<VURL> url = parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(utf8(url->absoluteString()), c.absolute);
        // The request always starts with '/', even when the path is empty, and it carries the
        // fragment along with the query. An empty query or fragment loses its mark, so "/p?#"
        // becomes "/p".
        EXPECT_EQ(utf8(url->requestString()), c.request);
    }
}

TEST(VURL, ComponentsAreEscapedWhenComposed)
{
    // The path is passed in decoded form, so its '%', '?' and '#' are ordinary characters that
    // must be escaped on the way out.
    VSmartPtr<VURL> url = VURL::URLWithComponents(text("http"), text("h"), VNumber::numberWithInt(8080),
        text("/a b/%/ü?#"), text("x=1"), text("u"), text("p"));
    ASSERT_TRUE(url);
    EXPECT_EQ(utf8(url->path()), "/a b/%/ü?#");
    // Only the slashes stay as they are. An unescaped '?' would start the query when the text is
    // parsed again, and the round trip below would fail.
    EXPECT_EQ(utf8(url->absoluteString()), "http://u:p@h:8080/a%20b/%25/%C3%BC%3F%23?x=1");
    VSmartPtr<VURL> back = VURL::URLWithString(url->absoluteString());
    ASSERT_TRUE(back);
    EXPECT_EQ(utf8(back->path()), "/a b/%/ü?#");
    EXPECT_TRUE(url->isEqual(back.get()));

    // The checks of the parser apply to components as well: no line breaks in the path and no port
    // above 65535.
    EXPECT_FALSE(VURL::URLWithComponents(text("http"), text("h"), nullptr, text("/a\r\nb"), nullptr, nullptr, nullptr));
    EXPECT_FALSE(VURL::URLWithComponents(
        text("http"), text("h"), VNumber::numberWithInt(70000), nullptr, nullptr, nullptr, nullptr));
    // With every component absent there is still a URL: the separator remains in the text, and the
    // request falls back to "/".
    VSmartPtr<VURL> bare = VURL::URLWithComponents(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(bare);
    EXPECT_EQ(utf8(bare->absoluteString()), "://");
    EXPECT_EQ(utf8(bare->requestString()), "/");
    EXPECT_FALSE(bare->fragment());
}

TEST(VURL, DescriptionMasksThePassword)
{
    VSmartPtr<VURL> url = parse("http://user:secret@h:81/p");
    ASSERT_TRUE(url);
    // Only the description hides the password. The four stars do not follow its length, here six
    // characters, while absoluteString keeps it in full.
    EXPECT_EQ(utf8(url->description()), "<url: http://user:****@h:81/p>");
    EXPECT_EQ(utf8(url->absoluteString()), "http://user:secret@h:81/p");
    // Without a password no mask is put in.
    EXPECT_EQ(utf8(parse("http://h/p")->description()), "<url: http://h/p>");
}

TEST(VURL, DefaultPorts)
{
    // A port of -1 in the table stands for a scheme without a default. "Http" is one of them,
    // since the case must match.
    struct Case {
        const char* scheme;
        int port;
    } cases[] = { { "http", 80 }, { "ws", 80 }, { "https", 443 }, { "wss", 443 }, { "vnc", 5900 }, { "ssh", 22 },
        { "rdp", 3389 }, { "ftp", -1 }, { "Http", -1 }, { "", -1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        VSmartPtr<VNumber> port = VURL::defaultPortForScheme(text(c.scheme));
        EXPECT_EQ(port ? port->intValue() : -1, c.port);
    }
    EXPECT_FALSE(VURL::defaultPortForScheme(nullptr));
}

TEST(VURL, EqualityHashAndCopy)
{
    VSmartPtr<VURL> a = parse("http://Host/p");
    VSmartPtr<VURL> b = parse("http://host/p");
    VSmartPtr<VURL> c = parse("http://host:80/p");
    // The host is compared by exact case.
    EXPECT_FALSE(a->isEqual(b.get()));
    // A default port counts the same whether written or implied, so the hash has to agree too:
    // equal objects need equal hashes.
    EXPECT_TRUE(b->isEqual(c.get()));
    EXPECT_EQ(b->hash(), c->hash());
    // A string with the same text is not equal to the URL, because the types differ.
    EXPECT_FALSE(b->isEqual(text("http://host/p").get()));
    VSmartPtr<VObject> copy = a->copy();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(a->isEqual(copy.get()));
    EXPECT_FALSE(a->mutableCopy());
}

TEST(VURL, QueryStrings)
{
    // Three of the five pairs survive. '+' becomes a space and "%21" a '!', and "=e" is stored
    // under the empty key. "c" has no '=' and the value of "d" does not decode, so both are
    // dropped.
    VSmartPtr<VMutableDictionary> parameters = VURL::parseQueryString(text("a=1&b=x+y%21&c&=e&d=%zz"));
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->count(), 3);
    EXPECT_EQ(utf8(parameters->stringForKey(text("a").get())), "1");
    EXPECT_EQ(utf8(parameters->stringForKey(text("b").get())), "x y!");
    EXPECT_EQ(utf8(parameters->stringForKey(text("").get())), "e");
    EXPECT_FALSE(parameters->objectForKey(text("c").get()));
    EXPECT_FALSE(parameters->objectForKey(text("d").get()));
    // Null text gives an empty dictionary, whereas queryParameters below returns null when the URL
    // has neither query nor fragment.
    EXPECT_EQ(VURL::parseQueryString(nullptr)->count(), 0);

    // The fragment is read like a second query and wins over the first: b is 2, then 3, which
    // leaves a=1, b=3 and c=4.
    VSmartPtr<VURL> url = parse("http://h/?a=1&b=2#b=3&c=4");
    VSmartPtr<VMutableDictionary> merged = url->queryParameters();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->count(), 3);
    EXPECT_EQ(utf8(merged->stringForKey(text("b").get())), "3");
    EXPECT_FALSE(parse("http://h/")->queryParameters());
    EXPECT_EQ(parse("http://h/#x=1")->queryParameters()->count(), 1);

    VSmartPtr<VMutableDictionary> values = VMutableDictionary::dictionary();
    // A space is written as "%20" here, although parsing also accepts '+'.
    values->setObjectForKey(text("a b"), text("k"));
    EXPECT_EQ(utf8(VURL::queryStringWithParameters(values)), "k=a%20b");
    // An empty value leaves the key alone, without '='. Parsing that text again would drop the
    // key.
    values->setObjectForKey(text(""), text("k"));
    EXPECT_EQ(utf8(VURL::queryStringWithParameters(values)), "k");
    // A value that is not a string is not converted; just its key is written.
    values->setObjectForKey(VNumber::numberWithInt(5), text("k"));
    EXPECT_EQ(utf8(VURL::queryStringWithParameters(values)), "k");
    EXPECT_EQ(utf8(VURL::queryStringWithParameters(nullptr)), "");
}

}

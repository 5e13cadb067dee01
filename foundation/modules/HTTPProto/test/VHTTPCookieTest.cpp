/*
 * Tests cookies from text to lookup: Set-Cookie values are parsed into VHTTPCookie objects,
 * formatted back into header text, and stored in a VHTTPCookieManager that picks one by host, path
 * and security. Expiry dates and domain matching are also tested directly, as static functions.
 * Formatting is checked twice, by parsing our own output again and by exchanging texts with
 * python3's http.cookies, which runs as a child process on a script written under the host
 * settings root.
 */
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"

#include "VHTTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// Domain and path stand for what the request supplies when the text names none; nullptr is passed
// on as a null string, which is not the same as an empty one.
VSmartPtr<VHTTPCookie> parse(const char* value, const char* domain = "example.com", const char* path = "/")
{
    return VHTTPCookie::cookieWithSetCookie(text(value), domain ? text(domain) : nullptr, path ? text(path) : nullptr);
}

std::string valueOf(const VSmartPtr<VHTTPCookie>& cookie, const char* name)
{
    return utf8(cookie->values()->stringForKey(text(name).get()));
}

// Returns what the command writes to standard output. A command that cannot be started gives an
// empty string, which the caller has to check for.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

std::string runPython(const std::string& script)
{
    // The script goes through a file, so its quotes and newlines need no escaping for the shell.
    // The next call overwrites it.
    std::string path = VHostSettings::root() + "/cookie-check.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before python3 opens it.
    std::ofstream(path) << script;
    return run("/usr/bin/python3 " + path);
}

}

TEST(VHTTPCookie, RegisteredClasses)
{
    for (const char* name : { VHTTPCookie::kClassName, VHTTPCookieManager::kClassName })
        EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, name, 0), nullptr) << name;
    EXPECT_EQ(VHTTPCookieManager::sharedManager().get(), VHTTPCookieManager::sharedManager().get());
}

TEST(VHTTPCookie, ParsesSetCookieValues)
{
    // Path in the text wins over the "/x" passed in, while the missing Domain is filled from
    // "h.test" and gains a leading dot.
    VSmartPtr<VHTTPCookie> cookie = parse("id=42; Path=/; Max-Age=60", "h.test", "/x");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(valueOf(cookie, "id"), "42");
    EXPECT_EQ(utf8(cookie->path()), "/");
    EXPECT_EQ(cookie->maxAge(), 60);
    EXPECT_EQ(utf8(cookie->domain()), ".h.test");
    EXPECT_FALSE(cookie->isSecure());

    // A comma separates pairs within one cookie. The default domain already starts with a dot, so
    // no second one is added, and a null path stays null.
    cookie = parse("a=1,b=2", ".h.test", nullptr);
    EXPECT_EQ(cookie->values()->count(), 2);
    EXPECT_EQ(valueOf(cookie, "a"), "1");
    EXPECT_EQ(valueOf(cookie, "b"), "2");
    EXPECT_EQ(utf8(cookie->domain()), ".h.test");
    EXPECT_EQ(cookie->path(), nullptr);
    cookie = parse("a=1, b=2");
    // The space after the comma is kept as part of the name.
    EXPECT_EQ(valueOf(cookie, " b"), "2");

    // Flags count in any case and after a space, as servers write them.
    struct Flag {
        const char* value;
        bool secure;
        bool httpOnly;
    } flags[] = { { "a=1;secure", true, false }, { "a=1; Secure", true, false }, { "a=1; SECURE ; httponly", true, true },
        { "a=1; HttpOnly", false, true }, { "a=1; securely", false, false } };
    // The whole word has to match once spaces around it are dropped: "SECURE " counts, "securely"
    // does not.
    for (const Flag& flag : flags) {
        cookie = parse(flag.value);
        ASSERT_TRUE(cookie) << flag.value;
        EXPECT_EQ(cookie->isSecure(), flag.secure) << flag.value;
        EXPECT_EQ(cookie->isHttpOnly(), flag.httpOnly) << flag.value;
    }

    // Pairs without a name, a value or an "=" refuse the cookie; attributes
    // that cannot be split are skipped.
    for (const char* refused : { "a=", "=1", "a", "", "a=1,b", "a=%zz" })
        EXPECT_EQ(parse(refused), nullptr) << refused;
    // Here "junk" has no "=", "Domain=" has no value and "x" is no number, yet the cookie survives
    // and the later Path and Domain still apply. A Domain given in the text loses its quotes but
    // gets no leading dot, unlike the default one.
    cookie = parse("a=1; junk; Domain=; Max-Age=x; Max-Age=-5; Path=/p; Domain=\"h.test\"");
    ASSERT_TRUE(cookie);
    // Neither "x" nor -5 comes through as a number of its own; the result is -1.
    EXPECT_EQ(cookie->maxAge(), -1);
    EXPECT_EQ(utf8(cookie->path()), "/p");
    EXPECT_EQ(utf8(cookie->domain()), "h.test");
    // Names and values are both percent-decoded: %20 becomes a space and %2F a slash. A bad escape
    // such as the %zz above refuses the cookie.
    EXPECT_EQ(valueOf(parse("a%20b=c%2Fd"), "a b"), "c/d");
}

TEST(VHTTPCookie, ExpiryDates)
{
    VSmartPtr<VDate> date = VHTTPCookie::parseExpiryDate(text("Wed, 21-Oct-2015 07:28:00 GMT"));
    ASSERT_TRUE(date);
    EXPECT_DOUBLE_EQ(date->timeIntervalSince1970(), 1445412480.0);
    // Apart from the empty text, these are near misses of the accepted form: spaces for dashes,
    // years 2101 and 1969, a two-digit year, an unknown month, hour 24, minute 60, no weekday, day
    // 32, no seconds.
    for (const char* refused : { "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21-Oct-2101 07:28:00 GMT",
             "Wed, 21-Oct-1969 07:28:00 GMT", "Wed, 21-Oct-15 07:28:00 GMT", "Wed, 21-Okt-2015 07:28:00 GMT",
             "Wed, 21-Oct-2015 24:00:00 GMT", "Wed, 21-Oct-2015 07:60:00 GMT", "21-Oct-2015 07:28:00 GMT",
             "Wed, 32-Oct-2015 07:28:00 GMT", "Wed, 21-Oct-2015 07:28 GMT", "" })
        EXPECT_EQ(VHTTPCookie::parseExpiryDate(text(refused)), nullptr) << refused;
    // The comma inside the date must not be taken for the one that separates pairs, and the month
    // name is accepted in lower case.
    VSmartPtr<VHTTPCookie> cookie = parse("a=1; expires=Wed, 21-oct-2015 07:28:00 GMT");
    ASSERT_TRUE(cookie->expires());
    EXPECT_DOUBLE_EQ(cookie->expires()->timeIntervalSince1970(), 1445412480.0);
    // A date that cannot be read costs the cookie only its expiry; the cookie itself is still
    // returned.
    EXPECT_EQ(parse("a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT")->expires(), nullptr);
}

TEST(VHTTPCookie, FormatsCookieAndSetCookie)
{
    VSmartPtr<VHTTPCookie> cookie = VHTTPCookie::cookie();
    cookie->setValue(text("a"), text("1"));
    EXPECT_EQ(utf8(cookie->cookieHeaderValue()), "a=1");
    cookie->setValue(text("b"), text("x/y:z"));
    cookie->setPath(text("/p"));
    std::string header = utf8(cookie->cookieHeaderValue());
    // The order of the pairs is not fixed, so either is accepted. The path set above stays out of
    // the Cookie header, and "/" and ":" are written as %2F and %3A.
    EXPECT_TRUE(header == "a=1,b=x%2Fy%3Az" || header == "b=x%2Fy%3Az,a=1") << header;
    std::string set = utf8(cookie->setCookieString());
    // The attributes follow each of the two pairs.
    EXPECT_TRUE(set == "a=1; Path=/p; Version=\"1\",b=x%2Fy%3Az; Path=/p; Version=\"1\""
        || set == "b=x%2Fy%3Az; Path=/p; Version=\"1\",a=1; Path=/p; Version=\"1\"")
        << set;

    VSmartPtr<VHTTPCookie> full = VHTTPCookie::cookie();
    full->setValue(text("id"), text("42"));
    full->setDomain(text(".h.test"));
    full->setMaxAge(60);
    // Day, month, year, then the time. The text expected below shows the same 07:28:00 as GMT, so
    // no local offset may creep in.
    full->setExpires(VDate::dateWithComponents(21, 10, 2015, 7, 28, 0, true));
    full->setPath(text("/"));
    full->setSecure(true);
    full->setHttpOnly(true);
    // Attribute order is fixed even though pair order is not. Domain and Version are quoted, Path
    // is not, and the two flags come last.
    EXPECT_EQ(utf8(full->setCookieString()), "id=42; Domain=\".h.test\"; Max-Age=60; Expires=Wed, 21-Oct-2015 07:28:00 "
                                             "GMT; Path=/; Version=\"1\"; Secure; HttpOnly");
    // Our own text parses back to the same cookie.
    VSmartPtr<VHTTPCookie> again = parse(utf8(full->setCookieString()).c_str(), "other.test", "/x");
    ASSERT_TRUE(again);
    EXPECT_EQ(utf8(again->domain()), ".h.test");
    EXPECT_EQ(again->maxAge(), 60);
    EXPECT_TRUE(again->expires() && again->expires()->isEqualToDate(full->expires().get()));
    EXPECT_TRUE(again->isSecure() && again->isHttpOnly());

    // The description names the pairs but never shows their values.
    std::string description = utf8(full->description());
    // The digits 42 occur in no other field set on this cookie, so finding them would mean that
    // the value got out.
    EXPECT_EQ(description.find("42"), std::string::npos) << description;
    EXPECT_NE(description.find("id"), std::string::npos) << description;
    EXPECT_NE(description.find(" secure "), std::string::npos) << description;
}

TEST(VHTTPCookie, DomainMatching)
{
    struct Case {
        const char* domain;
        const char* host;
        bool matches;
    } cases[] = { { "b.com", "b.com", true }, { ".b.com", "b.com", true }, { ".b.com", "www.b.com", true },
        { "B.COM", "www.b.com", true }, { "b.com", "xb.com", false }, { ".xb.com", "b.com", false },
        { "b.com", "other.com", false }, { "www.b.com", "b.com", false }, { ".", "b.com", false },
        { "0.0.1", "127.0.0.1", false }, { "127.0.0.1", "127.0.0.1", true } };
    for (const Case& c : cases)
        EXPECT_EQ(VHTTPCookie::domainMatchesHost(text(c.domain), text(c.host)), c.matches) << c.domain << " " << c.host;
}

TEST(VHTTPCookie, ManagerStoresAndMatches)
{
    VSmartPtr<VHTTPCookieManager> manager = newObject<VHTTPCookieManager>();
    manager->setCookie(parse("root=1; Path=/", "h.test"));
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/any/path")), "root"), "1");
    // Not for another host that merely ends in the same text, nor a sub-host.
    EXPECT_EQ(manager->cookieWithName(text("xh.test"), text("/")), nullptr);
    // domainMatchesHost would accept this host for the ".h.test" that parsing gives the cookie, so
    // the manager's lookup is stricter than that function.
    EXPECT_EQ(manager->cookieWithName(text("www.h.test"), text("/")), nullptr);

    // A later cookie of the same domain and path takes the earlier's place.
    manager->setCookie(parse("other=2; Path=/", "h.test"));
    // The names differ, "root" and "other", and still one replaces the other: the name is not part
    // of what identifies a stored cookie.
    EXPECT_EQ(manager->cookies()->count(), 1);
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/")), "other"), "2");

    manager->setCookie(parse("deep=3; Path=/a", "h.test"));
    manager->setCookie(parse("deeper=4; Path=/a/b", "h.test"));
    EXPECT_EQ(manager->cookies()->count(), 3);
    // The longest stored path that leads to the requested one wins: /a/b/c takes /a/b over /a and
    // /, while /a/x falls back to /a.
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/a/b/c")), "deeper"), "4");
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/a/x")), "deep"), "3");
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/a")), "deep"), "3");
    // An empty path looks only at cookies of the empty path.
    EXPECT_EQ(manager->cookieWithName(text("h.test"), text("")), nullptr);

    // Expiry plays no part; Secure keeps a cookie off plain requests.
    manager->setCookie(parse("old=5; Path=/old; Expires=Wed, 21-Oct-2015 07:28:00 GMT", "h.test"));
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/old")), "old"), "5");
    manager->setCookie(parse("s=6; Path=/s; Secure", "h.test"));
    // The Secure cookie at /s is passed over rather than ending the search, which goes on to the
    // one at "/".
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/s"), false), "other"), "2");
    EXPECT_EQ(valueOf(manager->cookieWithName(text("h.test"), text("/s"), true), "s"), "6");
}

// Set-Cookie texts that python3's http.cookies writes, parsed by us; ours
// read back by it.
TEST(VHTTPCookie, AgainstPythonCookies)
{
    std::string theirs = runPython("from http.cookies import SimpleCookie\n"
                                   "c = SimpleCookie()\n"
                                   "c['id'] = '42'\n"
                                   "c['id']['path'] = '/app'\n"
                                   "c['id']['domain'] = 'h.test'\n"
                                   "c['id']['max-age'] = 60\n"
                                   "c['id']['secure'] = True\n"
                                   "c['id']['httponly'] = True\n"
                                   "c['id']['expires'] = 'Wed, 21-Oct-2015 07:28:00 GMT'\n"
                                   "print(c['id'].OutputString())\n");
    ASSERT_FALSE(theirs.empty()) << "python3 is needed";
    // Drops the newline that print adds, which would otherwise stick to the last attribute.
    theirs.erase(theirs.find_last_not_of("\n") + 1);
    // The host passed in differs from the Domain in the text, so reading "h.test" below proves
    // that the attribute was used.
    VSmartPtr<VHTTPCookie> cookie = parse(theirs.c_str(), "www.h.test", "/");
    ASSERT_TRUE(cookie) << theirs;
    EXPECT_EQ(valueOf(cookie, "id"), "42");
    EXPECT_EQ(utf8(cookie->path()), "/app");
    EXPECT_EQ(utf8(cookie->domain()), "h.test");
    EXPECT_EQ(cookie->maxAge(), 60);
    EXPECT_TRUE(cookie->isSecure()) << theirs;
    EXPECT_TRUE(cookie->isHttpOnly()) << theirs;
    ASSERT_TRUE(cookie->expires()) << theirs;
    EXPECT_DOUBLE_EQ(cookie->expires()->timeIntervalSince1970(), 1445412480.0);

    VSmartPtr<VHTTPCookie> ours = VHTTPCookie::cookie();
    ours->setValue(text("sid"), text("a b/c"));
    ours->setDomain(text("h.test"));
    ours->setPath(text("/p"));
    ours->setMaxAge(30);
    ours->setSecure(true);
    // Triple quotes on the Python side let our text keep the double quotes it puts around Domain
    // and Version.
    std::string read = runPython("from http.cookies import SimpleCookie\n"
                                 "c = SimpleCookie()\n"
                                 "c.load('''" + utf8(ours->setCookieString()) + "''')\n"
                                 "m = c['sid']\n"
                                 "print(m.value, m['domain'], m['path'], m['max-age'], bool(m['secure']))\n");
    // http.cookies removes quotes but does not percent-decode, so "a b/c" shows up in the escaped
    // form we wrote.
    EXPECT_EQ(read, "a%20b%2Fc h.test /p 30 True\n");
}

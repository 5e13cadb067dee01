/*
 * Checks what is read from the locale and time zone variables: the ordered language list, the
 * locale for dates and the zone name. Each case sets every variable that the call under test
 * reads, with null for one that is not set, so the settings of the machine have no effect. The
 * results are identifiers and tags, not translated names.
 */
#include "host/Foundation/VHostLocale.h"

#include "host/Foundation/test/VScopedEnvironment.h"

#include <gtest/gtest.h>

namespace {

using Languages = std::vector<std::string>;

}

// The LANGUAGE entries come first, then LC_ALL, then LANG, and a repeated tag is dropped:
// "::de::en" with LANG en.UTF-8 gives only de and en. C and POSIX name no language.
// "../../etc/passwd" is cut at its first dot, which leaves nothing to convert.
TEST(VHostLocale, PreferredLanguagesFromTheEnvironment)
{
    struct Case {
        const char* language;
        const char* all;
        const char* lang;
        Languages expected;
    } cases[] = {
        { nullptr, nullptr, nullptr, {} },
        { nullptr, nullptr, "de_DE.UTF-8", { "de-DE" } },
        { nullptr, nullptr, "C.UTF-8", {} },
        { nullptr, "POSIX", "C", {} },
        { "fr:en_GB", nullptr, "de_DE.UTF-8", { "fr", "en-GB", "de-DE" } },
        { nullptr, "pt_BR.UTF-8", "pt_BR.UTF-8", { "pt-BR" } },
        { nullptr, "it_IT", "de_DE", { "it-IT", "de-DE" } },
        { "::de::en", nullptr, "en.UTF-8", { "de", "en" } },
        { nullptr, nullptr, "sr_RS@latin", { "sr-RS" } },
        { nullptr, nullptr, "zh_TW.Big5", { "zh-TW" } },
        { nullptr, nullptr, "../../etc/passwd", {} },
        { "", "", "", {} },
    };
    for (const Case& c : cases) {
        VScopedEnvironment environment { { "LANGUAGE", c.language }, { "LC_ALL", c.all }, { "LANG", c.lang } };
        // A null pointer cannot be streamed as text, so the message shows "-" for an unset
        // variable.
        EXPECT_EQ(VHostLocale::preferredLanguages(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-");
    }
}

// The list has 26 times 2, that is 52 entries, and only the first 32, "aa" to "pb", are looked at.
// The size is checked as an upper bound, because an entry that gives no tag or a repeated one
// still uses up a place.
TEST(VHostLocale, ALongLanguageListIsCut)
{
    std::string list;
    for (char first = 'a'; first <= 'z'; ++first) {
        for (char second : { 'a', 'b' })
            list += std::string(1, first) + second + ":";
    }
    VScopedEnvironment environment { { "LANGUAGE", list.c_str() }, { "LC_ALL", nullptr }, { "LANG", nullptr } };
    Languages languages = VHostLocale::preferredLanguages();
    EXPECT_LE(languages.size(), 32u);
    ASSERT_FALSE(languages.empty());
    EXPECT_EQ(languages[0], "aa");
}

// LC_ALL goes before LC_TIME, and LC_TIME before LANG. With LC_ALL set to C the search stops there
// and gives en_US_POSIX; the German LANG is not tried.
TEST(VHostLocale, CurrentLocaleFollowsTheTimeCategory)
{
    struct Case {
        const char* all;
        const char* time;
        const char* lang;
        const char* expected;
    } cases[] = {
        { nullptr, nullptr, nullptr, "en_US_POSIX" },
        { nullptr, nullptr, "de_DE.UTF-8", "de_DE" },
        { nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR" },
        { "ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "ja_JP" },
        { "C", nullptr, "de_DE.UTF-8", "en_US_POSIX" },
        { nullptr, nullptr, "en_GB", "en_GB" },
    };
    for (const Case& c : cases) {
        VScopedEnvironment environment { { "LC_ALL", c.all }, { "LC_TIME", c.time }, { "LANG", c.lang } };
        EXPECT_EQ(VHostLocale::currentLocaleIdentifier(), c.expected) << (c.lang ? c.lang : "-");
    }
}

// Only names from the zone table come back, without the leading colon. A POSIX rule such as
// "CET-1CEST,M3.5.0,M10.5.0/3" describes a zone but does not name one, and "Not/AZone" has the
// form of a name but is unknown; both give an empty string.
TEST(VHostLocale, TimeZoneFromTZ)
{
    struct Case {
        const char* tz;
        const char* expected;
    } cases[] = {
        { nullptr, "" },
        { "Europe/Berlin", "Europe/Berlin" },
        { ":Asia/Tokyo", "Asia/Tokyo" },
        { "UTC", "UTC" },
        { "CET-1CEST,M3.5.0,M10.5.0/3", "" },
        { "Not/AZone", "" },
    };
    for (const Case& c : cases) {
        VScopedEnvironment environment { { "TZ", c.tz } };
        EXPECT_EQ(VHostLocale::timeZoneIdentifier(), c.expected) << (c.tz ? c.tz : "-");
    }
}

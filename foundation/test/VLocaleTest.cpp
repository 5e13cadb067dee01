/*
 * Checks that the preferred language is derived from the environment variables, and that
 * VLocale::locale makes a separate object at each call.
 */
#include "foundation/system/VLocaleApple.h"

#include "foundation/text/VString.h"
#include "host/Foundation/test/VScopedEnvironment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const VSmartPtr<VString>& string)
{
    // Null becomes a visible word, so a missing string fails the comparison instead of crashing.
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

}

TEST(VLocale, PreferredLanguageOfTheUser)
{
    // LANGUAGE comes before LC_ALL, which comes before LANG; null means no value. From "fr:de" the
    // first entry is taken, "de_DE.UTF-8" loses its encoding and becomes "de-DE", and both no
    // value at all and "C.UTF-8" give "en".
    struct Case {
        const char* language;
        const char* all;
        const char* lang;
        const char* expected;
    } cases[] = {
        { nullptr, nullptr, nullptr, "en" },
        { nullptr, nullptr, "C.UTF-8", "en" },
        { nullptr, nullptr, "de_DE.UTF-8", "de-DE" },
        { nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", "ja-JP" },
        { "fr:de", nullptr, "de_DE.UTF-8", "fr" },
    };
    for (const Case& c : cases) {
        VScopedEnvironment environment { { "LANGUAGE", c.language }, { "LC_ALL", c.all }, { "LANG", c.lang } };
        EXPECT_EQ(text(VLocale::preferredLanguage()), c.expected) << (c.lang ? c.lang : "-");
    }
}

TEST(VLocale, EachCallMakesANewRegisteredInstance)
{
    VSmartPtr<VLocale> first = VLocale::locale();
    VSmartPtr<VLocale> second = VLocale::locale();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_STREQ(first->className(), "VLocaleApple");
}

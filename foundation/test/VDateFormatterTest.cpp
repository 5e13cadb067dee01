/*
 * Formats one fixed instant under chosen locales and time zones and compares the whole text. The
 * settings come from environment variables held by a scoped object, which is set up before the
 * formatter is made. Short styles and field templates are covered, along with a template that
 * yields no pattern and a null date.
 */
#include "foundation/system/VDateFormatterApple.h"

#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/Foundation/test/VScopedEnvironment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 2021-03-04 05:06:07 UTC.
constexpr double kInstant = 1614834367.0;

std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

}

TEST(VDateFormatter, ShortStylesUnderAFixedLocaleAndZone)
{
    struct Case {
        const char* lang;
        const char* zone;
        const char* expected;
    } cases[] = {
        { "de_DE.UTF-8", "Europe/Berlin", "04.03.21, 06:06" },
        { "en_US.UTF-8", "America/New_York", "3/4/21, 12:06\u202FAM" },
        { "ja_JP.UTF-8", "Asia/Tokyo", "2021/03/04 14:06" },
    };
    // The instant is 05:06 UTC, which reads 06:06 in Berlin, 00:06 in New York and 14:06 in Tokyo.
    VSmartPtr<VDate> date = VDate::dateWithTimeIntervalSince1970(kInstant);
    for (const Case& c : cases) {
        // LC_ALL and LC_TIME take precedence over LANG, so they are given as null to let LANG
        // decide.
        VScopedEnvironment environment {
            { "LC_ALL", nullptr }, { "LC_TIME", nullptr }, { "LANG", c.lang }, { "TZ", c.zone }
        };
        VSmartPtr<VDateFormatter> formatter = VDateFormatter::dateFormatter();
        ASSERT_TRUE(formatter);
        EXPECT_STREQ(formatter->className(), "VDateFormatterApple");
        EXPECT_EQ(text(formatter->stringFromDate(date.get())), c.expected) << c.lang;
    }
}

TEST(VDateFormatter, Templates)
{
    VScopedEnvironment environment { { "LC_ALL", "de_DE.UTF-8" }, { "TZ", "Europe/Berlin" } };
    VSmartPtr<VDate> date = VDate::dateWithTimeIntervalSince1970(kInstant);
    // A template only names the wanted fields; the locale supplies their order and punctuation, so
    // yMMMd puts the day first in German.
    VSmartPtr<VDateFormatter> formatter = VDateFormatter::dateFormatterWithTemplate(VString::stringWithCString("yMMMd"));
    ASSERT_TRUE(formatter);
    EXPECT_EQ(text(formatter->stringFromDate(date.get())), "4. März 2021");
    formatter->setFormatTemplate(VString::stringWithCString("Hm"));
    EXPECT_EQ(text(formatter->stringFromDate(date.get())), "06:06");
    // A template that fits nothing keeps the pattern in use.
    formatter->setFormatTemplate(VString::string());
    EXPECT_EQ(text(formatter->stringFromDate(date.get())), "06:06");
    EXPECT_FALSE(formatter->stringFromDate(nullptr));
}

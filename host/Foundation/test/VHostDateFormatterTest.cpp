/*
 * Checks the date formatter against the locale and time zone set in the environment: the default
 * short style, patterns chosen from a template, and input it has to refuse. Each test sets its
 * variables first and creates the formatter afterwards. The results are compared in full, as
 * UTF-8, with texts that follow the locale data of ICU.
 */
#include "host/Foundation/VHostDateFormatter.h"

#include "host/Foundation/test/VScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// 2021-03-04 05:06:07 UTC and 2021-07-04 05:06:07 UTC, in winter and in
// summer time of the northern zones.
constexpr double kWinterInstant = 1614834367.0;
// Exactly 122 days after the winter instant, so the time of day in UTC is the same and a different
// hour in the output comes from summer time.
constexpr double kSummerInstant = 1625375167.0;

// Encodes each UTF-16 unit alone, which is enough for text without surrogate pairs. U+00E4 becomes
// the two bytes C3 A4, and U+202F the three bytes E2 80 AF.
std::string utf8(const std::u16string& text)
{
    std::string result;
    for (char16_t unit : text) {
        if (unit < 0x80) {
            result.push_back(char(unit));
        } else if (unit < 0x800) {
            result.push_back(char(0xC0 | (unit >> 6)));
            result.push_back(char(0x80 | (unit & 0x3F)));
        } else {
            result.push_back(char(0xE0 | (unit >> 12)));
            result.push_back(char(0x80 | ((unit >> 6) & 0x3F)));
            result.push_back(char(0x80 | (unit & 0x3F)));
        }
    }
    return result;
}

// A failed format is recorded but does not stop the test; the caller still compares whatever text
// came back.
std::string formatted(const std::unique_ptr<VHostDateFormatter>& formatter, double instant)
{
    std::u16string text;
    EXPECT_TRUE(formatter->format(instant, &text));
    return utf8(text);
}

}

TEST(VHostDateFormatter, ShortStylesOfTheLocaleInItsZone)
{
    // 05:06 UTC is 06:06 in Berlin in winter and 07:06 in summer, 12:06 AM in New York, five hours
    // behind, and 14:06 in Tokyo, nine ahead. U+202F is the narrow space before AM. The C locale
    // formats in the American way, and instant 0 is midnight at the start of 1970.
    struct Case {
        const char* lang;
        const char* zone;
        double instant;
        const char* expected;
    } cases[] = {
        { "de_DE.UTF-8", "Europe/Berlin", kWinterInstant, "04.03.21, 06:06" },
        { "de_DE.UTF-8", "Europe/Berlin", kSummerInstant, "04.07.21, 07:06" },
        { "en_US.UTF-8", "America/New_York", kWinterInstant, "3/4/21, 12:06\u202FAM" },
        { "en_GB.UTF-8", "UTC", kWinterInstant, "04/03/2021, 05:06" },
        { "ja_JP.UTF-8", ":Asia/Tokyo", kWinterInstant, "2021/03/04 14:06" },
        { "C", "UTC", 0.0, "1/1/70, 12:00\u202FAM" },
    };
    for (const Case& c : cases) {
        // LC_ALL and LC_TIME are consulted before LANG, so they are cleared; otherwise the
        // settings of the machine would decide.
        VScopedEnvironment environment {
            { "LC_ALL", nullptr }, { "LC_TIME", nullptr }, { "LANG", c.lang }, { "TZ", c.zone }
        };
        auto formatter = VHostDateFormatter::create();
        ASSERT_TRUE(formatter) << c.lang;
        EXPECT_EQ(formatted(formatter, c.instant), c.expected) << c.lang << " " << c.zone;
    }
}

// A template names the wanted fields and the locale decides their order and punctuation: yMMMd
// puts the day first in German and the month first in American English. Hm asks for the 24-hour
// clock, so the American result has no AM.
TEST(VHostDateFormatter, TemplatesPickTheLocalesBestPattern)
{
    struct Case {
        const char* lang;
        const char* formatTemplate;
        const char* expected;
    } cases[] = {
        { "de_DE.UTF-8", "yMMMd", "4. März 2021" },
        { "en_US.UTF-8", "yMMMd", "Mar 4, 2021" },
        { "en_US.UTF-8", "Hm", "05:06" },
        { "fr_FR.UTF-8", "MMMMd", "4 mars" },
    };
    for (const Case& c : cases) {
        VScopedEnvironment environment { { "LC_ALL", nullptr }, { "LC_TIME", nullptr }, { "LANG", c.lang }, { "TZ", "UTC" } };
        auto formatter = VHostDateFormatter::create();
        ASSERT_TRUE(formatter);
        // Widens each char to one UTF-16 unit, which is right because the templates are plain
        // ASCII.
        std::u16string formatTemplate(c.formatTemplate, c.formatTemplate + strlen(c.formatTemplate));
        ASSERT_TRUE(formatter->setFormatTemplate(formatTemplate)) << c.formatTemplate;
        EXPECT_EQ(formatted(formatter, kWinterInstant), c.expected) << c.lang << " " << c.formatTemplate;
    }
}

TEST(VHostDateFormatter, RefusesWhatItCannotFormat)
{
    VScopedEnvironment environment { { "LC_ALL", "en_US.UTF-8" }, { "TZ", "UTC" } };
    auto formatter = VHostDateFormatter::create();
    ASSERT_TRUE(formatter);
    // Kept to show that the two refused templates below, an empty one and one of 100000 letters,
    // leave the working pattern in place.
    std::u16string before = formatter->pattern();
    EXPECT_FALSE(before.empty());
    EXPECT_FALSE(formatter->setFormatTemplate(u""));
    EXPECT_FALSE(formatter->setFormatTemplate(std::u16string(100000, u'y')));
    EXPECT_EQ(formatter->pattern(), before);

    // Starts with text in it, so the check after the refused NAN shows that the output is emptied
    // and nothing old is left for the caller.
    std::u16string text = u"left over";
    EXPECT_FALSE(formatter->format(NAN, &text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(formatter->format(INFINITY, &text));
}

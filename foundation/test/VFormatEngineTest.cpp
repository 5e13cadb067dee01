/*
 * Checks the printf-style formatter behind vCFormatToString and vFormatToString. The helpers
 * formatC and formatUnits run one call on a fresh mutable string and hand back both the UTF-16
 * text and the returned conversion count, and EXPECT_FORMAT compares the two in one step. Expected
 * values come from two sources: literals, where the engine has rules of its own, and snprintf,
 * where it should match the C library. The variadic arguments are untyped, so each call has to
 * pass exactly the type that its format reads.
 */
#include "foundation/text/VFormatEngine.h"

#include "foundation/base/VObject.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>

namespace {

// The result of one format call. The conversion count includes "%%" and conversions that print
// nothing, such as a null string, but not unknown or unfinished directives.
struct Formatted {
    std::u16string text;
    int32_t conversions = 0;
};

// Copies by the stored length instead of stopping at a zero unit, so a stray zero in the output
// would show up as a mismatch.
std::u16string unitsOf(const VString* string)
{
    return std::u16string(string->CFString().characters, string->CFString().length);
}

// Runs the C string entry point. The text is copied out of the sink before the smart pointer goes
// out of scope, so the result doesn't depend on the sink's lifetime.
Formatted formatC(const char* format, ...)
{
    VSmartPtr<VMutableString> sink = VMutableString::string();
    va_list arguments;
    va_start(arguments, format);
    int32_t conversions = vCFormatToString(sink.get(), format, arguments);
    va_end(arguments);
    return { unitsOf(sink.get()), conversions };
}

// Runs the entry point that takes UTF-16 units with a length. The length is a separate parameter
// for two reasons: a test can pass less than the whole format, and va_start needs a last named
// parameter that is not a reference, which format is.
Formatted formatUnits(const std::u16string& format, uint64_t length, ...)
{
    VSmartPtr<VMutableString> sink = VMutableString::string();
    va_list arguments;
    va_start(arguments, length);
    int32_t conversions = vFormatToString(sink.get(), format.data(), length, arguments);
    va_end(arguments);
    return { unitsOf(sink.get()), conversions };
}

// Widens byte by byte without decoding, so it is only right for ASCII. That is enough for the
// snprintf output of numbers compared here.
std::u16string ascii(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// The arguments are evaluated once, in the formatC call; the other uses only turn them into text
// for the failure message. The do/while wrapper makes the macro a single statement, and it scopes
// formatted_ so that the macro can be repeated in one test.
#define EXPECT_FORMAT(expected, count, ...)                                                            \
    do {                                                                                              \
        Formatted formatted_ = formatC(__VA_ARGS__);                                                  \
        EXPECT_EQ(formatted_.text, std::u16string(expected)) << "format " << #__VA_ARGS__;           \
        EXPECT_EQ(formatted_.conversions, count) << "format " << #__VA_ARGS__;                        \
    } while (0)

TEST(VFormatEngineTest, IntegerConversions)
{
    EXPECT_FORMAT(u"  -42", 1, "%5d", -42);
    // Zero padding goes between the sign and the digits, and the sign counts towards the width:
    // "-" plus "0042" fills 5.
    EXPECT_FORMAT(u"-0042", 1, "%05d", -42);
    EXPECT_FORMAT(u"42   |", 1, "%-5d|", 42);
    EXPECT_FORMAT(u"+5", 1, "%+d", 5);
    EXPECT_FORMAT(u" 5", 1, "% d", 5);
    EXPECT_FORMAT(u"-5", 1, "%+d", -5);
    EXPECT_FORMAT(u"+0005", 1, "%+05d", 5);
    // "-" wins over "0": the padding moves to the right and is blank, since zeros there would
    // change the number.
    EXPECT_FORMAT(u"5    |", 1, "%-05d|", 5);
    // The most negative value has no positive counterpart in 32 bits, so this fails if the digits
    // are taken from a plain negation in the same type.
    EXPECT_FORMAT(u"-2147483648", 1, "%d", INT32_MIN);
    EXPECT_FORMAT(u"2147483647", 1, "%i", INT32_MAX);
    EXPECT_FORMAT(u"-9223372036854775808", 1, "%lld", INT64_MIN);
    // A single "l" already selects 64 bits, the same as "ll".
    EXPECT_FORMAT(u"9223372036854775807", 1, "%ld", INT64_MAX);
    EXPECT_FORMAT(u"0", 1, "%d", 0);
    EXPECT_FORMAT(u"4294967295", 1, "%u", UINT32_MAX);
    EXPECT_FORMAT(u"17179869184", 1, "%lu", 17179869184ull);
    EXPECT_FORMAT(u"18446744073709551615", 1, "%llu", UINT64_MAX);
    EXPECT_FORMAT(u"ff", 1, "%x", 255);
    EXPECT_FORMAT(u"FF", 1, "%X", 255);
    EXPECT_FORMAT(u"00000bee", 1, "%08x", 3054);
    EXPECT_FORMAT(u"ffffffffffffffff", 1, "%llx", UINT64_MAX);
    EXPECT_FORMAT(u"101", 1, "%b", 5);
    // Binary gives the longest digit text a 64-bit value can have, 64 digits.
    EXPECT_FORMAT(u"1111111111111111111111111111111111111111111111111111111111111111", 1, "%llb", UINT64_MAX);
    EXPECT_FORMAT(u"10", 1, "%o", 8);
    // Pointers print as bare lowercase hex without a "0x" prefix: 4096 is 1000. A caller that
    // wants the prefix writes it in the format.
    EXPECT_FORMAT(u"1000", 1, "%p", reinterpret_cast<void*>(4096));
    EXPECT_FORMAT(u"    deadbeef", 1, "%12p", reinterpret_cast<void*>(0xDEADBEEF));
    // An integer without a size is read as 32 bits.
    EXPECT_FORMAT(u"-1", 1, "%d", 0xFFFFFFFFu);
    // "h" and "hh" have no effect.
    EXPECT_FORMAT(u"70000 70000", 2, "%hd %hhd", 70000, 70000);
}

// Every width, flag and size against the C library, for the conversions
// where the two agree (a forced or blank sign is the engine's own for
// unsigned conversions).
TEST(VFormatEngineTest, IntegersAgreeWithTheCLibrary)
{
    // The values sit at the edges of 32 and 64 bits. In the narrow pass they are cut to int, so
    // 17179869184 (2 to the 34th) becomes 0 and 4294967295 becomes -1.
    const long long values[] = { 0, 1, -1, 7, -42, 255, 3054, 65535, INT32_MIN, INT32_MAX, 4294967295ll,
        17179869184ll, -17179869184ll, INT64_MIN, INT64_MAX };
    // The pairs check precedence: "-" against "0", and a sign or blank combined with zero padding.
    const char* flagSets[] = { "", "-", "0", "+", " ", "-+", "0+", "0 ", "-0" };
    const char* widths[] = { "", "1", "5", "12", "25" };
    int compared = 0;
    for (char conversion : { 'd', 'i', 'u', 'x', 'X', 'o' }) {
        bool isSigned = conversion == 'd' || conversion == 'i';
        for (const char* flags : flagSets) {
            if (!isSigned && (strchr(flags, '+') || strchr(flags, ' ')))
                continue;
            for (const char* width : widths) {
                for (bool wide : { false, true }) {
                    // Builds directives such as "%-+12lld". The size is written only for the wide
                    // pass.
                    std::string format = std::string("%") + flags + width + (wide ? "ll" : "") + conversion;
                    for (long long value : values) {
                        // Large enough for every case: the widest field is 25, and 64 bits in
                        // octal need 22 digits.
                        char expected[64];
                        Formatted formatted;
                        // The argument's type has to follow the size in the format. Passing a long
                        // long where "%d" reads an int, or the reverse, is undefined for snprintf.
                        if (wide) {
                            snprintf(expected, sizeof expected, format.c_str(), value);
                            formatted = formatC(format.c_str(), value);
                        } else {
                            snprintf(expected, sizeof expected, format.c_str(), int(value));
                            formatted = formatC(format.c_str(), int(value));
                        }
                        EXPECT_EQ(formatted.text, ascii(expected)) << format << " of " << value;
                        ++compared;
                    }
                }
            }
        }
    }
    // Guards against loops that skip their work and pass without comparing anything. The tables
    // give 5100 comparisons: 2700 for the signed conversions and 2400 for the unsigned ones.
    EXPECT_GT(compared, 1000);
}

// Padding far longer than the number itself, on each side and with zeros.
TEST(VFormatEngineTest, WidthsBeyondTheNumberBuffer)
{
    EXPECT_FORMAT(std::u16string(199, u' ') + u"1", 1, "%200d", 1);
    EXPECT_FORMAT(u"1" + std::u16string(199, u' ') + u"|", 1, "%-200d|", 1);
    // The sign takes one of the 200 places, which leaves 198 zeros before the single digit.
    EXPECT_FORMAT(u"-" + std::u16string(198, u'0') + u"1", 1, "%0200d", -1);
    // Integers honour a width of 300 in full, unlike reals, whose width stops at 256.
    EXPECT_FORMAT(u"+" + std::u16string(298, u'0') + u"7", 1, "%+0300lld", 7ll);
}

TEST(VFormatEngineTest, RealConversions)
{
    EXPECT_FORMAT(u"3.141590", 1, "%f", 3.14159);
    // Ties round away from zero: 2.5 gives 3 and -2.5 gives -3. The C library rounds the exact tie
    // to the even digit and prints 2, which is why these cases use literals.
    EXPECT_FORMAT(u"3", 1, "%.0f", 2.5);
    EXPECT_FORMAT(u"-3", 1, "%.0f", -2.5);
    EXPECT_FORMAT(u"003.14", 1, "%06.2f", 3.14159);
    // The sign comes from the value, not from the rounded digits, so a negative number that rounds
    // to zero keeps its "-".
    EXPECT_FORMAT(u"-0.00", 1, "%.2f", -0.001);
    EXPECT_FORMAT(u"0.1", 1, "%.1f", 0.05);
    // 2.25 scales to 22.5, an exact tie, and rounds up to 23.
    EXPECT_FORMAT(u"+2.3", 1, "%+.1f", 2.25);
    EXPECT_FORMAT(u" 1.000000", 1, "% f", 1.0);
    EXPECT_FORMAT(u"0.000000", 1, "%f", 0.0);
    EXPECT_FORMAT(u"1.500   |", 1, "%-8.3f|", 1.5);
    EXPECT_FORMAT(u"   -1.50", 1, "%8.2f", -1.5);
    EXPECT_FORMAT(u"-0001.50", 1, "%08.2f", -1.5);
    EXPECT_FORMAT(u"123456789.123457", 1, "%f", 123456789.1234567);
    // A "." without digits is a precision of 0.
    EXPECT_FORMAT(u"3", 1, "%.f", 2.5);
    // The integer and the fraction come from the same rounding: 1.15 is
    // stored just below 1.15, scales to 114.99999999999999 and rounds to 115.
    EXPECT_FORMAT(u"1.15", 1, "%.2f", 1.15);
    EXPECT_FORMAT(u"2.675", 1, "%.3f", 2.675);
    // 0.29 times 100 is 28.999999999999996 in a double. Cutting off the fraction instead of
    // rounding would print 0.28.
    EXPECT_FORMAT(u"0.29", 1, "%.2f", 0.29);
    // The largest precision here that still fits 64-bit digits: 1.0 scales to 10 to the 19th,
    // below the limit of about 1.8 times 10 to the 19th. One more place would overflow.
    EXPECT_FORMAT(u"1.0000000000000000000", 1, "%.19f", 1.0);
}

TEST(VFormatEngineTest, RealsWithoutADefinedDigitText)
{
    // Beyond the 64-bit digits and for precisions above 19 the digits are
    // those of the exact binary value.
    EXPECT_FORMAT(u"100000000000000000000.00", 1, "%.2f", 1e20);
    // The magnitude is 2 to the 64th, one more than the largest unsigned 64-bit value.
    EXPECT_FORMAT(u"-18446744073709551616", 1, "%.0f", -18446744073709551616.0);
    EXPECT_FORMAT(u"0.5000000000000000000000000", 1, "%.25f", 0.5);
    EXPECT_FORMAT(u"nan", 1, "%f", std::nan(""));
    EXPECT_FORMAT(u"-inf", 1, "%f", -INFINITY);
    // Infinity is padded with blanks even under the "0" flag; zeros before "inf" would make no
    // sense.
    EXPECT_FORMAT(u"  inf", 1, "%05f", INFINITY);
    Formatted huge = formatC("%f", 1.7976931348623157e308);
    // The largest double has 309 digits before the point; the point and the six default decimals
    // add 7.
    EXPECT_EQ(huge.text.size(), 309u + 7u);
    // Widths count up to 256 units.
    Formatted wide = formatC("%300f", 1.0);
    // "1.000000" takes 8 units, so 248 blanks bring the field to 256 rather than the 300 asked
    // for.
    EXPECT_EQ(wide.text, std::u16string(248, u' ') + u"1.000000");
    Formatted precise = formatC("%.2000f", 1.0);
    // The precision is capped as well: 2000 decimals are asked for and 100 are printed.
    EXPECT_EQ(precise.text, u"1." + std::u16string(100, u'0'));
}

// Values away from a rounding tie print as the C library prints them.
TEST(VFormatEngineTest, RealsAgreeWithTheCLibraryAwayFromTies)
{
    // A fixed seed repeats the same values on every run with a given library. The standard leaves
    // the distribution's algorithm open, so another library may draw other values, and the final
    // check uses a lower bound instead of an exact count.
    std::mt19937_64 generator(20240611);
    // Draws the exponent, not the value, so small and large magnitudes from 1e-12 to 1e9 are
    // equally likely.
    std::uniform_real_distribution<double> magnitude(-12.0, 9.0);
    int compared = 0;
    for (int round = 0; round < 4000; ++round) {
        double value = std::pow(10.0, magnitude(generator)) * ((generator() & 1) ? -1.0 : 1.0);
        int precision = int(generator() % 10);
        // The value moved left by the precision, so that its fraction shows how close the last
        // printed digit is to a tie. For 2.25 with one decimal this is 22.5, with fraction 0.5,
        // and the round is skipped.
        double scaled = std::fabs(value) * std::pow(10.0, precision);
        double fraction = scaled - std::floor(scaled);
        // Keep to scaled values that the double product holds to well within
        // the distance from a tie.
        if (scaled > 1e13 || std::fabs(fraction - 0.5) < 1e-2)
            continue;
        const char* flags[] = { "", "+", " ", "0", "-" };
        // A width of 0 lands in the format as the digit 0, which reads as the zero flag with no
        // width, as in "%0.3f". Both sides read it the same way.
        std::string format = std::string("%") + flags[generator() % 5] + std::to_string(generator() % 20) + "."
            + std::to_string(precision) + "f";
        char expected[128];
        snprintf(expected, sizeof expected, format.c_str(), value);
        EXPECT_EQ(formatC(format.c_str(), value).text, ascii(expected)) << format << " of " << value;
        ++compared;
    }
    // Ensures that the skipping above leaves most of the 4000 rounds in use.
    EXPECT_GT(compared, 2500);
}

TEST(VFormatEngineTest, StringConversions)
{
    EXPECT_FORMAT(u"", 1, "%s", static_cast<const char*>(nullptr));
    // A null string prints nothing at all, not even the padding that its width asks for.
    EXPECT_FORMAT(u"", 1, "%10s", static_cast<const char*>(nullptr));
    EXPECT_FORMAT(u"   ab", 1, "%5s", "ab");
    EXPECT_FORMAT(u"ab   |", 1, "%-5s|", "ab");
    EXPECT_FORMAT(u"abcdef", 1, "%3s", "abcdef");
    // Precision has no effect on "%s", unlike in C, where ".1" would print only "a". It can't be
    // used to limit how much of an unterminated buffer is read.
    EXPECT_FORMAT(u"abc", 1, "%.1s", "abc");
    EXPECT_FORMAT(u"caf\u00e9 \U0001F600", 1, "%s", "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // The width of a C string counts its bytes, not the units they become.
    EXPECT_FORMAT(u"   \u00e9", 1, "%5s", "\xC3\xA9");
    EXPECT_FORMAT(u"\u00e9   |", 1, "%-5s|", "\xC3\xA9");
    // Four bytes fill the width of 4, so no blank is added although only two UTF-16 units come
    // out.
    EXPECT_FORMAT(u"\U0001F600", 1, "%4s", "\xF0\x9F\x98\x80");
    // For wide strings the width counts units: four of them in a width of 5 leave one blank.
    EXPECT_FORMAT(u" \u00e9\u00e9\u00e9\u00e9", 1, "%5ls", u"\u00e9\u00e9\u00e9\u00e9");
    EXPECT_FORMAT(u"wide", 1, "%S", u"wide");
    EXPECT_FORMAT(u" wide", 1, "%5ls", u"wide");
    EXPECT_FORMAT(u"", 1, "%5S", static_cast<const VUnichar*>(nullptr));
    EXPECT_FORMAT(u"", 1, "%ls", static_cast<const VUnichar*>(nullptr));
    // Character conversions ignore the width.
    EXPECT_FORMAT(u"A", 1, "%5C", 65);
    EXPECT_FORMAT(u"\u20ac", 1, "%C", 0x20AC);
    EXPECT_FORMAT(u"x", 1, "%3c", 'x');
    // "%c" goes through a signed char, so 0xE9 becomes -23 and widens to the unit 0xFFE9. "%C"
    // takes the unit as given.
    EXPECT_FORMAT(std::u16string(1, VUnichar(0xFFE9)), 1, "%c", 0xE9);

    // A long C string goes through a buffer on the heap.
    std::string longText(10000, 'q');
    // The two-byte character at the very end shows that the long text is decoded to its last byte.
    longText += "\xC3\xA9";
    EXPECT_FORMAT(std::u16string(10000, u'q') + u"\u00e9", 1, "%s", longText.c_str());
}

TEST(VFormatEngineTest, InvalidUTF8)
{
    // The engine reports bad UTF-8 on standard output. Capturing it keeps the test log clear and
    // lets the message be checked; the capture lasts until GetCapturedStdout.
    testing::internal::CaptureStdout();
    // A string argument that is not UTF-8 prints nothing; a literal run stops
    // at the bad sequence and scanning goes on with the next conversion.
    EXPECT_FORMAT(u"[]", 1, "[%s]", "a\xC3");
    // The "z" after the bad byte is lost with the rest of the literal run, but "%d" still prints
    // and takes its argument.
    EXPECT_FORMAT(u"a1", 1, "a\xFFz%d", 1);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("conv utf8"), std::string::npos) << console;
}

TEST(VFormatEngineTest, ObjectConversions)
{
    VSmartPtr<VString> text = VString::stringWithCString("text \xC3\xA9");
    EXPECT_FORMAT(u"(null)", 1, "%N", static_cast<MObject*>(nullptr));
    EXPECT_FORMAT(u"<text \u00e9>", 1, "<%N>", text.get());
    // "%O" and "%n" print foundation objects just as "%N" does.
    EXPECT_FORMAT(u"text \u00e9text \u00e9", 2, "%O%n", text.get(), text.get());
    // The width is ignored.
    EXPECT_FORMAT(u"text \u00e9", 1, "%20N", text.get());
    // "%@" takes a Cocoa object: a Cocoa string prints its own text, another
    // object the description of its foundation equivalent.
    NSObject* cocoaText = text->toNSObject();
    VSmartPtr<VNumber> number = VNumber::numberWithInt(42);
    NSObject* cocoaNumber = number->toNSObject();
    EXPECT_FORMAT(u"text \u00e9 42 (null)", 3, "%@ %@ %@", cocoaText, cocoaNumber, static_cast<void*>(nullptr));
    // The test gives up its references to the converted objects only after the format call has
    // read them.
    cocoaText->release();
    cocoaNumber->release();

    // The root description is the class name.
    VSmartPtr<VObject> plain = newObject<VObject>();
    EXPECT_FORMAT(u"VObject", 1, "%N", plain.get());
}

// Unknown directives vanish together with their flags, width and precision, and an unfinished one
// at the end of the format prints nothing. Neither adds to the count. In the last case the digits
// 1234567890 form the width, the following 1 is taken as an unknown conversion, and "d" is left as
// plain text.
TEST(VFormatEngineTest, UnknownAndUnfinishedDirectives)
{
    EXPECT_FORMAT(u"", 0, "%q");
    EXPECT_FORMAT(u"ab", 0, "a%qb");
    // "%%" counts as a conversion although it takes no argument.
    EXPECT_FORMAT(u"5%", 2, "%d%%", 5);
    // An unknown conversion consumes no argument.
    EXPECT_FORMAT(u"7", 1, "%e%d", 7);
    // "L" is not a known size, so it ends the directive as an unknown conversion and the "x" after
    // it prints as text.
    EXPECT_FORMAT(u"-x-", 0, "-%-08.3Lx-");
    EXPECT_FORMAT(u"abc", 0, "abc%");
    EXPECT_FORMAT(u"abc", 0, "abc%-0");
    EXPECT_FORMAT(u"abc", 0, "abc%12");
    EXPECT_FORMAT(u"abc", 0, "abc%5.");
    EXPECT_FORMAT(u"abc", 0, "abc%.3");
    EXPECT_FORMAT(u"abc", 0, "abc%ll");
    EXPECT_FORMAT(u"abc", 0, "abc%hh");
    EXPECT_FORMAT(u"", 0, "");
    // At most 10 width digits are read; the eleventh is the conversion.
    EXPECT_FORMAT(u"d", 0, "%12345678901d");
}

TEST(VFormatEngineTest, StringFormatsEndAtTheirLengthOrAZeroUnit)
{
    // Four units cover only "x=%d". The rest of the format is not scanned and the string argument
    // stays unread.
    Formatted formatted = formatUnits(u"x=%d|y=%s", 4, 5, "ignored");
    EXPECT_EQ(formatted.text, u"x=5");
    EXPECT_EQ(formatted.conversions, 1);

    std::u16string withZero(u"ab%dc");
    // The zero replaces the "c" by index, because a zero inside the literal would end the string
    // when it is constructed. The length passed below counts past it, so it is the zero that stops
    // the scan.
    withZero[4] = 0;
    withZero += u"de";
    formatted = formatUnits(withZero, withZero.size(), 9);
    EXPECT_EQ(formatted.text, u"ab9");

    std::u16string mixed(u"\u00e9 %5s %N %5.1f%%");
    // The temporary string object lives until the end of this full expression, which covers the
    // whole format call.
    formatted = formatUnits(mixed, mixed.size(), "ab", VString::stringWithCString("s").get(), 2.25);
    EXPECT_EQ(formatted.text, u"\u00e9    ab s   2.3%");
    EXPECT_EQ(formatted.conversions, 4);

    // The length includes the lone "%", which is dropped like an unfinished directive in a C
    // format.
    formatted = formatUnits(u"tail%", 5);
    EXPECT_EQ(formatted.text, u"tail");
}

TEST(VFormatEngineTest, LogLikeLine)
{
    VSmartPtr<VString> name = VString::stringWithCString("VSocketPosix");
    // "0x" is literal text here and "%04X" adds only the digits. "%-6s" pads "read" with two
    // blanks, and the blank in the format follows them.
    Formatted formatted = formatC("%s[%d] %-6s %08.3f %N 0x%04X", "conn", 17, "read", 3.5, name.get(), 0xAB);
    EXPECT_EQ(formatted.text, u"conn[17] read   0003.500 VSocketPosix 0x00AB");
    EXPECT_EQ(formatted.conversions, 6);
}

}

/*
 * Pins down what VString and VMutableString do, from decoding, hashing and cached conversions
 * through parsing, comparing, searching and editing to localised lookup and the exchange with
 * NSString. Many tests walk a table of inputs and expected results, reading text back as UTF-8, or
 * as UTF-16 units where the exact units matter. Addresses are compared where the storage itself is
 * the point, such as a cached conversion or an immutable copy. The locale and the main bundle's
 * resource path outlive a single test, so the tests that change them set them again before they
 * end.
 */
#include "foundation/text/VString.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/Foundation/NSString.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

std::string utf8(const VString* string)
{
    // A missing object and a string that has no UTF-8 form get different markers, so a failed
    // comparison tells which of the two happened.
    if (!string)
        return "<null>";
    const char* text = string->UTF8String();
    return text ? std::string(text) : std::string("<no UTF-8>");
}

template <class T> std::string utf8(const VSmartPtr<T>& string)
{
    return utf8(static_cast<const VString*>(string.get()));
}

std::u16string units(const VString* string)
{
    // The length is passed along, so zero units inside the text are kept and an unpaired surrogate
    // can be compared as it stands.
    return std::u16string(string->CFString().characters, string->length());
}

template <class T> std::u16string units(const VSmartPtr<T>& string)
{
    return units(static_cast<const VString*>(string.get()));
}

VSmartPtr<VString> make(const char* text)
{
    return VString::stringWithUTF8String(text);
}

VSmartPtr<VMutableString> makeMutable(const char* text)
{
    return VMutableString::stringWithCString(text, kVStringEncodingUTF8);
}

std::vector<std::string> strings(const VArray* array)
{
    std::vector<std::string> result;
    for (int64_t i = 0; i < array->count(); ++i)
        result.push_back(utf8(array->objectAtIndex(i).cast<VString>()));
    return result;
}

class VStringTest : public testing::Test { };
}

TEST_F(VStringTest, MakesStringsFromEveryEncodingOfTheTable)
{
    // Rows with zero bytes give an explicit length, because a std::string made from a plain
    // literal would stop at the first one. With kVStringEncodingUnicode a leading byte-order mark
    // picks the order and is dropped: FF FE 41 00 42 00 and FE FF 00 41 00 42 both give "AB".
    // Characters above U+FFFF become two units, so U+1F600 followed by "A" has length 3.
    struct Case {
        int32_t encoding;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        { kVStringEncodingUTF8, "caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00E9 \U0001F600" },
        { kVStringEncodingASCII, "plain", u"plain" },
        { kVStringEncodingUnicode, std::string("\xFF\xFE" "A\0B\0", 6), u"AB" },
        { kVStringEncodingUnicode, std::string("\xFE\xFF\0A\0B", 6), u"AB" },
        { kVStringEncodingWindowsCyrillic, "\xCF\xF0\xE8", u"\u041F\u0440\u0438" },
        { kVStringEncodingUTF16BE, std::string("\0A\x04\x1F", 4), u"A\u041F" },
        { kVStringEncodingUTF16LE, std::string("A\0\x1F\x04", 4), u"A\u041F" },
        // A byte-order mark is a character of its own in the fixed-order forms.
        { kVStringEncodingUTF16BE, std::string("\xFE\xFF\0A", 4), u"\uFEFFA" },
        { kVStringEncodingUTF32BE, std::string("\0\x01\xF6\0\0\0\0A", 8), u"\U0001F600A" },
        { kVStringEncodingUTF32LE, std::string("\0\xF6\x01\0A\0\0\0", 8), u"\U0001F600A" },
        { kVStringEncodingMacRoman, "caf\x8E", u"caf\u00E9" },
        // Any number outside the table is Mac Roman.
        { 12345, "\xA5", u"\u2022" },
        { kVStringEncodingUTF8, "", u"" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VString> string = VString::stringWithBytes(c.bytes.data(), c.bytes.size(), c.encoding);
        ASSERT_TRUE(string) << std::hex << c.encoding;
        EXPECT_EQ(units(string), c.text) << std::hex << c.encoding;
        VSmartPtr<VMutableString> mutableString = VMutableString::stringWithBytes(c.bytes.data(), c.bytes.size(),
            c.encoding);
        ASSERT_TRUE(mutableString) << std::hex << c.encoding;
        EXPECT_EQ(units(mutableString), c.text) << std::hex << c.encoding;
        VSmartPtr<VData> data = VData::dataWithBytes(c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(VString::stringWithData(data, c.encoding)->isEqual(string.get())) << std::hex << c.encoding;
        EXPECT_TRUE(VMutableString::stringWithData(data, c.encoding)->isEqual(string.get())) << std::hex << c.encoding;
    }
}

TEST_F(VStringTest, MakersGiveNullForWhatDoesNotDecode)
{
    // Each row breaks a rule of its encoding. C3 lacks its second byte, FF occurs nowhere in
    // UTF-8, and ED A0 80 would be the surrogate U+D800. E9 is beyond 7-bit ASCII. The UTF-32 rows
    // read as 0x110000, one past the last code point, and as the surrogate U+DC00.
    struct Case {
        int32_t encoding;
        std::string bytes;
    } cases[] = {
        { kVStringEncodingUTF8, "\xC3" },
        { kVStringEncodingUTF8, "a\xFF" },
        { kVStringEncodingUTF8, "\xED\xA0\x80" },
        { kVStringEncodingASCII, "caf\xE9" },
        { kVStringEncodingUTF32LE, std::string("\0\0\x11\0", 4) },
        { kVStringEncodingUTF32BE, std::string("\0\0\xDC\0", 4) },
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(VString::stringWithBytes(c.bytes.data(), c.bytes.size(), c.encoding)) << c.bytes;
        EXPECT_FALSE(VMutableString::stringWithBytes(c.bytes.data(), c.bytes.size(), c.encoding)) << c.bytes;
        // A C string ends at its first zero byte, so the UTF-32 rows cannot be passed this way:
        // they would arrive as empty text.
        if (c.bytes.find('\0') == std::string::npos) {
            EXPECT_FALSE(VString::stringWithCString(c.bytes.c_str(), c.encoding)) << c.bytes;
        }
    }
    EXPECT_FALSE(VString::stringWithCString(nullptr));
    EXPECT_FALSE(VString::stringWithUTF8String(nullptr));
    EXPECT_FALSE(VMutableString::stringWithCString(nullptr));
    EXPECT_FALSE(VString::stringWithUTF16String(nullptr));
    EXPECT_FALSE(VString::stringWithData(nullptr, kVStringEncodingUTF8));
    EXPECT_FALSE(VString::stringWithContentsOfFile(VSTR("/no/such/file"), kVStringEncodingUTF8));
}

TEST_F(VStringTest, OtherMakers)
{
    // An odd last byte of UTF-16 is ignored.
    EXPECT_EQ(VString::stringWithBytes("a\0b\0c", 5, kVStringEncodingUTF16LE)->length(), 2u);
    EXPECT_EQ(units(VString::stringWithUTF16String(u"ab\u00E9")), u"ab\u00E9");
    EXPECT_EQ(VString::string()->length(), 0u);
    EXPECT_EQ(VMutableString::string()->length(), 0u);
    EXPECT_EQ(utf8(VMutableString::stringWithString(VSTR("copy me"))), "copy me");
    EXPECT_EQ(utf8(VMutableString::stringWithString(nullptr)), "");
    // The string uses this very array instead of a copy, which the address check proves, so the
    // characters must outlive it; static storage sees to that. The 7 leaves out the closing zero.
    static const char16_t literal[] = u"literal";
    VSmartPtr<VString> constant = VString::stringWithConstant(literal, 7);
    EXPECT_EQ(constant->CFString().characters, literal);
    EXPECT_EQ(utf8(constant), "literal");
    std::u16string platform = u"platform";
    EXPECT_EQ(utf8(VString::stringWithCFString(VCFStringView { platform.data(), platform.size() })), "platform");

    std::string path = hostPath("/string-file.txt");
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    fputs("file \xC3\xA9", file);
    // Closing flushes the buffered text; the read below could otherwise find an empty or partial
    // file.
    fclose(file);
    VSmartPtr<VString> contents = VString::stringWithContentsOfFile(make(path.c_str()), kVStringEncodingUTF8);
    EXPECT_EQ(utf8(contents), "file \xC3\xA9");
    EXPECT_FALSE(VString::stringWithContentsOfFile(make(path.c_str()), kVStringEncodingASCII));
}

TEST_F(VStringTest, LiteralsAreMadeOncePerCallSite)
{
    std::vector<VString*> seen;
    // One VSTR in a loop is one call site, so all three rounds must yield the same address. Raw
    // pointers are enough to keep them, since the literals live on.
    for (int i = 0; i < 3; ++i)
        seen.push_back(VSTR("once"));
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
    EXPECT_EQ(utf8(seen[0]), "once");
    EXPECT_EQ(units(VSTR("\xC3\xA9t\xC3\xA9")), u"\u00E9t\u00E9");
    // A zero byte inside a literal counts: the length comes from the literal's size, not from
    // scanning for a terminator.
    EXPECT_EQ(VSTR("a\0b")->length(), 3u);
    EXPECT_EQ(VSTR("")->length(), 0u);
    // A literal outlives every holder of it.
    {
        VSmartPtr<VString> held = VSTR("held");
    }
    EXPECT_EQ(utf8(VSTR("held")), "held");
}

TEST_F(VStringTest, ClassKeysAndRootOperations)
{
    VSmartPtr<VString> string = make("text");
    EXPECT_STREQ(string->className(), "VMutableStringCFString");
    EXPECT_EQ(string->className(), VMutableStringCFString::kClassName);
    EXPECT_TRUE(vCast<VString>(string.get()));
    // Any string casts to a mutable one; callers only edit what they made mutable.
    EXPECT_TRUE(vCast<VMutableString>(string.get()));
    EXPECT_TRUE(vCast<VMutableStringCFString>(string.get()));
    // A key that merely spells a base class name is refused, although vCast<VString> succeeds on
    // the same object, so plain text is no substitute for vCast.
    EXPECT_FALSE(string->castTo("VString"));

    EXPECT_TRUE(string->isEqual(makeMutable("text").get()));
    EXPECT_FALSE(string->isEqual(make("Text").get()));
    EXPECT_FALSE(string->isEqual(make("tex").get()));
    EXPECT_FALSE(string->isEqual(nullptr));
    VSmartPtr<VData> data = VData::dataWithBytes("text", 4);
    EXPECT_FALSE(string->isEqual(data.get()));
    // No normalisation: the precomposed and the decomposed form differ.
    EXPECT_FALSE(make("\xC3\xA9")->isEqual(make("e\xCC\x81").get()));

    EXPECT_EQ(string->hash(), makeMutable("text")->hash());
    EXPECT_NE(string->hash(), make("texu")->hash());
    EXPECT_EQ(string->description().get(), string.get());

    VSmartPtr<VObject> copy = string->copy();
    EXPECT_TRUE(copy->isEqual(string.get()));
    // Edits after each copy show that nothing is shared: "!" must not reach the original, and "?"
    // must not reach the text frozen before it.
    VSmartPtr<VMutableString> mutableCopy = string->mutableCopyAsMutableString();
    ASSERT_TRUE(mutableCopy);
    mutableCopy->appendCString("!");
    EXPECT_EQ(utf8(string), "text");
    EXPECT_EQ(utf8(mutableCopy), "text!");
    VSmartPtr<VString> frozen = mutableCopy->copyAsString();
    mutableCopy->appendCString("?");
    EXPECT_EQ(utf8(frozen), "text!");
}

// Dictionary order, and with it property lists and description texts, follows
// the string hash: these values must never change.
TEST_F(VStringTest, TheStringHashIsFixed)
{
    struct Case {
        const char* text;
        uint64_t hash;
    } cases[] = {
        { "", 0x23b13f17d31e82aeull },
        { "a", 0x68a18d8d4d473a25ull },
        { "abcd", 0x76d70820a5df07b1ull },
        { "abcdef", 0x52cdde259ea9188eull },
        { "kKTAgentShouldStart", 0x707395104d7df0fbull },
    };
    for (const Case& c : cases) {
        VSmartPtr<VString> string = make(c.text);
        EXPECT_EQ(string->hash(), c.hash) << c.text;
        EXPECT_EQ(VMutableStringCFString::hashCharacters(string->CFString().characters, string->length()), c.hash);
    }
}

TEST_F(VStringTest, CachedConversions)
{
    VSmartPtr<VString> accented = make("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(accented->cStringUsingEncoding(kVStringEncodingASCII), nullptr);
    const char* first = accented->cStringUsingEncoding(kVStringEncodingUTF8);
    ASSERT_TRUE(first);
    EXPECT_STREQ(first, "\xC3\xA9t\xC3\xA9");
    // UTF8String and the UTF-8 C string share one cached buffer, so the addresses match.
    EXPECT_EQ(accented->UTF8String(), first);
    EXPECT_STREQ(accented->cStringUsingEncoding(kVStringEncodingMacRoman), "\x8Et\x8E");
    // Every conversion of an immutable string stays with it.
    EXPECT_EQ(accented->UTF8String(), first);

    const char* fileSystem = accented->fileSystemRepresentation();
    ASSERT_TRUE(fileSystem);
    EXPECT_STREQ(fileSystem, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(accented->fileSystemRepresentation(), fileSystem);
    // The file-system form has a buffer of its own, even where its bytes equal the UTF-8 ones, as
    // here.
    EXPECT_NE(accented->cStringUsingEncoding(kVStringEncodingUTF8), fileSystem);

    // Encoding 10 writes a byte-order mark before the units of a C string.
    const char* unicode = VSTR("A")->cStringUsingEncoding(kVStringEncodingUnicode);
    ASSERT_TRUE(unicode);
    // The high byte of "A" is zero and would end a C-string comparison early, so four bytes are
    // compared: FF FE 41 00.
    EXPECT_EQ(std::string(unicode, 4), std::string("\xFF\xFE" "A\0", 4));

    // A mutable string converts afresh after a change.
    VSmartPtr<VMutableString> growing = makeMutable("abc");
    const char* before = growing->UTF8String();
    EXPECT_EQ(growing->UTF8String(), before);
    // The text is copied out because the pointer taken before the edit may no longer be valid
    // after it.
    std::string kept(before);
    growing->appendString(VSTR("def"));
    EXPECT_STREQ(growing->UTF8String(), "abcdef");
    EXPECT_EQ(kept, "abc");
    const VUnichar* copyOfUnits = growing->UTF16Characters();
    EXPECT_EQ(std::u16string(copyOfUnits), u"abcdef");
    growing->appendCharacter('g');
    EXPECT_EQ(std::u16string(growing->UTF16Characters()), u"abcdefg");

    VSmartPtr<VString> immutable = make("units");
    EXPECT_EQ(immutable->UTF16Characters(), immutable->UTF16Characters());
    EXPECT_EQ(std::u16string(immutable->UTF16Characters()), u"units");
    EXPECT_EQ(VString::string()->UTF16Characters()[0], 0);
    EXPECT_STREQ(VString::string()->UTF8String(), "");

    // D800 is half of a surrogate pair with no partner, which UTF-8 cannot express, so both
    // conversions give null.
    VSmartPtr<VString> lone = VString::stringWithUTF16String(u"a\xD800");
    EXPECT_EQ(lone->UTF8String(), nullptr);
    EXPECT_EQ(lone->fileSystemRepresentation(), nullptr);
}

TEST_F(VStringTest, CachedConversionsAreTheSameOnEveryThread)
{
    // One immutable string is converted by many threads at once. They may race to make the first
    // conversion for an encoding, but every caller must end up with the same pointer, and that
    // pointer must stay readable.
    VSmartPtr<VString> shared = make("shared text \xC3\xA9 for every thread");
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Each thread writes only its own entry, and the main thread reads them after joining, so the
    // entries need no lock.
    struct Seen {
        const char* utf8 = nullptr;
        const char* macRoman = nullptr;
        const char* fileSystem = nullptr;
        const char* utf16 = nullptr;
        bool consistent = true;
    } seen[kThreads];
    // Holds the threads back until all exist; otherwise the first could finish its rounds before
    // the last starts, and little would overlap.
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            Seen& mine = seen[t];
            for (int round = 0; round < kRounds; ++round) {
                // Each thread asks in another order, so that every kind of
                // conversion is made while another thread reads one.
                for (int k = 0; k < 4; ++k) {
                    // The start shifts with thread and round: in round 0, thread 0 asks in the
                    // order 0, 1, 2, 3 and thread 1 in the order 1, 2, 3, 0.
                    switch ((k + t + round) % 4) {
                    case 0: {
                        const char* p = shared->UTF8String();
                        mine.consistent &= !mine.utf8 || mine.utf8 == p;
                        mine.utf8 = p;
                        break;
                    }
                    case 1: {
                        const char* p = shared->cStringUsingEncoding(kVStringEncodingMacRoman);
                        mine.consistent &= !mine.macRoman || mine.macRoman == p;
                        mine.macRoman = p;
                        break;
                    }
                    case 2: {
                        const char* p = shared->fileSystemRepresentation();
                        mine.consistent &= !mine.fileSystem || mine.fileSystem == p;
                        mine.fileSystem = p;
                        break;
                    }
                    default: {
                        // This text has zero bytes in it when written as UTF-16, so only the
                        // address is checked, not the bytes as a C string.
                        const char* p = shared->cStringUsingEncoding(kVStringEncodingUTF16BE);
                        mine.consistent &= !mine.utf16 || mine.utf16 == p;
                        mine.utf16 = p;
                        break;
                    }
                    }
                }
                // A pointer handed out earlier still reads the text.
                mine.consistent &= strcmp(mine.utf8 ? mine.utf8 : "", "shared text \xC3\xA9 for every thread") == 0
                    || !mine.utf8;
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(seen[t].consistent) << t;
        // Comparing with thread 0 rules out a private buffer per thread; the address checks inside
        // the loop see only one thread's own pointers.
        EXPECT_EQ(seen[t].utf8, seen[0].utf8);
        EXPECT_EQ(seen[t].macRoman, seen[0].macRoman);
        EXPECT_EQ(seen[t].fileSystem, seen[0].fileSystem);
        EXPECT_EQ(seen[t].utf16, seen[0].utf16);
    }
    EXPECT_STREQ(seen[0].utf8, "shared text \xC3\xA9 for every thread");
    EXPECT_STREQ(seen[0].macRoman, "shared text \x8E for every thread");
}

TEST_F(VStringTest, DataUsingEncoding)
{
    // A data object gets no byte-order mark, so "A" takes 2 bytes here, while the C string in the
    // same encoding begins with FF FE.
    VSmartPtr<VData> unicode = VSTR("A")->dataUsingEncoding(kVStringEncodingUnicode);
    ASSERT_TRUE(unicode);
    EXPECT_EQ(unicode->length(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(unicode->bytes()), 2), std::string("A\0", 2));
    EXPECT_FALSE(make("\xC3\xA9")->dataUsingEncoding(kVStringEncodingASCII));
    EXPECT_EQ(VString::string()->dataUsingEncoding(kVStringEncodingUTF8)->length(), 0u);
    // Beyond the stack buffer the bytes are made in a data object of their own.
    std::string large(5000, 'x');
    // The two-byte character comes last, so the total is 5002 bytes, and a size counted in units,
    // 5001, would lose the end.
    large += "\xC3\xA9";
    VSmartPtr<VData> big = make(large.c_str())->dataUsingEncoding(kVStringEncodingUTF8);
    ASSERT_TRUE(big);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big->bytes()), big->length()), large);
    VSmartPtr<VData> utf32 = VSTR("A\xC3\xA9")->dataUsingEncoding(kVStringEncodingUTF32BE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(utf32->bytes()), utf32->length()),
        std::string("\0\0\0A\0\0\0\xE9", 8));
}

TEST_F(VStringTest, ParsesIntegers)
{
    // Spaces, tabs and newlines around the number are skipped, but a vertical tab is not, nor is a
    // gap after the sign. Letters count as digits in either case: "zZ" in base 36 is 35 * 36 + 35
    // = 1295. A "0x" prefix is refused even in base 16. In base 8, "19" gives 1 * 8 + 9 = 17.
    struct Case {
        const char* text;
        int32_t base;
        int32_t result;
        int64_t value;
    } cases[] = {
        { "  -42\n", 10, 0, -42 },
        { "\t+17 ", 10, 0, 17 },
        { "0", 10, 0, 0 },
        { "", 10, -1, 0 },
        { "   ", 10, -1, 0 },
        { "+", 10, -1, 0 },
        { "-", 10, -1, 0 },
        { "12a", 10, -1, 0 },
        { "- 5", 10, -1, 0 },
        { "1 2", 10, -1, 0 },
        { "0x1A", 16, -1, 0 },
        { "1A", 16, 0, 26 },
        { "ff", 16, 0, 255 },
        { "zZ", 36, 0, 35 * 36 + 35 },
        { "19", 8, 0, 17 },
        { "\v5", 10, -1, 0 },
        { "9223372036854775807", 10, 0, INT64_MAX },
        { "-9223372036854775808", 10, 0, INT64_MIN },
        // Values beyond 64 bits fail instead of wrapping.
        { "9223372036854775808", 10, -1, 0 },
        { "-9223372036854775809", 10, -1, 0 },
        { "18446744073709551616", 10, -1, 0 },
        { "99999999999999999999999", 10, -1, 0 },
        { "0000000000000000000000000000042", 10, 0, 42 },
        { "7fffffffffffffff", 16, 0, INT64_MAX },
        { "10000000000000000", 16, -1, 0 },
    };
    for (const Case& c : cases) {
        // The starting value 12345 is a marker: after a failure it must still be there, so a
        // caller's variable keeps its old value.
        int64_t value = 12345;
        VResult result = make(c.text)->getLongLongValue(&value, c.base);
        EXPECT_EQ(result.code(), c.result) << c.text;
        EXPECT_EQ(value, c.result ? 12345 : c.value) << c.text;
        // A null output pointer is allowed and turns the call into a pure check; the code returned
        // stays the same.
        EXPECT_EQ(make(c.text)->getLongValue(nullptr, c.base).code(), c.result) << c.text;
    }

    struct UnsignedCase {
        const char* text;
        int32_t result;
        uint64_t value;
    } unsignedCases[] = {
        { "18446744073709551615", 0, UINT64_MAX },
        { "18446744073709551616", -1, 0 },
        { "+7", 0, 7 },
        { "-1", -1, 0 },
    };
    for (const UnsignedCase& c : unsignedCases) {
        uint64_t value = 12345;
        EXPECT_EQ(make(c.text)->getUnsignedLongLongValue(&value, 10).code(), c.result) << c.text;
        EXPECT_EQ(value, c.result ? 12345 : c.value) << c.text;
    }

    int32_t small = 7;
    // The text is a valid number that does not fit 32 bits, which has its own code, -4, apart from
    // the -1 seen above. 4294967296 is 2^32, and truncation would have stored 0 over the 7.
    EXPECT_EQ(VSTR("4294967296")->getIntValue(&small, 10).code(), -4);
    EXPECT_EQ(small, 7);
    EXPECT_EQ(VSTR("-2147483649")->getIntValue(&small, 10).code(), -4);
    EXPECT_EQ(VSTR("-2147483648")->getIntValue(&small, 10).code(), 0);
    EXPECT_EQ(small, INT32_MIN);
    // The short forms have no way to report failure: out-of-range text, bad text and a negative
    // number read as unsigned come out as 0, the same as a real zero.
    EXPECT_EQ(VSTR("4294967296")->intValue(), 0);
    EXPECT_EQ(VSTR(" 123 ")->intValue(), 123);
    EXPECT_EQ(VSTR("-5")->longValue(), -5);
    EXPECT_EQ(VSTR("-5")->longLongValue(), -5);
    EXPECT_EQ(VSTR("-5")->unsignedLongLongValue(), 0u);
    EXPECT_EQ(VSTR("abc")->longLongValue(), 0);
}

TEST_F(VStringTest, ParsesDoubles)
{
    // Double parsing is lenient where integer parsing is strict: trailing text is ignored, and
    // text without a number succeeds with 0.0. The variable goes in as -1 and then as 250.0, so
    // each write is visible.
    double value = -1;
    EXPECT_EQ(VSTR(" 2.5e2 kB")->getDoubleValue(&value).code(), 0);
    EXPECT_DOUBLE_EQ(value, 250.0);
    EXPECT_EQ(VSTR("none")->getDoubleValue(&value).code(), 0);
    EXPECT_DOUBLE_EQ(value, 0.0);
    EXPECT_DOUBLE_EQ(VSTR("-0.125")->doubleValue(), -0.125);
}

TEST_F(VStringTest, Compares)
{
    // The first difference decides, and length only where there is none: "abd" against "abcd" is 1
    // because 'd' follows 'c' at index 2. Numeric comparison takes digit runs as numbers, so 9
    // comes before 10, yet "a01" and "a1" still do not count as equal.
    struct Case {
        const char* a;
        const char* b;
        uint32_t options;
        int64_t order;
    } cases[] = {
        { "abc", "abcd", 0, -1 },
        { "abcd", "abc", 0, 1 },
        { "abc", "abc", 0, 0 },
        { "abd", "abcd", 0, 1 },
        { "ABC", "abc", 0, -1 },
        { "ABC", "abc", kVStringCompareCaseInsensitive, 0 },
        { "ABCD", "abc", kVStringCompareCaseInsensitive, 1 },
        { "file9", "file10", kVStringCompareNumerically, -1 },
        // The whole receiver takes part, so the longer digit run is greater.
        { "file10", "file9", kVStringCompareNumerically, 1 },
        { "file10", "file9", 0, -1 },
        { "a01", "a1", kVStringCompareNumerically, 1 },
        { "Item 2", "item 10", kVStringCompareNumerically | kVStringCompareCaseInsensitive, -1 },
        // Bits outside the four compare options are dropped.
        { "abc", "ABC", kVStringCompareCaseInsensitive | 2 | 16 | 0x100, 0 },
        { "", "", 0, 0 },
        { "", "a", 0, -1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make(c.a)->compareWithOptions(make(c.b), c.options), c.order)
            << c.a << " " << c.b << " " << c.options;
        // Swapping the sides must flip the sign; a sort relies on that.
        EXPECT_EQ(make(c.b)->compareWithOptions(make(c.a), c.options), -c.order)
            << c.b << " " << c.a << " " << c.options;
    }
    EXPECT_EQ(VSTR("abc")->compare(VSTR("abd")), -1);
    EXPECT_EQ(VSTR("abc")->compare(nullptr), 1);
    EXPECT_EQ(VSTR("xabcx")->compareInRange(VSTR("abc"), 0, 1, 3), 0);
    EXPECT_EQ(VSTR("xabcx")->compareInRange(VSTR("ABC"), kVStringCompareCaseInsensitive, 1, 3), 0);

    EXPECT_EQ(VSTR("abc")->compareCString("abc"), 0);
    EXPECT_LT(VSTR("abc")->compareCString("abd"), 0);
    EXPECT_GT(VSTR("abd")->compareCString("abc"), 0);
    // "é" cannot be written in ASCII, and the result is negative although U+00E9 lies above 'a'.
    EXPECT_LT(VSTR("\xC3\xA9")->compareCString("a", kVStringEncodingASCII), 0);
}

TEST_F(VStringTest, SearchesWithOptions)
{
    VSmartPtr<VString> text = make("one Two one two");
    // The words start at 0, 4, 8 and 12 of 15 units. A match must lie wholly within the range:
    // searching backwards through units 0 to 9 cannot use the "one" at 8, whose last unit is 10,
    // and so finds the one at 0. Anchored matches sit at the range's start, or at its end when
    // also backwards. An empty target is not found.
    struct Case {
        const char* target;
        uint32_t options;
        uint64_t location;
        uint64_t length;
        VRange expected;
    } cases[] = {
        { "one", 0, 0, 15, { 0, 3 } },
        { "one", 0, 1, 14, { 8, 3 } },
        { "one", kVStringCompareBackwards, 0, 15, { 8, 3 } },
        { "one", kVStringCompareBackwards, 0, 10, { 0, 3 } },
        { "TWO", kVStringCompareCaseInsensitive, 0, 15, { 4, 3 } },
        { "two", 0, 0, 15, { 12, 3 } },
        { "Two", kVStringCompareAnchored, 0, 15, { VNotFound, 0 } },
        { "Two", kVStringCompareAnchored, 4, 11, { 4, 3 } },
        { "two", kVStringCompareAnchored | kVStringCompareBackwards, 0, 15, { 12, 3 } },
        { "one", 0, 4, 6, { VNotFound, 0 } },
        { "three", 0, 0, 15, { VNotFound, 0 } },
        { "", 0, 0, 15, { VNotFound, 0 } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text->rangeOfString(make(c.target), c.options, c.location, c.length), c.expected)
            << c.target << " " << c.options << " " << c.location;
    }
    EXPECT_EQ(text->rangeOfString(VSTR("Two")), (VRange { 4, 3 }));
    // Written as a number to fix the value of VNotFound, which is the largest signed 64-bit
    // integer.
    EXPECT_EQ(text->rangeOfString(VSTR("absent")), (VRange { 9223372036854775807ull, 0 }));
    EXPECT_EQ(text->rangeOfString(nullptr), (VRange { VNotFound, 0 }));
    EXPECT_EQ(text->rangeOfStringWithOptions(VSTR("TWO"), kVStringCompareCaseInsensitive | kVStringCompareBackwards),
        (VRange { 12, 3 }));

    EXPECT_TRUE(text->hasPrefix(VSTR("one T")));
    EXPECT_FALSE(text->hasPrefix(VSTR("One")));
    EXPECT_TRUE(text->hasSuffix(VSTR(" two")));
    EXPECT_FALSE(text->hasSuffix(VSTR("Two")));
    // An empty or null prefix is no prefix, in line with the search, where an empty target is not
    // found.
    EXPECT_FALSE(text->hasPrefix(VSTR("")));
    EXPECT_FALSE(text->hasPrefix(nullptr));
    EXPECT_FALSE(VSTR("on")->hasPrefix(VSTR("one")));
}

TEST_F(VStringTest, SplitsAtASeparator)
{
    // An empty piece is kept at the front and in the middle but dropped at the very end, so "a,b,"
    // gives two pieces and "," gives one empty piece. Empty text gives an empty array, not null.
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    } cases[] = {
        { "", ",", {} },
        { "a,b,", ",", { "a", "b" } },
        { "a,,b", ",", { "a", "", "b" } },
        { ",a", ",", { "", "a" } },
        { "a,", ",", { "a" } },
        { "abc", ",", { "abc" } },
        { "a::b::c", "::", { "a", "b", "c" } },
        { ",", ",", { "" } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableArray> pieces = make(c.text)->componentsSeparatedByString(make(c.separator));
        ASSERT_TRUE(pieces) << c.text;
        EXPECT_EQ(strings(pieces.get()), c.pieces) << c.text;
    }
}

TEST_F(VStringTest, PercentEscapes)
{
    VSmartPtr<VString> text = make("a b/c:d");
    // Slash and colon are escaped too, as %2F and %3A, so a path passed in whole does not keep its
    // separators.
    VSmartPtr<VString> escaped = text->stringByAddingPercentEscapes(kVStringEncodingUTF8);
    EXPECT_EQ(utf8(escaped), "a%20b%2Fc%3Ad");
    EXPECT_TRUE(escaped->stringByRemovingPercentEscapes(kVStringEncodingUTF8)->isEqual(text.get()));
    // UTF-8 whatever encoding is passed.
    EXPECT_EQ(utf8(VSTR("\xC3\xA9")->stringByAddingPercentEscapes(kVStringEncodingASCII)), "%C3%A9");
    EXPECT_EQ(utf8(VSTR("%C3%A9")->stringByRemovingPercentEscapes(kVStringEncodingMacRoman)), "\xC3\xA9");
    // Two ways to fail: "zz" are not hex digits, while FF is well formed as an escape but its byte
    // is not UTF-8.
    EXPECT_FALSE(VSTR("%zz")->stringByRemovingPercentEscapes(kVStringEncodingUTF8));
    EXPECT_FALSE(VSTR("%FF")->stringByRemovingPercentEscapes(kVStringEncodingUTF8));
}

TEST_F(VStringTest, DerivedStrings)
{
    VSmartPtr<VString> text = make("Hello, World");
    EXPECT_EQ(utf8(text->substringWithRange(7, 5)), "World");
    EXPECT_EQ(utf8(text->substringFromIndex(7)), "World");
    EXPECT_EQ(utf8(text->substringToIndex(5)), "Hello");
    EXPECT_EQ(utf8(text->stringByAppendingString(VSTR("!"))), "Hello, World!");
    EXPECT_EQ(utf8(text->stringByAppendingString(nullptr)), "Hello, World");
    EXPECT_EQ(utf8(text->stringByReplacingCharactersInRange(0, 5, VSTR("Bye"))), "Bye, World");
    // Matches are taken from the left and do not overlap: units 0 and 1 become "b" and the last
    // "a" remains.
    EXPECT_EQ(utf8(VSTR("aaa")->stringByReplacingOccurrencesOfString(VSTR("aa"), VSTR("b"))), "ba");
    // The range holds units 2 to 4, "b.c", so only the dot at 3 is replaced.
    EXPECT_EQ(utf8(VSTR("a.b.c.d")->stringByReplacingOccurrencesInRange(VSTR("."), VSTR("--"), 0, 2, 3)), "a.b--c.d");
    EXPECT_EQ(utf8(VSTR("abc")->stringByReplacingOccurrencesOfString(VSTR("x"), VSTR("y"))), "abc");
    EXPECT_EQ(utf8(VSTR("AbC")->stringByReplacingOccurrencesOfString(VSTR("B"), VSTR("x"))), "AbC");
    EXPECT_EQ(utf8(VSTR(" \t padded \r\n")->stringByTrimmingWhitespace()), "padded");

    // Immutable results stay immutable: the derived makers hand out
    // strings whose cached conversions are kept.
    VSmartPtr<VString> appended = text->stringByAppendingString(VSTR("?"));
    EXPECT_EQ(appended->UTF16Characters(), appended->UTF16Characters());
    EXPECT_EQ(appended->copy().get(), appended.get());
}

TEST_F(VStringTest, MapsCaseWithTheCurrentLocale)
{
    VSmartPtr<VString> text = make("Istanbul ist in der T\xC3\xBCrkei");
    VCFString::setCurrentLocaleIdentifierForTesting("en_US");
    EXPECT_EQ(utf8(text->uppercaseString()), "ISTANBUL IST IN DER T\xC3\x9CRKEI");
    EXPECT_EQ(utf8(text->lowercaseString()), "istanbul ist in der t\xC3\xBCrkei");
    VCFString::setCurrentLocaleIdentifierForTesting("tr_TR");
    EXPECT_EQ(utf8(text->uppercaseString()), "ISTANBUL \xC4\xB0ST \xC4\xB0N DER T\xC3\x9CRKE\xC4\xB0");
    EXPECT_EQ(utf8(text->lowercaseString()), "\xC4\xB1stanbul ist in der t\xC3\xBCrkei");
    // Set again so that later tests do not run with Turkish rules.
    VCFString::setCurrentLocaleIdentifierForTesting("");

    // The capital form of "ß" is "SS", so the edit in place must grow the text from 6 to 7 units.
    // Lowercasing does not bring "ß" back.
    VSmartPtr<VMutableString> german = makeMutable("Stra\xC3\x9F" "e");
    german->uppercase();
    EXPECT_EQ(utf8(german), "STRASSE");
    german->lowercase();
    EXPECT_EQ(utf8(german), "strasse");
}

TEST_F(VStringTest, Normalises)
{
    // The text is "é" followed by the single character U+FB01, the fi ligature. The canonical
    // forms only split or join the accent; the compatibility forms also replace the ligature by
    // "f" and "i".
    VSmartPtr<VString> text = make("\xC3\xA9\xEF\xAC\x81");
    EXPECT_EQ(units(text->decomposedString()), u"e\u0301\uFB01");
    EXPECT_EQ(units(text->precomposedString()), u"\u00E9\uFB01");
    EXPECT_EQ(units(text->compatibilityDecomposedString()), u"e\u0301fi");
    EXPECT_EQ(units(text->compatibilityPrecomposedString()), u"\u00E9fi");
    EXPECT_EQ(units(make("e\xCC\x81")->precomposedString()), u"\u00E9");
    // The results are mutable.
    VSmartPtr<VMutableString> normalised = text->decomposedString();
    normalised->appendCharacter('!');
    EXPECT_EQ(units(normalised), u"e\u0301\uFB01!");
}

TEST_F(VStringTest, EditsMutableStrings)
{
    VSmartPtr<VMutableString> s = VMutableString::string();
    s->appendString(VSTR("abc"));
    s->appendString(nullptr);
    s->appendCharacters(u"de", 2);
    s->appendCharacter('f');
    s->appendCharacterRepeated('-', 3);
    s->appendCString("\xC3\xA9");
    // This encoding number is outside the table, so the byte is read as Mac Roman, where E9 is
    // "È", not "é".
    s->appendCString("\xE9", kVStringEncodingMacRoman + 1000);
    s->appendUTF8CString("!");
    EXPECT_EQ(units(s), u"abcdef---\u00E9\u00C8!");
    // A C string that does not decode leaves the text unchanged.
    s->appendCString("\xFF");
    EXPECT_EQ(units(s), u"abcdef---\u00E9\u00C8!");

    s->setString(VSTR("0123456789"));
    // The pairs of numbers are location and length: 2 and 3 remove "234".
    s->deleteCharactersInRange(2, 3);
    EXPECT_EQ(utf8(s), "0156789");
    s->insertString(VSTR("xy"), 1);
    EXPECT_EQ(utf8(s), "0xy156789");
    s->replaceCharactersInRange(0, 3, VSTR("A"));
    EXPECT_EQ(utf8(s), "A156789");
    s->appendCharactersOfString(VSTR("abcdef"), 2, 3);
    s->appendCharactersOfString(VSTR("abcdef"), 0, 0);
    EXPECT_EQ(utf8(s), "A156789cde");
    // The receiver as its own argument.
    s->appendString(s);
    EXPECT_EQ(utf8(s), "A156789cdeA156789cde");
    s->insertString(s, 0);
    // Ten units, doubled by the append and again by the insert, make 40; reading the source while
    // it changes would spoil this.
    EXPECT_EQ(s->length(), 40u);
    s->removeAllCharacters();
    EXPECT_EQ(s->length(), 0u);

    s->setString(VSTR("a-b-c-d"));
    EXPECT_EQ(s->replaceOccurrencesOfString(VSTR("-"), VSTR("+="), 0), 3u);
    EXPECT_EQ(utf8(s), "a+=b+=c+=d");
    // The range covers units 0 to 4, "a+=b+". The second "+=" spans units 4 and 5 and crosses its
    // end, so just one is removed.
    EXPECT_EQ(s->replaceOccurrencesInRange(VSTR("+="), VSTR(""), 0, 0, 5), 1u);
    EXPECT_EQ(utf8(s), "ab+=c+=d");
    EXPECT_EQ(s->replaceOccurrencesOfString(VSTR("zz"), VSTR("y"), 0), 0u);

    // The bytes E2 80 A8 are U+2028, the line separator, which counts as whitespace here.
    s->setString(VSTR("\n\t trimmed \xE2\x80\xA8"));
    s->trimWhitespace();
    EXPECT_EQ(utf8(s), "trimmed");

    s->removeAllCharacters();
    // Each call returns the string for chaining, and nothing is put between the numbers.
    // 4000000000 would come out negative if treated as a signed 32-bit value.
    s->appendInt(-12)->appendUnsigned(4000000000u)->appendInt64(-9000000000ll);
    EXPECT_EQ(utf8(s), "-124000000000-9000000000");
}

TEST_F(VStringTest, AppendsUTF8BytesSequenceBySequence)
{
    // Unlike the makers, which refuse the whole text, this appends what decodes and stops at the
    // first bad sequence, dropping the rest: "x" stays before the cut-off E2 82, and the "z" after
    // ED A0 80 is lost. C0 80 is accepted as a zero unit, which is why that row states its length.
    struct Case {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        { "A\xC3" "A", u"A" },
        { "ok \xC3\xA9 \xF0\x9F\x98\x80", u"ok \u00E9 \U0001F600" },
        { "ab\x80", u"ab" },
        { "x\xE2\x82", u"x" },
        { "\xC0\x80z", std::u16string(u"\0z", 2) },
        { "\xED\xA0\x80z", u"" },
        { "\xF8\x88\x80\x80\x80", u"" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableString> s = VMutableString::string();
        s->appendUTF8Bytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(units(s), c.text) << c.bytes;
    }
}

TEST_F(VStringTest, Formats)
{
    VSmartPtr<VString> formatted = VString::stringWithFormat(VSTR("%d-%s"), 42, "x");
    EXPECT_EQ(utf8(formatted), "42-x");
    EXPECT_EQ(formatted->copy().get(), formatted.get());
    EXPECT_EQ(utf8(VString::stringWithCStringFormat("%u/%lld", 7u, -3ll)), "7/-3");
    VSmartPtr<VMutableString> mutableFormatted = VMutableString::stringWithFormat(VSTR("%d"), 1);
    mutableFormatted->appendCFormat("+%d", 2);
    // The result is not the added length: "=3!" has three characters and the call gives 2.
    EXPECT_EQ(mutableFormatted->appendFormat(VSTR("=%d%s"), 3, "!"), 2);
    EXPECT_EQ(utf8(mutableFormatted), "1+2=3!");
    EXPECT_EQ(utf8(VSTR("a")->stringByAppendingFormat(VSTR("%d"), 5)), "a5");
}

TEST_F(VStringTest, LooksUpLocalisedStrings)
{
    std::string resources = VHostSettings::root() + "/StringResources";
    // The result is ignored because the folder may remain from an earlier run; a real failure
    // shows up when the file cannot be opened.
    mkdir(resources.c_str(), 0755);
    FILE* file = fopen((resources + "/Localizable.strings").c_str(), "wb");
    ASSERT_TRUE(file);
    fputs("\"Disconnect\" = \"Trennen\";\n", file);
    fclose(file);
    VCFBundle::setMainBundleResourcesPathForTesting(resources);
    EXPECT_EQ(utf8(VString::localizedString("Disconnect")), "Trennen");
    EXPECT_EQ(utf8(VString::localizedString(nullptr, "Disconnect")), "Trennen");
    EXPECT_EQ(utf8(VString::localizedStringForString(VSTR("Disconnect"))), "Trennen");
    // A key without a translation comes back as its own text, so there is still something to show.
    EXPECT_EQ(utf8(VString::localizedString("Not translated")), "Not translated");
    EXPECT_FALSE(VString::localizedString(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(VString::localizedStringForString(nullptr));
    // This path is static too, so it is set again for the tests that follow.
    VCFBundle::setMainBundleResourcesPathForTesting("");
}

// Every path that makes strings gives them back. The body runs twice: the
// literals it uses are made in the first run and live on, so only the second
// run is counted.
TEST_F(VStringTest, GivesBackEveryString)
{
#ifdef V_OBJECT_CHECKS
    // The counts are compared only in builds with V_OBJECT_CHECKS; elsewhere the test has an empty
    // body. Most results are discarded at once, so a maker that keeps one reference too many
    // leaves an object alive.
    auto body = [] {
        VSmartPtr<VString> text = make("a,b/c.d \xC3\xA9");
        (void)text->componentsSeparatedByString(VSTR(","));
        (void)text->pathComponents();
        (void)text->stringByDeletingPathExtension();
        (void)text->lastPathComponent();
        (void)text->stringByJoiningPathComponentsWithSeparator(VSTR("\\"));
        (void)text->uppercaseString();
        (void)text->decomposedString();
        (void)text->stringByAddingPercentEscapes(kVStringEncodingUTF8)->stringByRemovingPercentEscapes(
            kVStringEncodingUTF8);
        (void)text->dataUsingEncoding(kVStringEncodingUTF16BE);
        (void)text->UTF8String();
        (void)text->fileSystemRepresentation();
        (void)VString::stringWithFormat(VSTR("%d %@"), 5, text.get());
        VSmartPtr<VMutableString> edited = text->mutableCopyAsMutableString();
        edited->appendString(text);
        (void)edited->UTF16Characters();
        edited->replaceOccurrencesOfString(VSTR("b"), VSTR("bb"), 0);
        (void)edited->copy();
    };
    body();
    int64_t before = VObject::liveObjectCount("VMutableStringCFString");
    int64_t totalBefore = VObject::liveObjectTotal();
    body();
    // The first count catches a leaked string; the total also catches objects of other classes,
    // such as the arrays and data made on the way.
    EXPECT_EQ(VObject::liveObjectCount("VMutableStringCFString"), before);
    EXPECT_EQ(VObject::liveObjectTotal(), totalBefore);
#endif
}

TEST_F(VStringTest, CrossesTheCocoaBridge)
{
    // Declared first and therefore destroyed last, so objects left to the pool stay valid for the
    // whole test.
    NSAutoreleasePool pool;
    VSmartPtr<VString> text = make("caf\xC3\xA9");
    NSObject* cocoa = text->toNSObject();
    ASSERT_TRUE(cocoa);
    ASSERT_TRUE(cocoa->isKindOfClass<NSString>());
    EXPECT_EQ(static_cast<NSString*>(cocoa)->text(), u"caf\u00E9");
    // The caller holds the one reference to this object, which the release below gives back; the
    // pointer must not be used after that.
    EXPECT_EQ(cocoa->retainCount(), 1);
    VSmartPtr<VString> back = VString::stringWithNSString(static_cast<NSString*>(cocoa));
    EXPECT_TRUE(back->isEqual(text.get()));
    cocoa->release();
    EXPECT_FALSE(VString::stringWithNSString(nullptr));

    // No release follows here, unlike for toNSObject: the caller does not own this object.
    NSString* value = text->NSStringValue();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->text(), u"caf\u00E9");
    EXPECT_EQ(VString::localizedNSString("Untranslated")->text(), u"Untranslated");
    EXPECT_EQ(VString::localizedNSString(nullptr), nullptr);
}

/*
 * Runs the same text through VString or its converter, ICU and, where it has a counterpart,
 * std::u16string, so that the rows of one group can be compared. The conversion benchmarks take
 * one of two large UTF-8 texts, chosen by their argument. The compare, hash and find benchmarks
 * take the argument as a length in UTF-16 units and cut their input from the mixed text. Inputs
 * are built before the timed loops, and the two large texts are made once, on first use, and then
 * shared.
 */
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VCFString.h"

#include <benchmark/benchmark.h>

#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

// Strings against ICU and std::u16string: UTF-8 to UTF-16 to UTF-8 on 10 MB of
// text (mostly ASCII, and mixed scripts), and compare, hash and find.
namespace {

// ICU takes lengths as int32_t; even the largest buffer here, about three times this size, stays
// well within that.
constexpr size_t kTextBytes = 10 * 1024 * 1024;

// English prose with an accented letter now and then.
const std::string& asciiHeavyText()
{
    static const std::string text = [] {
        const char* words[] = { "the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dogs, ", "and ",
            "caf\xC3\xA9 ", "session ", "display\n" };
        std::string result;
        // The loop stops at the first word that reaches the target. The longest word has 8 bytes,
        // so the text runs over by at most 7 and never outgrows the reserve.
        result.reserve(kTextBytes + 32);
        // The term i / 5 shifts the order, which would otherwise repeat every 12 words: i = 0 to 5
        // picks words 0, 7, 2, 9, 4 and 0, where 7 * i alone would end on 11.
        for (size_t i = 0; result.size() < kTextBytes; ++i)
            result += words[(i * 7 + i / 5) % (sizeof(words) / sizeof(words[0]))];
        // The cut may fall inside the two-byte letter. The loop below removes trailing
        // continuation and lead bytes until an ASCII byte is last, so the text stays valid UTF-8;
        // a whole accented letter at the end goes too.
        result.resize(kTextBytes - 16);
        while ((uint8_t(result.back()) & 0xC0) == 0x80 || uint8_t(result.back()) >= 0xC0)
            result.pop_back();
        return result;
    }();
    return text;
}

// Latin, Cyrillic, Greek, CJK and emoji in turn.
const std::string& mixedScriptText()
{
    static const std::string text = [] {
        const char* words[] = { "hello ", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
            "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5 ", "\xE4\xB8\x96\xE7\x95\x8C ", "\xF0\x9F\x98\x80 ",
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", "na\xC3\xAFve " };
        std::string result;
        result.reserve(kTextBytes + 32);
        // Only whole words are added and nothing is cut, so no character is split. One round of
        // the seven words has 59 bytes, and the text ends 8 bytes past the target.
        for (size_t i = 0; result.size() < kTextBytes; ++i)
            result += words[i % (sizeof(words) / sizeof(words[0]))];
        return result;
    }();
    return text;
}

const std::string& textFor(int64_t kind)
{
    return kind ? mixedScriptText() : asciiHeavyText();
}

// One round trip per iteration into fresh storage: a new string from the
// bytes, then its UTF-8 form.
void roundTripVString(benchmark::State& state)
{
    const std::string& text = textFor(state.range(0));
    for (auto _ : state) {
        // The string is released at the end of each iteration, so its allocation and release are
        // timed, as malloc and free are in the ICU version.
        VSmartPtr<VString> string = VString::stringWithBytes(text.data(), text.size(), kVStringEncodingUTF8);
        const char* back = string->UTF8String();
        benchmark::DoNotOptimize(back);
    }
    // The text counts once per iteration, though it is converted in both directions.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void roundTripICU(benchmark::State& state)
{
    const std::string& text = textFor(state.range(0));
    for (auto _ : state) {
        // ICU calls do nothing when the code already holds a failure, so it starts afresh each
        // time, and a failed first conversion makes the second a no-op.
        UErrorCode error = U_ZERO_ERROR;
        // UTF-8 never yields more UTF-16 units than it has bytes: one byte gives one unit and four
        // bytes give two. The extra unit is for the terminator.
        UChar* units = static_cast<UChar*>(malloc((text.size() + 1) * sizeof(UChar)));
        int32_t unitCount = 0;
        u_strFromUTF8(units, int32_t(text.size() + 1), &unitCount, text.data(), int32_t(text.size()), &error);
        // A unit needs at most three bytes in UTF-8; a surrogate pair takes four for its two
        // units.
        char* back = static_cast<char*>(malloc(size_t(unitCount) * 3 + 1));
        int32_t byteCount = 0;
        u_strToUTF8(back, unitCount * 3 + 1, &byteCount, units, unitCount, &error);
        benchmark::DoNotOptimize(back);
        free(back);
        free(units);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The converters alone, into buffers made once.
void convertHostLayer(benchmark::State& state)
{
    const std::string& text = textFor(state.range(0));
    // Sized for the worst case as in roundTripICU, but outside the loop, so the difference from
    // the round trips shows what fresh storage costs.
    std::u16string units(text.size() + 1, u'\0');
    std::string back(text.size() * 3 + 1, '\0');
    for (auto _ : state) {
        uint64_t unitCount = 0, byteCount = 0;
        // The call passes no capacity for units, so the buffer must already have room for one unit
        // per input byte. The count it returns sets the length of the view that is encoded next.
        VCFString::decode(kVCFStringEncodingUTF8, false, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
            units.data(), &unitCount);
        VCFString::encode(kVCFStringEncodingUTF8, false, VCFStringView { units.data(), unitCount },
            reinterpret_cast<uint8_t*>(back.data()), back.size(), &byteCount);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void convertICU(benchmark::State& state)
{
    const std::string& text = textFor(state.range(0));
    std::u16string units(text.size() + 1, u'\0');
    std::string back(text.size() * 3 + 1, '\0');
    for (auto _ : state) {
        UErrorCode error = U_ZERO_ERROR;
        int32_t unitCount = 0, byteCount = 0;
        u_strFromUTF8(reinterpret_cast<UChar*>(units.data()), int32_t(units.size()), &unitCount, text.data(),
            int32_t(text.size()), &error);
        u_strToUTF8(back.data(), int32_t(back.size()), &byteCount, reinterpret_cast<const UChar*>(units.data()),
            unitCount, &error);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The units of a text of n units, and the same text with its last unit changed.
std::u16string unitsOfLength(int64_t n)
{
    // Decodes the whole mixed text and takes its first n units, repeating it if n is larger. The
    // cut goes by units: each round of words has 35, with the emoji's pair at 22 and 23, so n = 23
    // would split it. The registered lengths 16, 64 and 1 << 20 do not.
    const std::string& text = mixedScriptText();
    VSmartPtr<VString> string = VString::stringWithBytes(text.data(), text.size(), kVStringEncodingUTF8);
    std::u16string units(string->CFString().characters, string->length());
    std::u16string result;
    while (int64_t(result.size()) < n)
        result += units.substr(0, size_t(n) - result.size());
    return result;
}

VSmartPtr<VString> stringOf(const std::u16string& units)
{
    return VString::stringWithCFString(VCFStringView { units.data(), units.size() });
}

void compareVString(benchmark::State& state)
{
    std::u16string a = unitsOfLength(state.range(0));
    std::u16string b = a;
    // The texts contain no '~', so the two differ in the last unit alone and a comparison from the
    // front has to go through the full length. The length must be at least 1.
    b.back() = u'~';
    VSmartPtr<VString> x = stringOf(a), y = stringOf(b);
    for (auto _ : state)
        benchmark::DoNotOptimize(x->compare(y));
}

void compareU16String(benchmark::State& state)
{
    std::u16string a = unitsOfLength(state.range(0));
    std::u16string b = a;
    b.back() = u'~';
    for (auto _ : state)
        benchmark::DoNotOptimize(a.compare(b));
}

void compareICU(benchmark::State& state)
{
    std::u16string a = unitsOfLength(state.range(0));
    std::u16string b = a;
    b.back() = u'~';
    for (auto _ : state) {
        // The final false asks for code unit order, which is also how std::u16string compares.
        benchmark::DoNotOptimize(u_strCompare(reinterpret_cast<const UChar*>(a.data()), int32_t(a.size()),
            reinterpret_cast<const UChar*>(b.data()), int32_t(b.size()), false));
    }
}

void hashVString(benchmark::State& state)
{
    // Only hash() is timed, on one string that lives through all iterations.
    VSmartPtr<VString> x = stringOf(unitsOfLength(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(x->hash());
}

void hashU16String(benchmark::State& state)
{
    std::u16string a = unitsOfLength(state.range(0));
    std::hash<std::u16string> hasher;
    for (auto _ : state)
        benchmark::DoNotOptimize(hasher(a));
}

// The needle stands at the very end of the text.
void findVString(benchmark::State& state)
{
    std::u16string a = unitsOfLength(state.range(0));
    std::u16string needle = u"needle";
    a.replace(a.size() - needle.size(), needle.size(), needle);
    VSmartPtr<VString> x = stringOf(a), n = stringOf(needle);
    for (auto _ : state)
        benchmark::DoNotOptimize(x->rangeOfString(n));
}

void findU16String(benchmark::State& state)
{
    std::u16string a = unitsOfLength(state.range(0));
    std::u16string needle = u"needle";
    a.replace(a.size() - needle.size(), needle.size(), needle);
    for (auto _ : state)
        benchmark::DoNotOptimize(a.find(needle));
}

void findICU(benchmark::State& state)
{
    std::u16string a = unitsOfLength(state.range(0));
    std::u16string needle = u"needle";
    a.replace(a.size() - needle.size(), needle.size(), needle);
    for (auto _ : state) {
        // Besides matching units, ICU checks that a match does not begin or end in the middle of a
        // surrogate pair.
        benchmark::DoNotOptimize(u_strFindFirst(reinterpret_cast<const UChar*>(a.data()), int32_t(a.size()),
            reinterpret_cast<const UChar*>(needle.data()), int32_t(needle.size())));
    }
}

}

// Argument 0: mostly ASCII; 1: mixed scripts.
BENCHMARK(roundTripVString)->Name("UTF8RoundTrip:VString")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(roundTripICU)->Name("UTF8RoundTrip:ICU")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(convertHostLayer)->Name("UTF8Convert:VCFString")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(convertICU)->Name("UTF8Convert:ICU")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The short length mostly shows the cost of a call, the long one, 1048576 units or 2 MB, the speed
// over the data.
BENCHMARK(compareVString)->Name("Compare:VString")->Arg(16)->Arg(1 << 20);
BENCHMARK(compareU16String)->Name("Compare:std::u16string")->Arg(16)->Arg(1 << 20);
BENCHMARK(compareICU)->Name("Compare:ICU")->Arg(16)->Arg(1 << 20);
BENCHMARK(hashVString)->Name("Hash:VString")->Arg(16)->Arg(1 << 20);
BENCHMARK(hashU16String)->Name("Hash:std::u16string")->Arg(16)->Arg(1 << 20);
BENCHMARK(findVString)->Name("Find:VString")->Arg(64)->Arg(1 << 20);
BENCHMARK(findU16String)->Name("Find:std::u16string")->Arg(64)->Arg(1 << 20);
BENCHMARK(findICU)->Name("Find:ICU")->Arg(64)->Arg(1 << 20);

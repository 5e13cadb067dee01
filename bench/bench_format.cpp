/*
 * Times three kinds of formatting, a mixed log line, integers and a real number, each done by
 * three formatters over the same sequence of values. A benchmark builds its buffer once, then on
 * each pass advances the value and overwrites or empties that buffer, so buffer set-up stays out
 * of the loop. The results go to DoNotOptimize, without which the compiler could drop the work.
 */
#include "foundation/text/VFormatEngine.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdarg>
#include <cstdio>

// Formatting a log-like line into a reused buffer: our engine appending to a
// mutable string, the C library's snprintf and {fmt} writing bytes.

namespace {

// The foundation's conversions ("%N") are not printf's, so the formats go
// through the argument-list entry rather than the checked variadic one.
int32_t appendLine(VMutableString* line, const char* format, ...)
{
    // The list belongs to this call: it is ended here after the engine has read it, and the
    // engine's count is passed on.
    va_list arguments;
    va_start(arguments, format);
    int32_t conversions = line->appendCFormatV(format, arguments);
    va_end(arguments);
    return conversions;
}

const char* const kWord = "VSocketPosix";
// The engine gets this text as an object through "%N", the other two as a plain string, so the
// lines carry the same content.
const char* const kObjectText = "connection 10.0.0.7:5938";

void logLineOurs(benchmark::State& state)
{
    VSmartPtr<VString> object = VString::stringWithCString(kObjectText);
    VSmartPtr<VMutableString> line = VMutableString::string();
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        // Without this the engine would append to the previous line and the string would grow with
        // every pass.
        line->removeAllCharacters();
        appendLine(line.get(), "%d %s %f %N", int(value), kWord, 3.25 * double(value), object.get());
        benchmark::DoNotOptimize(line->length());
    }
}

void logLineSnprintf(benchmark::State& state)
{
    char line[256];
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        int length = snprintf(line, sizeof line, "%d %s %f %s", int(value), kWord, 3.25 * double(value), kObjectText);
        benchmark::DoNotOptimize(length);
        // Only the length is passed to DoNotOptimize; this makes the compiler treat the characters
        // in the buffer as read too.
        benchmark::ClobberMemory();
    }
}

void logLineFmt(benchmark::State& state)
{
    fmt::memory_buffer line;
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        line.clear();
        // The explicit f gives six decimals as %f does, 3.250000 on the first pass, where plain {}
        // would give the shortest form 3.25.
        fmt::format_to(std::back_inserter(line), "{} {} {:f} {}", int(value), kWord, 3.25 * double(value),
            kObjectText);
        benchmark::DoNotOptimize(line.size());
    }
}

void integersOurs(benchmark::State& state)
{
    VSmartPtr<VMutableString> line = VMutableString::string();
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        line->removeAllCharacters();
        // On the third pass this gives id=3 size=3145728 flags=00000015: 3 shifted by 20 bits, and
        // 21 in hexadecimal padded to eight digits.
        appendLine(line.get(), "id=%d size=%llu flags=%08x", int(value), static_cast<unsigned long long>(value) << 20,
            unsigned(value * 7));
        benchmark::DoNotOptimize(line->length());
    }
}

void integersSnprintf(benchmark::State& state)
{
    char line[128];
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        int length = snprintf(line, sizeof line, "id=%d size=%llu flags=%08x", int(value),
            static_cast<unsigned long long>(value) << 20, unsigned(value * 7));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
}

void integersFmt(benchmark::State& state)
{
    fmt::memory_buffer line;
    int64_t value = 0;
    for (auto _ : state) {
        ++value;
        line.clear();
        fmt::format_to(std::back_inserter(line), "id={} size={} flags={:08x}", int(value),
            static_cast<unsigned long long>(value) << 20, unsigned(value * 7));
        benchmark::DoNotOptimize(line.size());
    }
}

void realOurs(benchmark::State& state)
{
    VSmartPtr<VMutableString> line = VMutableString::string();
    double value = 0.125;
    for (auto _ : state) {
        // Both numbers are exact in binary, so the sums start without rounding error: 1.1875, then
        // 2.25, printed as 1.188 and 2.250.
        value += 1.0625;
        line->removeAllCharacters();
        appendLine(line.get(), "%.3f", value);
        benchmark::DoNotOptimize(line->length());
    }
}

void realSnprintf(benchmark::State& state)
{
    char line[64];
    double value = 0.125;
    for (auto _ : state) {
        value += 1.0625;
        int length = snprintf(line, sizeof line, "%.3f", value);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
}

void realFmt(benchmark::State& state)
{
    fmt::memory_buffer line;
    double value = 0.125;
    for (auto _ : state) {
        value += 1.0625;
        line.clear();
        fmt::format_to(std::back_inserter(line), "{:.3f}", value);
        benchmark::DoNotOptimize(line.size());
    }
}

}

// The part before the colon names the task and the part after it the formatter, so results can be
// paired.
BENCHMARK(logLineOurs)->Name("FormatLogLine:ours");
BENCHMARK(logLineSnprintf)->Name("FormatLogLine:snprintf");
BENCHMARK(logLineFmt)->Name("FormatLogLine:fmt");
BENCHMARK(integersOurs)->Name("FormatIntegers:ours");
BENCHMARK(integersSnprintf)->Name("FormatIntegers:snprintf");
BENCHMARK(integersFmt)->Name("FormatIntegers:fmt");
BENCHMARK(realOurs)->Name("FormatReal:ours");
BENCHMARK(realSnprintf)->Name("FormatReal:snprintf");
BENCHMARK(realFmt)->Name("FormatReal:fmt");

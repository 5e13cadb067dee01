/*
 * Tells the architecture from the compiler's target and the multimedia instruction sets from the
 * running processor. features asks the CPUID instruction first and turns to /proc/cpuinfo only
 * when that is not available. featuresFromKernel reads the beginning of that report and passes it
 * to featuresFromKernelReport, which finds the flags line and gives each word to setFlag. Each
 * source clears the result before filling it, so one that fails leaves every flag false.
 */
#include "host/Foundation/VHostCPUInfo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// The first processor's block comes first and is a few kilobytes even on
// processors with long flag lists; the rest of a many-core report is not needed.
constexpr size_t kKernelReportLimit = 64 * 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Names must match whole and in lower case, so "sse4_1" does not set sse; other names are ignored.
void setFlag(std::string_view name, VHostCPUFeatures* features)
{
    if (name == "mmx")
        features->mmx = true;
    else if (name == "sse")
        features->sse = true;
    else if (name == "sse2")
        features->sse2 = true;
    else if (name == "mmxext")
        features->mmxExtensions = true;
    else if (name == "3dnow")
        features->threeDNow = true;
    else if (name == "3dnowext")
        features->threeDNowExtensions = true;
}

}

// Describes the build rather than the machine: a 32-bit x86 program answers 1 on a 64-bit
// processor too.
int32_t VHostCPUInfo::architecture()
{
#if defined(__x86_64__)
    return 2;
#elif defined(__i386__)
    return 1;
#elif defined(__aarch64__)
    return 4;
#elif defined(__arm__)
    return 3;
#else
    return 0;
#endif
}

bool VHostCPUInfo::featuresFromProcessor(VHostCPUFeatures* features)
{
    *features = VHostCPUFeatures();
#if defined(__x86_64__) || defined(__i386__)
    // __get_cpuid_max answers 0 when the identification bit of the flags
    // register cannot be toggled, that is when there is no CPUID at all.
    unsigned highest = __get_cpuid_max(0, nullptr);
    if (highest == 0)
        return false;
    unsigned eax, ebx, ecx, edx;
    if (highest >= 1) {
        __cpuid(1, eax, ebx, ecx, edx);
        features->mmx = edx & (1u << 23);
        features->sse = edx & (1u << 25);
        // The MMX extensions are a subset of SSE, so SSE implies them.
        features->mmxExtensions = edx & (1u << 25);
        features->sse2 = edx & (1u << 26);
    }
    unsigned highestExtended = __get_cpuid_max(0x80000000u, nullptr);
    // Extended leaves are numbered from 0x80000000, whose answer is the highest one supported. The
    // check keeps a leaf that the processor does not have from being read as flags.
    if (highestExtended >= 0x80000001u) {
        __cpuid(0x80000001u, eax, ebx, ecx, edx);
        // These two may already be set from leaf 1, so they are only added to: with SSE present
        // and bit 22 clear here, mmxExtensions stays true.
        features->mmx |= bool(edx & (1u << 23));
        features->mmxExtensions |= bool(edx & (1u << 22));
        features->threeDNow = edx & (1u << 31);
        features->threeDNowExtensions = edx & (1u << 30);
    }
    return true;
#else
    return false;
#endif
}

bool VHostCPUInfo::featuresFromKernelReport(const char* text, uint64_t length, VHostCPUFeatures* features)
{
    *features = VHostCPUFeatures();
    std::string_view report(text, size_t(length));
    size_t lineStart = 0;
    while (lineStart < report.size()) {
        size_t lineEnd = report.find('\n', lineStart);
        // A last line without a newline runs to the end of the text; lineStart then passes the end
        // and the loop stops.
        if (lineEnd == std::string_view::npos)
            lineEnd = report.size();
        std::string_view line = report.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, colon);
        // The kernel pads keys before the colon, as in "flags\t\t: fpu". Trimming leaves "flags",
        // and the exact comparison passes over keys such as "vmx flags".
        while (!key.empty() && isBlank(key.back()))
            key.remove_suffix(1);
        if (key != "flags")
            continue;

        std::string_view values = line.substr(colon + 1);
        size_t position = 0;
        while (position < values.size()) {
            while (position < values.size() && isBlank(values[position]))
                ++position;
            size_t end = position;
            while (end < values.size() && !isBlank(values[end]))
                ++end;
            // Blanks at the end of the line leave an empty word, which is skipped.
            if (end > position)
                setFlag(values.substr(position, end - position), features);
            position = end;
        }
        // The kernel lists no separate flag for the MMX extensions that come
        // with SSE.
        features->mmxExtensions |= features->sse;
        // A flags line without known names still counts as found: the answer is true with all
        // flags false.
        return true;
    }
    return false;
}

bool VHostCPUInfo::featuresFromKernel(VHostCPUFeatures* features)
{
    *features = VHostCPUFeatures();
    FILE* file = fopen("/proc/cpuinfo", "re");
    if (!file)
        return false;
    std::string text;
    char buffer[4096];
    while (text.size() < kKernelReportLimit) {
        // A read may bring less than a full buffer before the end of the report, so only 0 bytes,
        // at the end or on an error, stops the loop.
        size_t got = fread(buffer, 1, sizeof(buffer), file);
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    fclose(file);
    // Short reads can carry the text past the limit: 65000 bytes plus a full 4096 make 69096, cut
    // here to 65536.
    if (text.size() > kKernelReportLimit)
        text.resize(kKernelReportLimit);
    return featuresFromKernelReport(text.data(), text.size(), features);
}

VHostCPUFeatures VHostCPUInfo::features()
{
    VHostCPUFeatures detected;
    if (featuresFromProcessor(&detected))
        return detected;
    // The result can be ignored, since a failure leaves detected with no flags set.
    featuresFromKernel(&detected);
    return detected;
}

/*
 * Checks how processor features are detected: by asking the processor, by reading the kernel's
 * report, and by parsing report text given as a string. The first two depend on the machine, so
 * they are compared only where both answer. The parser cases run the same everywhere.
 */
#include "host/Foundation/VHostCPUInfo.h"

#include <gtest/gtest.h>

#include <cstring>

// On other architectures the body is empty and the test passes.
TEST(VHostCPUInfo, ArchitectureOfTheBuild)
{
#if defined(__x86_64__)
    EXPECT_EQ(VHostCPUInfo::architecture(), 2);
#elif defined(__aarch64__)
    EXPECT_EQ(VHostCPUInfo::architecture(), 4);
#endif
}

TEST(VHostCPUInfo, ProcessorAgreesWithTheKernelReport)
{
    VHostCPUFeatures fromProcessor;
    VHostCPUFeatures fromKernel;
    bool haveProcessor = VHostCPUInfo::featuresFromProcessor(&fromProcessor);
    bool haveKernel = VHostCPUInfo::featuresFromKernel(&fromKernel);
#if defined(__x86_64__)
    // MMX, SSE and SSE2 belong to every x86-64 processor, so here the processor must answer and
    // the three flags must be set.
    ASSERT_TRUE(haveProcessor);
    EXPECT_TRUE(fromProcessor.mmx);
    EXPECT_TRUE(fromProcessor.sse);
    EXPECT_TRUE(fromProcessor.sse2);
#endif
    if (haveProcessor && haveKernel) {
        // Compared field by field, so that a failure names the flag on which the two sources
        // differ.
        EXPECT_EQ(fromProcessor.mmx, fromKernel.mmx);
        EXPECT_EQ(fromProcessor.sse, fromKernel.sse);
        EXPECT_EQ(fromProcessor.sse2, fromKernel.sse2);
        EXPECT_EQ(fromProcessor.mmxExtensions, fromKernel.mmxExtensions);
        EXPECT_EQ(fromProcessor.threeDNow, fromKernel.threeDNow);
        EXPECT_EQ(fromProcessor.threeDNowExtensions, fromKernel.threeDNowExtensions);
    }
    VHostCPUFeatures detected = VHostCPUInfo::features();
    if (haveProcessor) {
        // The processor's own answer wins, and the kernel's report counts only when there is none.
        // With neither, nothing is checked.
        EXPECT_EQ(detected, fromProcessor);
    } else if (haveKernel) {
        EXPECT_EQ(detected, fromKernel);
    }
}

// The 3dnow in the first report belongs to processor 1 and must not count. "flags: sse2" shows
// that neither a tab nor a final newline is needed. "vmx flags" is a different line although it
// contains the word, and "flags" without a colon is not a flags line.
TEST(VHostCPUInfo, ReadsTheFirstProcessorsFlagsLine)
{
    struct Case {
        const char* report;
        bool found;
        VHostCPUFeatures expected;
    } cases[] = {
        { "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vme mmx fxsr sse sse2 ht\nbogomips\t: 1\n"
          "\nprocessor\t: 1\nflags\t\t: fpu 3dnow\n",
            true, { true, true, true, true, false, false } },
        { "processor\t: 0\nvendor_id\t: AuthenticAMD\nflags\t\t: fpu mmx mmxext 3dnowext 3dnow\n", true,
            { true, false, false, true, true, true } },
        { "flags: sse2", true, { false, false, true, false, false, false } },
        { "processor\t: 0\nFeatures\t: fp asimd evtstrm\n", false, {} },
        { "vmx flags\t: vnmi preemption_timer\n", false, {} },
        { "", false, {} },
        { "flags", false, {} },
    };
    for (const Case& c : cases) {
        VHostCPUFeatures features;
        // Set beforehand, so the cases without a flags line also show that a failed read clears
        // what the caller had in the structure.
        features.sse2 = true;
        EXPECT_EQ(VHostCPUInfo::featuresFromKernelReport(c.report, strlen(c.report), &features), c.found) << c.report;
        EXPECT_EQ(features, c.expected) << c.report;
    }
}

/*
 * Checks that the shared processor information is the Posix class, stays one object and agrees
 * with the features the host layer reports, and that architecture codes map to their names.
 */
#include "foundation/system/VCPUInfoPosix.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/Foundation/VHostCPUInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

}

TEST(VCPUInfo, TheRegisteredSingletonDescribesThisProcessor)
{
    EXPECT_GE(VClassFactory::count<VCPUInfo>(), 1);
    VSmartPtr<VCPUInfo> info = VCPUInfo::sharedInfo();
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->className(), "VCPUInfoPosix");
    EXPECT_EQ(VCPUInfo::sharedInfo().get(), info.get());

#if defined(__x86_64__)
    // Any x86-64 processor has MMX, SSE and SSE2, and SSE brings the MMX extensions, so these can
    // be expected without asking the host.
    EXPECT_EQ(info->architecture(), kVCPUArchitectureX86_64);
    EXPECT_EQ(text(info->architectureName()), "x86_64");
    EXPECT_TRUE(info->hasMMX());
    EXPECT_TRUE(info->hasSSE());
    EXPECT_TRUE(info->hasSSE2());
    EXPECT_TRUE(info->hasMMXExtensions());
#endif
    VHostCPUFeatures features = VHostCPUInfo::features();
    EXPECT_EQ(info->hasMMX(), features.mmx);
    EXPECT_EQ(info->hasSSE(), features.sse);
    EXPECT_EQ(info->hasSSE2(), features.sse2);
    EXPECT_EQ(info->hasMMXExtensions(), features.mmxExtensions);
    EXPECT_EQ(info->has3DNow(), features.threeDNow);
    EXPECT_EQ(info->has3DNowExtensions(), features.threeDNowExtensions);
}

TEST(VCPUInfo, ArchitectureNames)
{
    // Codes 1 to 5 have names; 0 and 6 lie just outside that range and -1 checks that a negative
    // code also gives "Unknown".
    struct Case {
        int32_t code;
        const char* name;
    } cases[] = {
        { 1, "x86" }, { 2, "x86_64" }, { 3, "ARM" }, { 4, "ARM64" }, { 5, "68k" }, { 0, "Unknown" }, { 6, "Unknown" },
        { -1, "Unknown" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(VCPUInfo::nameOfArchitecture(c.code)), c.name) << c.code;
}

/*
 * Copies the host's instruction set flags into fields during construction, so later queries only
 * read them, while architecture asks the host helper on each call.
 */
#include "foundation/system/VCPUInfoPosix.h"

#include "foundation/base/VClassFactory.h"
#include "host/Foundation/VHostCPUInfo.h"

VCPUInfoPosix::VCPUInfoPosix()
{
    VHostCPUFeatures features = VHostCPUInfo::features();
    m_hasMMX = features.mmx;
    m_hasSSE = features.sse;
    m_hasSSE2 = features.sse2;
    m_hasMMXExtensions = features.mmxExtensions;
    m_has3DNow = features.threeDNow;
    m_has3DNowExtensions = features.threeDNowExtensions;
}

int32_t VCPUInfoPosix::architecture() const
{
    return VHostCPUInfo::architecture();
}

V_REGISTER_IMPLEMENTATION(VCPUInfoPosix, VCPUInfo, 1)

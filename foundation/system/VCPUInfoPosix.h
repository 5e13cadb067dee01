#pragma once

#include "foundation/system/VCPUInfo.h"

// The processor information of the host: the architecture the program was
// built for and the instruction sets that the processor reports about itself
// (through the processor identification instruction), detected once by the
// constructor.
class VCPUInfoPosix final : public VCPUInfo {
    V_OBJECT(VCPUInfoPosix, VCPUInfo)
public:
    VCPUInfoPosix();
    ~VCPUInfoPosix() override = default;

    int32_t architecture() const override;
    bool hasMMX() const override { return m_hasMMX; }
    bool hasSSE() const override { return m_hasSSE; }
    bool hasSSE2() const override { return m_hasSSE2; }
    bool hasMMXExtensions() const override { return m_hasMMXExtensions; }
    bool has3DNow() const override { return m_has3DNow; }
    bool has3DNowExtensions() const override { return m_has3DNowExtensions; }

private:
    bool m_hasMMX = false;
    bool m_hasSSE = false;
    bool m_hasSSE2 = false;
    bool m_hasMMXExtensions = false;
    bool m_has3DNow = false;
    bool m_has3DNowExtensions = false;
};

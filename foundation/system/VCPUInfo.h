#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VString;

// Architecture codes of VCPUInfo::architecture.
enum : int32_t {
    kVCPUArchitectureX86 = 1,
    kVCPUArchitectureX86_64 = 2,
    kVCPUArchitectureARM = 3,
    kVCPUArchitectureARM64 = 4,
    kVCPUArchitecture68k = 5,
};

// What the processor is and which multimedia instruction sets it has, so that
// the codecs can pick their code paths. The platform's implementation is
// bound through the class registry under "VCPUInfo"; sharedInfo hands out the
// one instance, which detects everything once, when it is made, and never
// changes afterwards, so any thread may ask it.
class VCPUInfo : public VObject {
    V_OBJECT(VCPUInfo, VObject)
public:
    // The registry's singleton, or empty when no implementation is registered.
    static VSmartPtr<VCPUInfo> sharedInfo();

    virtual int32_t architecture() const = 0;
    // "x86", "x86_64", "ARM", "ARM64" and "68k" for the codes 1 to 5,
    // "Unknown" for any other.
    virtual VSmartPtr<VString> architectureName() const;
    virtual bool hasMMX() const { return false; }
    virtual bool hasSSE() const { return false; }
    virtual bool hasSSE2() const { return false; }
    virtual bool hasMMXExtensions() const { return false; }
    virtual bool has3DNow() const { return false; }
    virtual bool has3DNowExtensions() const { return false; }

    // The name of an architecture code, as architectureName gives it.
    static VSmartPtr<VString> nameOfArchitecture(int32_t architecture);

protected:
    VCPUInfo() = default;
    ~VCPUInfo() override = default;
};

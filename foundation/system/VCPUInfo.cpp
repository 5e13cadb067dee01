/*
 * Finds the shared processor information in the class registry and names architecture codes. The
 * default architectureName passes the virtual architecture code to the static name table, so an
 * implementation only has to supply the code.
 */
#include "foundation/system/VCPUInfo.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

VSmartPtr<VCPUInfo> VCPUInfo::sharedInfo()
{
    return VClassFactory::singleton<VCPUInfo>();
}

VSmartPtr<VString> VCPUInfo::nameOfArchitecture(int32_t architecture)
{
    switch (architecture) {
    case kVCPUArchitectureX86:
        return VSTR("x86");
    case kVCPUArchitectureX86_64:
        return VSTR("x86_64");
    case kVCPUArchitectureARM:
        return VSTR("ARM");
    case kVCPUArchitectureARM64:
        return VSTR("ARM64");
    case kVCPUArchitecture68k:
        return VSTR("68k");
    default:
        return VSTR("Unknown");
    }
}

VSmartPtr<VString> VCPUInfo::architectureName() const
{
    return nameOfArchitecture(architecture());
}

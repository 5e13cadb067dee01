#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VString;

// A dynamically loaded library. A library stays loaded when its object goes.
class VDLL : public VObject {
    V_OBJECT(VDLL, VObject)
public:
    // An unopened library object.
    static VSmartPtr<VDLL> create();

    // A null or empty path opens the running program itself; symbols are
    // bound lazily. 0 or -1.
    virtual VResult open(const VSmartPtr<VString>& path) = 0;
    // The address of the symbol, or null.
    virtual void* symbol(const VSmartPtr<VString>& name) = 0;

protected:
    VDLL() = default;
    ~VDLL() override = default;
};

class VDLLPosix : public VDLL {
    V_OBJECT(VDLLPosix, VDLL)
public:
    VDLLPosix() = default;
    ~VDLLPosix() override = default;

    VResult open(const VSmartPtr<VString>& path) override;
    void* symbol(const VSmartPtr<VString>& name) override;

private:
    void* m_handle = nullptr;
};

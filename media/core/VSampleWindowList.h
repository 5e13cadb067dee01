#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"

#include <cstdint>

class VArray;
class VMutableArray;
class VString;

// One on-screen window of a captured frame's "windowList" attachment. Its
// tagged binary form: fields 0 to 7 window number, store type, layer, x, y,
// width, height (single precision) and owner; field 8 the title when there is
// one. The memory use is not coded.
class VSampleWindowInfo : public VObject, public MDataCoding {
    V_OBJECT(VSampleWindowInfo, VObject, MDataCoding)
public:
    VSampleWindowInfo();
    VSampleWindowInfo(uint32_t windowNumber, bool storeType, int32_t layer, double x, double y, double width,
        double height, uint32_t ownerPID, uint32_t memoryUsage, VString* name);
    ~VSampleWindowInfo() override;

    uint32_t windowNumber = 0;
    bool storeType = false;
    int32_t layer = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    uint32_t ownerPID = 0;
    uint32_t memoryUsage = 0;
    VSmartPtr<VString> name;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;
};

// The windows on screen, front to back, as the window server lists them:
// field 0 repeated, one nested message per window. A list without windows
// cannot be encoded (-1).
class VSampleWindowList : public VObject, public MDataCoding {
    V_OBJECT(VSampleWindowList, VObject, MDataCoding)
public:
    VSampleWindowList();
    // Keeps a mutable copy of the array.
    explicit VSampleWindowList(const VArray* windows);
    ~VSampleWindowList() override;

    const VSmartPtr<VMutableArray>& windows() const { return m_windows; }

    VResult encode(MDataEncoder* encoder) override;
    // -1 without field 0; the list is replaced only when every window decodes.
    VResult decode(MDataDecoder* decoder) override;

private:
    VSmartPtr<VMutableArray> m_windows;
};

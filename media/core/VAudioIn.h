#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "media/core/VMediaSample.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VAudioDevice;
class VMediaType;

// A source of sound. Implementations register under "VAudioIn" and raise
// their signals on their own I/O thread.
class VAudioIn : public VObject {
    V_OBJECT(VAudioIn, VObject)
public:
    VAudioIn();
    ~VAudioIn() override;

    VCallback<VAudioIn*, VMediaSample*> samples;
    VCallback<VAudioIn*, int32_t> status;

    // Only allowed right after construction.
    virtual VResult setDevice(VAudioDevice* device) = 0;
    // Null.
    virtual VSmartPtr<VObject> deviceInfo();
    // The formats of the chosen device, or of the default input device, which
    // then becomes the chosen one.
    virtual VSmartPtr<VArray> inputTypes() = 0;
    virtual VResult setup(VMediaType* type) = 0;
    virtual VResult setState(int32_t state) = 0;
};

#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VMediaSample;
class VMediaType;
class VString;

// A source of video frames (the screen capture, a recorded stream).
// Implementations register under "VVideoIn" and raise their signals on
// their own thread or queue, so listeners hand work on to their own thread.
class VVideoIn : public VObject {
    V_OBJECT(VVideoIn, VObject)
public:
    VVideoIn();
    ~VVideoIn() override;

    // A new frame can be fetched with currentSample.
    VCallback<VVideoIn*> frameAvailable;
    // Of the same form; no input of this system raises it.
    VCallback<VVideoIn*> frameDropped;
    VCallback<VVideoIn*, int32_t> failed;

    virtual VSmartPtr<VArray> outputTypes() = 0;
    virtual VResult setOutputType(VMediaType* type) = 0;
    virtual VSmartPtr<VMediaType> outputType() = 0;
    // 1 start, 0 stop; 0 or -1.
    virtual VResult setState(int32_t state) = 0;
    virtual VSmartPtr<VString> name();
    virtual VResult currentSample(VSmartPtr<VMediaSample>& sample, bool* isNew) = 0;
};

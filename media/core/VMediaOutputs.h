#pragma once

#include "foundation/threads/VMutex.h"
#include "media/core/VMediaTransform.h"

#include <cstdint>

class VArray;
class VObject;

// An output of sound, created through the class registry under "VAudioOut";
// no implementation is part of this system.
class VAudioOut : public VObject, public MMediaDest {
    V_OBJECT(VAudioOut, VObject, MMediaDest)
public:
    static VSmartPtr<VAudioOut> create();

    // -7 in the base.
    virtual VResult setDevice(VObject* device);
    virtual VResult setVolume(double volume);
    // Null in the base.
    virtual VSmartPtr<VObject> device();
    // pcm, 2 channels, 44100 Hz, 16 bits.
    virtual VSmartPtr<VArray> inputTypes();
    // -1.0 in the base.
    virtual double volume();
    // -1 in the base.
    virtual int64_t bufferedBytes();
    virtual VResult start() = 0;
    virtual VResult stop() = 0;
    virtual VResult flush() = 0;
};

// The media destination of a video output.
class MVideoOut : public MMediaDest {
    V_INTERFACE(MVideoOut, MMediaDest)
};

// An output of video; no implementation is part of this system.
class VVideoOut : public VObject, public MVideoOut {
    V_OBJECT(VVideoOut, VObject, MVideoOut)
protected:
    VMutexInlineRec m_mutex;
};

#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "platform/mac/EventMonitors/MMouseEventsMonitor.h"

#include <cstdint>

class VBitmap;
class VData;

// What the video module asks of the objects it works with beyond the video
// input and encoder interfaces, each found by cast.

// An input that brings its own pointer monitor.
class MVideoInMouseEvents : public MObject {
    V_INTERFACE(MVideoInMouseEvents, MObject)
public:
    virtual VSmartPtr<VObject> mouseEventsMonitor() = 0;
};

// An input that runs a remote desktop session of its own.
class MVideoInRDP : public MObject {
    V_INTERFACE(MVideoInRDP, MObject)
public:
    virtual VCallback<int32_t>& logonErrorSignal() = 0;
    virtual void setReconnectToken(VData* token) = 0;
    // Round trip and queuing delay of the viewer's acknowledgements, microseconds.
    virtual void reportRoundTrip(int64_t roundTrip, int64_t queuingDelay) = 0;
    virtual void end() = 0;
};

// The graphics adapter an input captures from.
class MVideoAdapterInfo : public MObject {
    V_INTERFACE(MVideoAdapterInfo, MObject)
};

// An input with a mirror driver that can be switched off.
class MVideoInBBDF : public MObject {
    V_INTERFACE(MVideoInBBDF, MObject)
public:
    virtual void setDriverEnabled(bool enabled) = 0;
};

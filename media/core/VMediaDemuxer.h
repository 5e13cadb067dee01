#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

class VArray;
class VMediaSample;
class VMediaType;

// The base of media containers that can be read: their types and their
// samples one after the other. Used on one thread at a time.
class VMediaDemuxer : public VObject {
    V_OBJECT(VMediaDemuxer, VObject)
public:
    VMediaDemuxer();
    ~VMediaDemuxer() override;

    // 0 unless a container has something to prepare.
    virtual VResult prepare();
    // The container's types; null when not known.
    virtual VSmartPtr<VArray> mediaTypes() = 0;
    // The next sample; null at the end or on a failure.
    virtual VSmartPtr<VMediaSample> nextSample() = 0;

    // The first audio (major type 1) or video (2) type of mediaTypes, else null.
    VSmartPtr<VMediaType> firstAudioType();
    VSmartPtr<VMediaType> firstVideoType();

private:
    VSmartPtr<VMediaType> firstTypeOfMajor(int32_t majorType);
};

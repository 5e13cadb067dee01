/*
 * Picks the first audio or video type out of the list that a concrete demuxer reports through
 * mediaTypes.
 */
#include "media/core/VMediaDemuxer.h"

#include "foundation/containers/VArray.h"
#include "media/core/VMediaType.h"

VMediaDemuxer::VMediaDemuxer() = default;

VMediaDemuxer::~VMediaDemuxer() = default;

VResult VMediaDemuxer::prepare() { return kVResultOK; }

VSmartPtr<VMediaType> VMediaDemuxer::firstAudioType() { return firstTypeOfMajor(kVMediaTypeAudio); }

VSmartPtr<VMediaType> VMediaDemuxer::firstVideoType() { return firstTypeOfMajor(kVMediaTypeVideo); }

VSmartPtr<VMediaType> VMediaDemuxer::firstTypeOfMajor(int32_t majorType)
{
    VSmartPtr<VArray> types = mediaTypes();
    // The list is fetched anew on each call. A null list and a list without a match both end in
    // null.
    for (int64_t i = 0; types && i < types->count(); ++i) {
        VMediaType* type = vCast<VMediaType>(types->rawObjectAtIndex(i));
        if (type && type->majorType() == majorType)
            return VSmartPtr<VMediaType>(type);
    }
    return nullptr;
}

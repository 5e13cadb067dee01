#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VMediaType;

// Conversions between media types and the forms of other containers: WAVE
// format headers, and H.264 parameter sets between the avcC record and the
// Annex B byte stream (each set behind a 00 00 00 01 start code). Stateless;
// any thread. Every length and count read from a record is checked against
// it: a record that does not hold what it announces gives null, never a cut
// or overrun copy.
class VMediaTypeConverter {
public:
    // Tag 1 (PCM) gives audio "pcm" and tag 0xA106 AAC, each with sample
    // rate, channels, depth, average bytes per second and block alignment;
    // any other tag, or a header shorter than 16 bytes, gives null.
    static VSmartPtr<VMediaType> mediaTypeFromWaveFormat(const void* header, uint64_t length);

    // The first SPS and every PPS of an avcC record (version 1) with their
    // start codes; the record's NAL length size goes to nalLengthSize.
    static VSmartPtr<VData> annexBFromAVCC(const VData* avcc, int32_t* nalLengthSize);
    // An avcC record from Annex B bytes that begin with the SPS and continue
    // with the PPS units; null for fewer than 9 bytes, bytes that do not begin
    // with a start code, a unit over 65535 bytes or more than 255 PPS.
    static VSmartPtr<VData> avccFromAnnexB(const uint8_t* bytes, uint64_t length, int32_t nalLengthSize);
    // The first position at which 00 00 00 01 begins and at least one byte
    // follows, or 0x7fffffffffffffff.
    static uint64_t findStartCode(const uint8_t* bytes, uint64_t length);
};

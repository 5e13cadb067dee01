/*
 * Translates codec setup data between container forms. A WAVE header is read at fixed offsets into
 * a new audio media type. H.264 parameter sets go from an avcC record to Annex B by swapping each
 * 16-bit length for a start code, and back by cutting the bytes at start codes and putting lengths
 * in front again. The way back leans on findStartCode, whose positions are relative to the pointer
 * it is given, so its callers add their own offset.
 */
#include "media/core/VMediaTypeConverter.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "media/core/VMediaType.h"

#include <cstring>

namespace {

constexpr uint64_t kNoStartCode = 0x7fffffffffffffffull;
constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };

uint16_t littleEndian16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t littleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Writes the length as two big-endian bytes and then the unit, so 300 goes out as 01 2C. Higher
// bits of the length would be lost; the caller refuses units over 0xFFFF first.
void appendUnit(VMutableData* out, const uint8_t* unit, uint64_t length)
{
    uint8_t prefix[2] = { uint8_t(length >> 8), uint8_t(length) };
    out->appendBytes(prefix, 2);
    out->appendBytes(unit, length);
}

}

VSmartPtr<VMediaType> VMediaTypeConverter::mediaTypeFromWaveFormat(const void* header, uint64_t length)
{
    // The last field read is the depth, at bytes 14 and 15.
    if (!header || length < 16)
        return nullptr;
    const uint8_t* bytes = static_cast<const uint8_t*>(header);
    uint16_t tag = littleEndian16(bytes);
    int32_t subtype;
    switch (tag) {
    case 1:
        subtype = kVMediaTypePCM;
        break;
    case 0xA106:
        logMessage("VMediaTypeConverter", nullptr, 3, "VWAVE_FORMAT_MPEG4_AAC");
        subtype = kVMediaTypeMP4A;
        break;
    case 85:
        logMessage("VMediaTypeConverter", nullptr, 3, "VWAVE_FORMAT_MPEGLAYER3");
        return nullptr;
    case 0xFFFE:
        logMessage("VMediaTypeConverter", nullptr, 3, "VWAVE_FORMAT_EXTENSIBLE");
        return nullptr;
    default:
        return nullptr;
    }
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::audioType(subtype);
    type->setInt64ForProperty(kVMediaTypeSampleRate, littleEndian32(bytes + 4));
    type->setIntForProperty(kVMediaTypeChannels, littleEndian16(bytes + 2));
    type->setIntForProperty(kVMediaTypeDepthBits, littleEndian16(bytes + 14));
    type->setInt64ForProperty(kVMediaTypeAvgBytesPerSec, littleEndian32(bytes + 8));
    type->setIntForProperty(kVMediaTypeBlockAlign, littleEndian16(bytes + 12));
    return type;
}

VSmartPtr<VData> VMediaTypeConverter::annexBFromAVCC(const VData* avcc, int32_t* nalLengthSize)
{
    if (!avcc || avcc->length() < 8)
        return nullptr;
    const uint8_t* record = avcc->bytes();
    uint64_t length = avcc->length();
    if (record[0] != 1)
        return nullptr;
    // The low two bits store the size less one: 0xFF gives 4.
    int32_t lengthSize = (record[4] & 3) + 1;
    uint64_t spsLength = (uint64_t(record[6]) << 8) | record[7];
    uint64_t position = 8;
    // The SPS and the PPS count byte after it lie inside the record.
    if (spsLength > length - position || length - position - spsLength < 1)
        return nullptr;
    VSmartPtr<VMutableData> out = VMutableData::dataWithCapacity(length + 16);
    out->appendBytes(kStartCode, 4);
    out->appendBytes(record + position, spsLength);
    position += spsLength;
    uint8_t ppsCount = record[position++];
    for (uint8_t i = 0; i < ppsCount; ++i) {
        // position never passes length, so these unsigned subtractions cannot wrap.
        if (length - position < 2)
            return nullptr;
        uint64_t ppsLength = (uint64_t(record[position]) << 8) | record[position + 1];
        position += 2;
        if (ppsLength > length - position)
            return nullptr;
        out->appendBytes(kStartCode, 4);
        out->appendBytes(record + position, ppsLength);
        position += ppsLength;
    }
    // Set only on success; after a null result the caller's value is untouched.
    if (nalLengthSize)
        *nalLengthSize = lengthSize;
    return out;
}

VSmartPtr<VData> VMediaTypeConverter::avccFromAnnexB(const uint8_t* bytes, uint64_t length, int32_t nalLengthSize)
{
    if (!bytes || length < 9 || memcmp(bytes, kStartCode, 4) != 0 || nalLengthSize < 1 || nalLengthSize > 4)
        return nullptr;
    uint64_t next = findStartCode(bytes + 4, length - 4);
    // next counts from the byte after the first start code: an SPS of 10 bytes gives next 10,
    // spsEnd 14 and spsLength 10.
    uint64_t spsEnd = next == kNoStartCode ? length : 4 + next;
    uint64_t spsLength = spsEnd - 4;
    if (spsLength > 0xFFFF)
        return nullptr;
    VSmartPtr<VMutableData> record = VMutableData::dataWithCapacity(length + 16);
    // Version 1, the three bytes after the SPS's NAL header byte, the length size less one under
    // six set bits (4 gives 0xFF), and an SPS count of 1 under three set bits.
    uint8_t head[6] = { 1, bytes[5], bytes[6], bytes[7], uint8_t(0xFC | (nalLengthSize - 1)), 0xE1 };
    record->appendBytes(head, 6);
    appendUnit(record.get(), bytes + 4, spsLength);

    // Collected apart because the count byte precedes the units in the record and is known only
    // after the last one.
    VSmartPtr<VMutableData> units = VMutableData::data();
    uint32_t count = 0;
    if (next != kNoStartCode) {
        uint64_t position = spsEnd + 4;
        while (true) {
            uint64_t found = findStartCode(bytes + position, length - position);
            uint64_t unitEnd = found == kNoStartCode ? length : position + found;
            if (unitEnd - position > 0xFFFF || ++count > 255)
                return nullptr;
            appendUnit(units.get(), bytes + position, unitEnd - position);
            if (found == kNoStartCode || length - unitEnd < 5)
                break;
            position = unitEnd + 4;
        }
    }
    record->appendByte(uint8_t(count));
    record->appendData(units.get());
    return record;
}

uint64_t VMediaTypeConverter::findStartCode(const uint8_t* bytes, uint64_t length)
{
    if (!bytes || length <= 4)
        return kNoStartCode;
    for (uint64_t p = 0; p + 5 <= length; ++p) {
        // A byte above 1 fits no place of a start code, so none can begin at p, p + 1 or p + 2;
        // with the loop's own step the search moves on by 3.
        if (bytes[p + 2] > 1) {
            p += 2;
            continue;
        }
        if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 0 && bytes[p + 3] == 1)
            return p;
    }
    return kNoStartCode;
}

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"

#include <cstdint>

class VData;
class VDictionary;
class VMutableDictionary;
class VMutableMediaType;
class VString;

// Major types.
enum : int32_t {
    kVMediaTypeAudio = 1,
    kVMediaTypeVideo = 2,
};

// Subtypes.
enum : int32_t {
    kVMediaTypeRGB565BE = 100,
    kVMediaTypeRGB565LE = 101,
    kVMediaTypeRGB555BE = 102,
    kVMediaTypeRGB555LE = 103,
    kVMediaTypeARGB = 200,
    kVMediaTypeRGBA = 201,
    kVMediaTypeRGB24 = 202,
    kVMediaTypeScreenCodecInput = 203,
    kVMediaTypeYV12 = 300,
    kVMediaType2VUY = 301,
    kVMediaType420v = 302,
    kVMediaType420f = 303,
    kVMediaTypeNV12 = 304,
    kVMediaTypeH264 = 400,
    kVMediaTypeJPEG = 401,
    kVMediaTypeMPG4 = 402,
    kVMediaTypeXVID = 403,
    kVMediaTypeMSMPEG4V3 = 404,
    kVMediaTypeCinepak = 405,
    kVMediaTypeMPEG2Video = 406,
    kVMediaTypeSVQ3 = 407,
    kVMediaTypeRFBDiff = 409,
    kVMediaTypeAVCC = 410,
    kVMediaTypeRunLength412 = 412,
    kVMediaTypeVVS = 414,
    kVMediaTypeRunLength415 = 415,
    kVMediaTypeProgressive = 416,
    kVMediaTypeHEVC = 418,
    kVMediaTypeHVCC = 419,
    kVMediaTypePCM = 1000,
    kVMediaTypePCM_U8 = 1001,
    kVMediaTypeMP2 = 1101,
    kVMediaTypeMP3 = 1102,
    kVMediaTypeMP4A = 1103,
    kVMediaTypeADTS = 1104,
    kVMediaTypeQDM2 = 1105,
    kVMediaTypeOpus = 1106,
};

// Property ids.
enum : int32_t {
    kVMediaTypeFrameRate = 0,
    kVMediaTypeWidth = 1,
    kVMediaTypeHeight = 2,
    kVMediaTypeAspectWidth = 3,
    kVMediaTypeAspectHeight = 4,
    kVMediaTypeScale = 5,
    kVMediaTypeYOffset = 6,
    kVMediaTypeYPitch = 7,
    kVMediaTypeUOffset = 8,
    kVMediaTypeUPitch = 9,
    kVMediaTypeVOffset = 10,
    kVMediaTypeVPitch = 11,
    kVMediaTypeUVOffset = 12,
    kVMediaTypeUVPitch = 13,
    kVMediaTypePitch = 14,
    kVMediaTypeSize = 15,
    kVMediaTypeExtraDataAnnexB = 16,
    kVMediaTypeExtraDataAVCC = 17,
    kVMediaTypeSampleRate = 18,
    kVMediaTypeChannels = 19,
    kVMediaTypeDepthBits = 20,
    kVMediaTypeBlockAlign = 21,
    kVMediaTypeAvgBytesPerSec = 22,
    kVMediaTypeOSTypeInternalDescriptionData = 23,
    kVMediaTypeExtraDataHVCC = 24,
};

// The format of a media stream: major type (audio or video), subtype (pixel
// format, codec or sample format) and numbered properties (size, plane
// layout, sample rate, codec configuration) whose values are numbers, data or
// strings. Immutable once handed on; VMutableMediaType is the form being
// built. Sent to the peer in the tagged binary form: field 0 the major type,
// 1 the subtype, 2 a nested message with one field per property, numbered by
// its id.
class VMediaType : public VObject, public MDataCoding {
    V_OBJECT(VMediaType, VObject, MDataCoding)
public:
    // An empty type (major 0, subtype 0) that decode fills.
    VMediaType();
    VMediaType(int32_t majorType, int32_t subtype);
    VMediaType(int32_t majorType, int32_t subtype, const VDictionary* properties);
    ~VMediaType() override;

    static VSmartPtr<VMediaType> audioType(int32_t subtype);
    static VSmartPtr<VMediaType> videoType(int32_t subtype);
    // Audio "pcm" with channels, sample rate and depth as int32 numbers.
    static VSmartPtr<VMediaType> pcmType(int32_t channels, int32_t sampleRate, int32_t depthBits);

    int32_t majorType() const { return m_majorType; }
    int32_t subtype() const { return m_subtype; }
    const VSmartPtr<VMutableDictionary>& properties() const { return m_properties; }

    bool hasProperty(int32_t property) const;
    VSmartPtr<VObject> objectForProperty(int32_t property) const;
    VSmartPtr<VString> stringForProperty(int32_t property) const;
    VSmartPtr<VData> dataForProperty(int32_t property) const;
    // The number's value; the property must be present and hold a number
    // (0 otherwise).
    int32_t intForProperty(int32_t property) const;
    int64_t int64ForProperty(int32_t property) const;
    double doubleForProperty(int32_t property) const;

    // Equal major type and subtype and, for "pcm", equal rate, channels and depth.
    bool isSameFormat(const VMediaType* other) const;
    // Equal major type and subtype, and every property of other present here
    // with an equal value.
    bool containsProperties(const VMediaType* other) const;

    // The payload size that the type implies, or -1.
    int64_t bufferSize() const;
    // The container code of the subtype (a WAVE tag, or a four-character code
    // whose bytes lowest first spell it), or -1.
    int64_t fourCC() const;

    static const char* subtypeName(int32_t subtype);
    static const char* propertyName(int32_t property);

    bool isEqual(const VObject* other) const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> mutableCopy() const override;
    VSmartPtr<VMutableMediaType> mutableMediaType() const;

    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

protected:
    int32_t m_majorType = 0;
    int32_t m_subtype = 0;
    VSmartPtr<VMutableDictionary> m_properties;
};

// The settable form of a media type.
class VMutableMediaType : public VMediaType {
    V_OBJECT(VMutableMediaType, VMediaType)
public:
    using VMediaType::VMediaType;

    static VSmartPtr<VMutableMediaType> mediaType(int32_t majorType, int32_t subtype);
    static VSmartPtr<VMutableMediaType> audioType(int32_t subtype);
    static VSmartPtr<VMutableMediaType> videoType(int32_t subtype);

    void setSubtype(int32_t subtype) { m_subtype = subtype; }
    // Null removes the property.
    void setObjectForProperty(int32_t property, VObject* object);
    void setIntForProperty(int32_t property, int32_t value);
    // Held as int32 when it fits.
    void setInt64ForProperty(int32_t property, int64_t value);
    void setDoubleForProperty(int32_t property, double value);
    // 0, or -1 for a code without a subtype (the subtype is then unchanged).
    VResult setSubtypeFromFourCC(uint32_t code);
};

// Four-character code whose bytes, lowest first, spell text.
constexpr uint32_t vFourCC(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | (uint32_t(uint8_t(text[1])) << 8) | (uint32_t(uint8_t(text[2])) << 16)
        | (uint32_t(uint8_t(text[3])) << 24);
}

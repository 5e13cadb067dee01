/*
 * Describes a stream format as a major type, a subtype and a dictionary of properties keyed by
 * number objects. The typed getters and setters are thin layers over objectForProperty and
 * setObjectForProperty, which wrap the id with keyOf. Comparison, description and encoding walk
 * the same dictionary with a cursor, and decode rebuilds it from the peer's message. Static tables
 * map subtypes and property ids to names, and subtypes to container codes in both directions.
 * There is no lock, so a type must not be changed while another thread reads it.
 */
#include "media/core/VMediaType.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

namespace {

struct Name {
    int32_t id;
    const char* name;
};

// Searched by id, so gaps and order don't matter. A subtype that is not listed, such as
// kVMediaType420v, has no name, and description prints its number.
const Name kSubtypeNames[] = {
    { 100, "kVMediaTypeRGB565BE" }, { 101, "kVMediaTypeRGB565LE" }, { 102, "kVMediaTypeRGB555BE" },
    { 103, "kVMediaTypeRGB555LE" }, { 200, "kVMediaTypeARGB" }, { 201, "kVMediaTypeRGBA" },
    { 202, "kVMediaTypeRGB24" }, { 300, "kVMediaTypeYV12" }, { 301, "kVMediaType2VUY" }, { 304, "kVMediaTypeNV12" },
    { 400, "h264" }, { 401, "kVMediaTypeJPEG" }, { 402, "kVMediaTypeMPG4" }, { 403, "kVMediaTypeXVID" },
    { 404, "kVMediaTypeMSMPEG4V3" }, { 405, "kVMediaTypeCinepak" }, { 406, "kVMediaTypeMPEG2Video" },
    { 407, "kVMediaTypeSVQ3" }, { 409, "kVMediaTypeRFBDiff" }, { 410, "kVMediaTypeAVCC" }, { 414, "vvs" },
    { 416, "progressive" }, { 418, "hevc" }, { 1000, "pcm" }, { 1001, "kVMediaTypePCM_U8" },
    { 1101, "kVMediaTypeMP2" }, { 1102, "mp3" }, { 1103, "mp4a" }, { 1104, "kVMediaTypeADTS" },
    { 1105, "kVMediaTypeQDM2" }, { 1106, "opus" },
};

// Indexed directly by property id, so the order must follow the enum. The null at index 12 keeps
// the later names in their places; a null entry makes description fall back to the number.
const char* const kPropertyNames[] = { "kVMediaTypeFrameRate", "kVMediaTypeWidth", "kVMediaTypeHeight",
    "kVMediaTypeAspectWidth", "kVMediaTypeAspectHeight", "kVMediaTypeScale", "kVMediaTypeYOffset",
    "kVMediaTypeYPitch", "kVMediaTypeUOffset", "kVMediaTypeUPitch", "kVMediaTypeVOffset", "kVMediaTypeVPitch",
    nullptr, "kVMediaTypeUVPitch", "kVMediaTypePitch", "kVMediaTypeSize", "kVMediaTypeExtraDataAnnexB",
    "kVMediaTypeExtraDataAVCC", "kVMediaTypeSampleRate", "kVMediaTypeChannels", "kVMediaTypeDepthBits",
    "kVMediaTypeBlockAlign", "kVMediaTypeAvgBytesPerSec", "kVMediaTypeOSTypeInternalDescriptionData", nullptr };

// Container codes: the subtype a code reads as, and the code a subtype writes.
struct Code {
    // Either direction can be closed with -1: in readsAs the code is not accepted by
    // setSubtypeFromFourCC, in writtenFor fourCC does not produce it.
    uint32_t code;
    int32_t readsAs;
    int32_t writtenFor;
};

// NV12 and MP4A are only read, so fourCC answers -1 for those subtypes. Code 0 is only written,
// for RGB565LE, and reading it fails.
const Code kCodes[] = {
    { 1, kVMediaTypePCM, kVMediaTypePCM },
    { 85, kVMediaTypeMP3, kVMediaTypeMP3 },
    { vFourCC("NV12"), kVMediaTypeNV12, -1 },
    { vFourCC("YV12"), kVMediaTypeYV12, kVMediaTypeYV12 },
    { vFourCC("MPG4"), kVMediaTypeMPG4, kVMediaTypeMPG4 },
    { vFourCC("MP4A"), kVMediaTypeMP4A, -1 },
    { vFourCC("XVID"), kVMediaTypeXVID, kVMediaTypeXVID },
    { 0, -1, kVMediaTypeRGB565LE },
};

// The getters, the setters and decode all build their keys here, so that a property is found again
// whichever of them stored it. encode relies on the keys being numbers.
VSmartPtr<VNumber> keyOf(int32_t property)
{
    return VNumber::numberWithInt(property);
}

}

VMediaType::VMediaType()
    : m_properties(VMutableDictionary::dictionary())
{
}

VMediaType::VMediaType(int32_t majorType, int32_t subtype)
    : m_majorType(majorType)
    , m_subtype(subtype)
    , m_properties(VMutableDictionary::dictionary())
{
}

// Null properties give an empty dictionary. The other methods use m_properties without a null
// check, so each constructor has to set it.
VMediaType::VMediaType(int32_t majorType, int32_t subtype, const VDictionary* properties)
    : m_majorType(majorType)
    , m_subtype(subtype)
    , m_properties(properties ? VMutableDictionary::dictionaryWithDictionary(properties) : VMutableDictionary::dictionary())
{
}

VMediaType::~VMediaType() = default;

VSmartPtr<VMediaType> VMediaType::audioType(int32_t subtype)
{
    return newObject<VMediaType>(int32_t(kVMediaTypeAudio), subtype);
}

VSmartPtr<VMediaType> VMediaType::videoType(int32_t subtype)
{
    return newObject<VMediaType>(int32_t(kVMediaTypeVideo), subtype);
}

// The values are collected through the setters of the mutable class, then handed to a new plain
// VMediaType, so the caller gets an object that has no setters.
VSmartPtr<VMediaType> VMediaType::pcmType(int32_t channels, int32_t sampleRate, int32_t depthBits)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::audioType(kVMediaTypePCM);
    type->setIntForProperty(kVMediaTypeChannels, channels);
    type->setIntForProperty(kVMediaTypeSampleRate, sampleRate);
    type->setIntForProperty(kVMediaTypeDepthBits, depthBits);
    return newObject<VMediaType>(int32_t(kVMediaTypeAudio), int32_t(kVMediaTypePCM), type->properties().get());
}

bool VMediaType::hasProperty(int32_t property) const
{
    return m_properties->objectForKey(keyOf(property).get()) != nullptr;
}

VSmartPtr<VObject> VMediaType::objectForProperty(int32_t property) const
{
    return m_properties->objectForKey(keyOf(property).get());
}

VSmartPtr<VString> VMediaType::stringForProperty(int32_t property) const
{
    return objectForProperty(property).cast<VString>();
}

VSmartPtr<VData> VMediaType::dataForProperty(int32_t property) const
{
    return objectForProperty(property).cast<VData>();
}

// A missing property and a stored 0 both read as 0; use hasProperty where the difference matters.
int32_t VMediaType::intForProperty(int32_t property) const
{
    VSmartPtr<VNumber> number = objectForProperty(property).cast<VNumber>();
    return number ? number->intValue() : 0;
}

int64_t VMediaType::int64ForProperty(int32_t property) const
{
    VSmartPtr<VNumber> number = objectForProperty(property).cast<VNumber>();
    return number ? number->longLongValue() : 0;
}

double VMediaType::doubleForProperty(int32_t property) const
{
    VSmartPtr<VNumber> number = objectForProperty(property).cast<VNumber>();
    return number ? number->doubleValue() : 0;
}

bool VMediaType::isSameFormat(const VMediaType* other) const
{
    if (!other || other->m_majorType != m_majorType || other->m_subtype != m_subtype)
        return false;
    // For other subtypes the properties are ignored: two "h264" types of different width and
    // height are still the same format.
    if (m_subtype != kVMediaTypePCM)
        return true;
    for (int32_t property : { kVMediaTypeSampleRate, kVMediaTypeChannels, kVMediaTypeDepthBits }) {
        if (!VObject::isEqualObjects(objectForProperty(property).get(), other->objectForProperty(property).get()))
            return false;
    }
    return true;
}

// The test runs one way only. A type with width 640 and height 480 contains one with just width
// 640, but not the reverse; an other without properties is contained whenever the major type and
// subtype match.
bool VMediaType::containsProperties(const VMediaType* other) const
{
    if (!other || other->m_majorType != m_majorType || other->m_subtype != m_subtype)
        return false;
    VDictionaryCursor cursor(other->m_properties.get(), true);
    VObject* key = nullptr;
    VObject* value = nullptr;
    while (cursor.nextPair(key, value)) {
        VSmartPtr<VObject> mine = m_properties->objectForKey(key);
        if (!mine || !mine->isEqual(value))
            return false;
    }
    return true;
}

int64_t VMediaType::bufferSize() const
{
    if (m_majorType == kVMediaTypeVideo && m_subtype == kVMediaTypeYV12) {
        // An explicit size wins over one worked out from the layout.
        if (hasProperty(kVMediaTypeSize))
            return int64ForProperty(kVMediaTypeSize);
        if (hasProperty(kVMediaTypeWidth) && hasProperty(kVMediaTypeHeight) && hasProperty(kVMediaTypeYOffset)
            && hasProperty(kVMediaTypeUOffset) && hasProperty(kVMediaTypeVOffset)) {
            // Only the U offset enters the result, though the other properties must be present. An
            // offset of 307200, the size of a 640 x 480 Y plane, gives 307200 + 153600 = 460800.
            int64_t uOffset = int64ForProperty(kVMediaTypeUOffset);
            return uOffset + uOffset / 2;
        }
        return -1;
    }
    if (m_majorType == kVMediaTypeVideo && m_subtype == kVMediaTypeRGB565LE) {
        // Two bytes per pixel without row padding: 640 x 480 gives 614400. The pitch and size
        // properties are not consulted.
        if (hasProperty(kVMediaTypeWidth) && hasProperty(kVMediaTypeHeight))
            return int64ForProperty(kVMediaTypeWidth) * int64ForProperty(kVMediaTypeHeight) * 2;
        return -1;
    }
    if (m_majorType == kVMediaTypeAudio && m_subtype == kVMediaTypePCM) {
        if (hasProperty(kVMediaTypeSize))
            return int64ForProperty(kVMediaTypeSize);
        // Without a size this is one second of sound: 48000 Hz, 2 channels and 16 bits give 48000
        // * 2 * 2 = 192000. A missing property reads as 0 and makes the result 0, not -1.
        return int64ForProperty(kVMediaTypeSampleRate) * int64ForProperty(kVMediaTypeChannels)
            * (int64ForProperty(kVMediaTypeDepthBits) / 8);
    }
    return -1;
}

// The wide return type holds every 32-bit code beside -1. Since 0 is a real code here (RGB565LE),
// callers must test for a negative result, not for zero.
int64_t VMediaType::fourCC() const
{
    for (const Code& code : kCodes) {
        if (code.writtenFor == m_subtype)
            return code.code;
    }
    return -1;
}

const char* VMediaType::subtypeName(int32_t subtype)
{
    for (const Name& name : kSubtypeNames) {
        if (name.id == subtype)
            return name.name;
    }
    return nullptr;
}

const char* VMediaType::propertyName(int32_t property)
{
    // The negative check has to come before the cast to size_t. description depends on it, because
    // it passes -1 for a key that is not a number.
    if (property < 0 || size_t(property) >= sizeof kPropertyNames / sizeof kPropertyNames[0])
        return nullptr;
    return kPropertyNames[property];
}

bool VMediaType::isEqual(const VObject* other) const
{
    if (other == this)
        return true;
    const VMediaType* type = vCast<VMediaType>(other);
    return type && type->m_majorType == m_majorType && type->m_subtype == m_subtype
        && m_properties->isEqual(type->m_properties.get());
}

// Sound subtypes get a compact form: "pcm" at 48000 Hz with 2 channels and 16 bits reads <pcm
// 48000x2x16>. A part that is absent is left out with its x. Other subtypes list their properties
// by name, in the cursor's order.
VSmartPtr<VString> VMediaType::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendUTF8CString("<");
    if (const char* name = subtypeName(m_subtype))
        text->appendUTF8CString(name);
    else
        text->appendInt(m_subtype);
    text->appendUTF8CString(" ");
    if (m_subtype == kVMediaTypePCM || m_subtype == kVMediaTypeMP4A || m_subtype == kVMediaTypeOpus) {
        // The cast matches %lld exactly, since int64_t is a plain long on some platforms.
        if (hasProperty(kVMediaTypeSampleRate))
            text->appendFormat(VSTR("%lldx"), (long long)int64ForProperty(kVMediaTypeSampleRate));
        if (hasProperty(kVMediaTypeChannels))
            text->appendFormat(VSTR("%lldx"), (long long)int64ForProperty(kVMediaTypeChannels));
        if (hasProperty(kVMediaTypeDepthBits))
            text->appendFormat(VSTR("%lld"), (long long)int64ForProperty(kVMediaTypeDepthBits));
    } else {
        VDictionaryCursor cursor(m_properties.get(), true);
        VObject* key = nullptr;
        VObject* value = nullptr;
        while (cursor.nextPair(key, value)) {
            int32_t id = vCast<VNumber>(key) ? vCast<VNumber>(key)->intValue() : -1;
            if (const char* name = propertyName(id))
                text->appendUTF8CString(name);
            else
                text->appendFormat(VSTR("property %d"), id);
            text->appendFormat(VSTR(": %N "), value);
        }
    }
    text->appendUTF8CString(">");
    return text;
}

VSmartPtr<VObject> VMediaType::mutableCopy() const
{
    return mutableMediaType();
}

VSmartPtr<VMutableMediaType> VMediaType::mutableMediaType() const
{
    return newObject<VMutableMediaType>(m_majorType, m_subtype, m_properties.get());
}

// The major type is cut to 8 bits on the wire. Each property id becomes a field number of the
// nested message, so width 640 travels as field 1 there; renumbering the property enum would break
// the exchange with peers.
VResult VMediaType::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeUInt8(uint8_t(m_majorType), 0));
    V_RETURN_IF_FAILED(encoder->writeUInt32(uint32_t(m_subtype), 1));
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    VDictionaryCursor cursor(m_properties.get(), true);
    VObject* key = nullptr;
    VObject* value = nullptr;
    while (cursor.nextPair(key, value)) {
        const VNumber* id = vCast<VNumber>(key);
        // Fields 0 and 1 are already written when this fails, so the encoder's output is then
        // incomplete.
        if (!id)
            return kVResultFail;
        V_RETURN_IF_FAILED(nested->writeObject(value, id->intValue()));
    }
    return encoder->writeEncoder(nested.get(), 2);
}

// Reads the fields that encode writes and returns the first result other than kVResultOK
// unchanged. The major type and subtype are stored as they are read, while the properties are
// gathered aside and replace the old ones only at the end. After a failure the object can
// therefore hold a mixture, and the caller should discard it.
VResult VMediaType::decode(MDataDecoder* decoder)
{
    uint8_t majorType = 0;
    VResult result = decoder->readUInt8(&majorType, 0, 0);
    if (result != kVResultOK)
        return result;
    m_majorType = majorType;
    uint32_t subtype = 0;
    result = decoder->readUInt32(&subtype, 1, 0);
    if (result != kVResultOK)
        return result;
    m_subtype = int32_t(subtype);
    VSmartPtr<MDataDecoder> nested;
    result = decoder->readDecoder(nested, 2, 0);
    if (result != kVResultOK)
        return result;
    VSmartPtr<VMutableDictionary> properties = VMutableDictionary::dictionary();
    int64_t count = nested->fieldCount();
    for (int64_t i = 0; i < count; ++i) {
        int64_t id = nested->fieldNumberAt(i);
        // Checked before narrowing to int32: a field number of 4294967297 would otherwise turn
        // into 1 and pass for the width. Ids without a known meaning are kept as they are.
        if (id < 0 || id > INT32_MAX)
            return kVResultFail;
        VSmartPtr<VObject> value;
        result = nested->readObject(value, int32_t(id), 0);
        if (result != kVResultOK)
            return result;
        properties->setObjectForKey(value, keyOf(int32_t(id)));
    }
    m_properties = properties;
    return kVResultOK;
}

VSmartPtr<VMutableMediaType> VMutableMediaType::mediaType(int32_t majorType, int32_t subtype)
{
    return newObject<VMutableMediaType>(majorType, subtype);
}

// Hides the base class function of the same name, so that a call through VMutableMediaType gives
// an object with setters.
VSmartPtr<VMutableMediaType> VMutableMediaType::audioType(int32_t subtype)
{
    return mediaType(kVMediaTypeAudio, subtype);
}

VSmartPtr<VMutableMediaType> VMutableMediaType::videoType(int32_t subtype)
{
    return mediaType(kVMediaTypeVideo, subtype);
}

// All the typed setters end here, so a property has one value at a time and a later call replaces
// it, even with a value of another kind.
void VMutableMediaType::setObjectForProperty(int32_t property, VObject* object)
{
    if (object)
        m_properties->setObjectForKey(object, keyOf(property));
    else
        m_properties->removeObjectForKey(keyOf(property).get());
}

void VMutableMediaType::setIntForProperty(int32_t property, int32_t value)
{
    setObjectForProperty(property, VNumber::numberWithInt(value).get());
}

void VMutableMediaType::setInt64ForProperty(int32_t property, int64_t value)
{
    setObjectForProperty(property, VNumber::numberWithLongLong(value).get());
}

void VMutableMediaType::setDoubleForProperty(int32_t property, double value)
{
    setObjectForProperty(property, VNumber::numberWithDouble(value).get());
}

// Changes the subtype alone: code 85 sets "mp3" whatever the major type is, and existing
// properties stay. The match is exact, so letter case counts. The bytes of "NV12", lowest first,
// make the code 0x3231564E.
VResult VMutableMediaType::setSubtypeFromFourCC(uint32_t code)
{
    for (const Code& entry : kCodes) {
        if (entry.code == code && entry.readsAs >= 0) {
            m_subtype = entry.readsAs;
            return kVResultOK;
        }
    }
    return kVResultFail;
}

V_REGISTER_CLASS(VMediaType)

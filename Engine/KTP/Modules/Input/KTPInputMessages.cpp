/*
 * Turns input messages into numbered fields of an encoder and back. The base class writes the
 * message type as field 0 and leaves the rest to encodeFields() of the concrete class. On the way
 * in, the type has to be known first: KTPInputMessageForType() makes an empty message for it, and
 * decode() fills that from field 1 on without looking at field 0. Optional values are left out
 * when writing and recognised by their occurrence count when reading. The first failing field ends
 * either direction and its result goes to the caller.
 */
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"

#include "foundation/containers/VArray.h"

#include <utility>

namespace {

constexpr uint64_t kTopBit = uint64_t(1) << 63;

// The signed value whose ZigZag form is the rotated form of value. The mapping
// is its own inverse.
int64_t rotatedAsSigned(uint64_t value)
{
    // With the top bit clear the value stays as it is. Otherwise the lower 63 bits are inverted
    // and the top bit stays set: 0x8000000000000005 becomes -6, whose ZigZag form 11 is the input
    // rotated left by one. Applied to -6, the same line gives 0x8000000000000005 back.
    return int64_t(value & kTopBit ? (~value | kTopBit) : value);
}

// Reads a required field; the first failure ends the decode.
#define READ(call)                                 \
    do {                                           \
        VResult readResult_ = (call);              \
        if (readResult_ != kVResultOK)             \
            return readResult_;                    \
    } while (0)

// Reads an optional field when it is present.
#define READ_OPTIONAL(decoder, field, call)               \
    do {                                                  \
        if ((decoder)->occurrenceCount(field) > 0)        \
            READ(call);                                   \
    } while (0)

}

namespace KTPInputCoding {

// Carries all 64 bits through the encoder's signed integer call. A plain cast would give the
// reader a different number, so this must be paired with readUInt64().
VResult writeUInt64(MDataEncoder* encoder, uint64_t value, int32_t field)
{
    return encoder->writeInt64(rotatedAsSigned(value), field);
}

// Reads into a local first, so the caller's value is left alone when the field is missing or
// malformed.
VResult readUInt64(MDataDecoder* decoder, uint64_t* value, int32_t field, int32_t occurrence)
{
    int64_t wide = 0;
    VResult result = decoder->readInt64(&wide, field, occurrence);
    if (result == kVResultOK)
        *value = uint64_t(rotatedAsSigned(uint64_t(wide)));
    return result;
}

}

// The type goes first, as field 0, so a receiver can read it and choose the class before it
// decodes the rest.
VResult KTPInputMessage::encode(MDataEncoder* encoder)
{
    VResult result = encoder->writeInt64(m_type, 0);
    if (result != kVResultOK)
        return result;
    return encodeFields(encoder);
}

VResult KTPInputMessage::decode(MDataDecoder* decoder)
{
    return decodeFields(decoder);
}

// The type list is taken by value and moved into place, so a caller that passes a temporary pays
// for no copy.
KTPInputMessageServerCaps::KTPInputMessageServerCaps(bool flag, const VSmartPtr<VArray>& names,
    std::vector<int64_t> types)
    : KTPInputMessage(kKTPInputServerCaps)
    , supported(flag)
    , shortcutNames(names)
    , acceptedTypes(std::move(types))
{
}

KTPInputMessageServerCaps::~KTPInputMessageServerCaps() = default;

// Lists have no count of their own: field 2 is repeated once per name and field 3 once per type. A
// null name list and an empty one therefore look the same to the receiver.
VResult KTPInputMessageServerCaps::encodeFields(MDataEncoder* encoder)
{
    // Flags travel as the integers 0 and 1 in these messages. The decoders take any nonzero number
    // as true.
    V_RETURN_IF_FAILED(encoder->writeInt64(supported ? 1 : 0, 1));
    if (shortcutNames) {
        for (int64_t i = 0; i < shortcutNames->count(); ++i)
            V_RETURN_IF_FAILED(encoder->writeObject(shortcutNames->rawObjectAtIndex(i), 2));
    }
    for (int64_t type : acceptedTypes)
        V_RETURN_IF_FAILED(encoder->writeInt64(type, 3));
    return kVResultOK;
}

VResult KTPInputMessageServerCaps::decodeFields(MDataDecoder* decoder)
{
    int64_t flag = 0;
    READ(decoder->readInt64(&flag, 1, 0));
    supported = flag != 0;
    // The number of occurrences is the length of the list. With none, shortcutNames keeps what it
    // held, whereas acceptedTypes is cleared below in either case.
    int32_t names = decoder->occurrenceCount(2);
    if (names > 0) {
        // The names are gathered in a new list and assigned after the last one was read, so a
        // failure halfway leaves shortcutNames as it was.
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        for (int32_t i = 0; i < names; ++i) {
            VSmartPtr<VString> name;
            READ(decoder->readString(name, 2, i));
            list->addObject(name);
        }
        shortcutNames = list;
    }
    int32_t count = decoder->occurrenceCount(3);
    acceptedTypes.clear();
    for (int32_t i = 0; i < count; ++i) {
        int64_t type = 0;
        READ(decoder->readInt64(&type, 3, i));
        acceptedTypes.push_back(type);
    }
    return kVResultOK;
}

// All seven fields are written each time, as decodeFields() requires each of them. Positions and
// deltas are narrowed to 32-bit floats, which hold whole numbers exactly up to 16777216.
VResult KTPInputMessageMouse::encodeFields(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeDouble(time, 1));
    V_RETURN_IF_FAILED(encoder->writeFloat(float(x), 2));
    V_RETURN_IF_FAILED(encoder->writeFloat(float(y), 3));
    V_RETURN_IF_FAILED(encoder->writeUInt32(buttons, 4));
    V_RETURN_IF_FAILED(encoder->writeInt64(pause ? 1 : 0, 5));
    V_RETURN_IF_FAILED(encoder->writeFloat(float(deltaX), 6));
    V_RETURN_IF_FAILED(encoder->writeFloat(float(deltaY), 7));
    return kVResultOK;
}

VResult KTPInputMessageMouse::decodeFields(MDataDecoder* decoder)
{
    // One float serves four fields in turn. That works because a failed READ returns before the
    // assignment after it, so a stale value is never stored as the next field.
    float value = 0;
    int64_t flag = 0;
    READ(decoder->readDouble(&time, 1, 0));
    READ(decoder->readFloat(&value, 2, 0));
    x = value;
    READ(decoder->readFloat(&value, 3, 0));
    y = value;
    READ(decoder->readUInt32(&buttons, 4, 0));
    READ(decoder->readInt64(&flag, 5, 0));
    pause = flag != 0;
    READ(decoder->readFloat(&value, 6, 0));
    deltaX = value;
    READ(decoder->readFloat(&value, 7, 0));
    deltaY = value;
    return kVResultOK;
}

KTPInputMessageKeyboard::~KTPInputMessageKeyboard() = default;

// The text is optional and its field is skipped when null. The pressed flag keeps number 4 either
// way, so the decoder can tell the two apart.
VResult KTPInputMessageKeyboard::encodeFields(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeDouble(time, 1));
    V_RETURN_IF_FAILED(encoder->writeInt32(keysym, 2));
    if (text)
        V_RETURN_IF_FAILED(encoder->writeString(text.get(), 3));
    return encoder->writeInt64(pressed ? 1 : 0, 4);
}

VResult KTPInputMessageKeyboard::decodeFields(MDataDecoder* decoder)
{
    int64_t flag = 0;
    READ(decoder->readDouble(&time, 1, 0));
    READ(decoder->readInt32(&keysym, 2, 0));
    // When the field is absent, text is left untouched, not reset.
    READ_OPTIONAL(decoder, 3, decoder->readString(text, 3, 0));
    READ(decoder->readInt64(&flag, 4, 0));
    pressed = flag != 0;
    return kVResultOK;
}

KTPInputMessageUnicode::~KTPInputMessageUnicode() = default;

VResult KTPInputMessageUnicode::encodeFields(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeDouble(time, 1));
    // Unlike the keyboard message, this one is meaningless without text and decodeFields()
    // requires it, so null is an error. The type and the time are already in the encoder by then.
    if (!text)
        return kVResultFail;
    return encoder->writeString(text.get(), 2);
}

VResult KTPInputMessageUnicode::decodeFields(MDataDecoder* decoder)
{
    READ(decoder->readDouble(&time, 1, 0));
    READ(decoder->readString(text, 2, 0));
    return kVResultOK;
}

VResult KTPInputMessageWheel::encodeFields(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeDouble(time, 1));
    V_RETURN_IF_FAILED(encoder->writeFloat(horizontal, 2));
    V_RETURN_IF_FAILED(encoder->writeFloat(vertical, 3));
    V_RETURN_IF_FAILED(encoder->writeFloat(x, 4));
    V_RETURN_IF_FAILED(encoder->writeFloat(y, 5));
    return encoder->writeInt64(flag ? 1 : 0, 6);
}

VResult KTPInputMessageWheel::decodeFields(MDataDecoder* decoder)
{
    READ(decoder->readDouble(&time, 1, 0));
    READ(decoder->readFloat(&horizontal, 2, 0));
    READ(decoder->readFloat(&vertical, 3, 0));
    READ(decoder->readFloat(&x, 4, 0));
    READ(decoder->readFloat(&y, 5, 0));
    // Starts at 0 so that a message without field 6 decodes with the flag false. The encoder here
    // writes that field each time.
    int64_t value = 0;
    READ_OPTIONAL(decoder, 6, decoder->readInt64(&value, 6, 0));
    flag = value != 0;
    return kVResultOK;
}

VResult KTPInputMessageSetDisplay::encodeFields(MDataEncoder* encoder)
{
    return encoder->writeUInt32(displayID, 1);
}

VResult KTPInputMessageSetDisplay::decodeFields(MDataDecoder* decoder)
{
    return decoder->readUInt32(&displayID, 1, 0);
}

// This class has its own encode() and decode() in place of the field methods of the others.
KTPInputMessageError::KTPInputMessageError(int32_t errorCode, const VSmartPtr<VString>& errorText)
    : code(errorCode)
    , text(errorText)
{
}

KTPInputMessageError::~KTPInputMessageError() = default;

// Writes the error type into field 0 itself, so the message starts like the others here.
VResult KTPInputMessageError::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeInt64(kKTPInputError, 0));
    // The signed code crosses as unsigned 32 bits and is cast back in decode(): -5 is sent as
    // 4294967291 and arrives as -5.
    V_RETURN_IF_FAILED(encoder->writeUInt32(uint32_t(code), 1));
    if (text)
        V_RETURN_IF_FAILED(encoder->writeString(text.get(), 2));
    return kVResultOK;
}

VResult KTPInputMessageError::decode(MDataDecoder* decoder)
{
    uint32_t value = 0;
    READ(decoder->readUInt32(&value, 1, 0));
    code = int32_t(value);
    READ_OPTIONAL(decoder, 2, decoder->readString(text, 2, 0));
    return kVResultOK;
}

KTPInputMessageShortcut::~KTPInputMessageShortcut() = default;

VResult KTPInputMessageShortcut::encodeFields(MDataEncoder* encoder)
{
    // The name is the whole content of the message, so there is nothing to send without it.
    if (!name)
        return kVResultFail;
    return encoder->writeString(name.get(), 1);
}

VResult KTPInputMessageShortcut::decodeFields(MDataDecoder* decoder)
{
    return decoder->readString(name, 1, 0);
}

// Fields 1 to 8 are written for each point, and bits of presence decide about 9 to 19. Field
// numbers are fixed, so left-out values leave gaps: with tilt X and pressure alone, fields 9 and
// 11 follow field 8. A member whose bit is not set is not sent, whatever it holds.
VResult KTPInputMessageTabletPoint::encodeFields(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeFloat(x, 1));
    V_RETURN_IF_FAILED(encoder->writeFloat(y, 2));
    V_RETURN_IF_FAILED(encoder->writeDouble(time, 3));
    V_RETURN_IF_FAILED(KTPInputCoding::writeUInt64(encoder, deviceID, 4));
    V_RETURN_IF_FAILED(encoder->writeUInt32(presence, 5));
    // This value and the flag after it are sent although their names call them unused, because
    // decodeFields() treats fields 6 and 7 as required.
    V_RETURN_IF_FAILED(encoder->writeUInt16(unused16, 6));
    V_RETURN_IF_FAILED(encoder->writeInt64(unusedFlag ? 1 : 0, 7));
    V_RETURN_IF_FAILED(encoder->writeUInt16(buttons, 8));
    if (presence & kKTPTabletPointTiltX)
        V_RETURN_IF_FAILED(encoder->writeDouble(tiltX, 9));
    if (presence & kKTPTabletPointTiltY)
        V_RETURN_IF_FAILED(encoder->writeDouble(tiltY, 10));
    if (presence & kKTPTabletPointPressure)
        V_RETURN_IF_FAILED(encoder->writeDouble(pressure, 11));
    if (presence & kKTPTabletPointTangentialPressure)
        V_RETURN_IF_FAILED(encoder->writeInt16(tangentialPressure, 12));
    if (presence & kKTPTabletPointRotation)
        V_RETURN_IF_FAILED(encoder->writeDouble(rotation, 13));
    // One bit covers both coordinates, so they are sent together; Z has its own bit.
    if (presence & kKTPTabletPointAbsoluteXY) {
        V_RETURN_IF_FAILED(encoder->writeInt32(absoluteX, 14));
        V_RETURN_IF_FAILED(encoder->writeInt32(absoluteY, 15));
    }
    if (presence & kKTPTabletPointAbsoluteZ)
        V_RETURN_IF_FAILED(encoder->writeInt32(absoluteZ, 16));
    if (presence & kKTPTabletPointVendor) {
        V_RETURN_IF_FAILED(encoder->writeInt16(vendor1, 17));
        V_RETURN_IF_FAILED(encoder->writeInt16(vendor2, 18));
        V_RETURN_IF_FAILED(encoder->writeInt16(vendor3, 19));
    }
    return kVResultOK;
}

VResult KTPInputMessageTabletPoint::decodeFields(MDataDecoder* decoder)
{
    int64_t flag = 0;
    READ(decoder->readFloat(&x, 1, 0));
    READ(decoder->readFloat(&y, 2, 0));
    READ(decoder->readDouble(&time, 3, 0));
    READ(KTPInputCoding::readUInt64(decoder, &deviceID, 4, 0));
    READ(decoder->readUInt32(&presence, 5, 0));
    READ(decoder->readUInt16(&unused16, 6, 0));
    READ(decoder->readInt64(&flag, 7, 0));
    unusedFlag = flag != 0;
    READ(decoder->readUInt16(&buttons, 8, 0));
    // From here on each field is read if it occurs, without consulting presence. A member whose
    // field is absent keeps its earlier value, so users of the message should look at the presence
    // bits before they trust it.
    READ_OPTIONAL(decoder, 9, decoder->readDouble(&tiltX, 9, 0));
    READ_OPTIONAL(decoder, 10, decoder->readDouble(&tiltY, 10, 0));
    READ_OPTIONAL(decoder, 11, decoder->readDouble(&pressure, 11, 0));
    READ_OPTIONAL(decoder, 12, decoder->readInt16(&tangentialPressure, 12, 0));
    READ_OPTIONAL(decoder, 13, decoder->readDouble(&rotation, 13, 0));
    READ_OPTIONAL(decoder, 14, decoder->readInt32(&absoluteX, 14, 0));
    READ_OPTIONAL(decoder, 15, decoder->readInt32(&absoluteY, 15, 0));
    READ_OPTIONAL(decoder, 16, decoder->readInt32(&absoluteZ, 16, 0));
    READ_OPTIONAL(decoder, 17, decoder->readInt16(&vendor1, 17, 0));
    READ_OPTIONAL(decoder, 18, decoder->readInt16(&vendor2, 18, 0));
    READ_OPTIONAL(decoder, 19, decoder->readInt16(&vendor3, 19, 0));
    return kVResultOK;
}

// Built like the tablet point: five fixed fields, then groups of fields that each hang on one bit
// of presence. A new member of a group needs an unused field number, as the existing numbers are
// shared with the decoder.
VResult KTPInputMessageTabletProximity::encodeFields(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(encoder->writeInt64(entering ? 1 : 0, 1));
    V_RETURN_IF_FAILED(encoder->writeDouble(time, 2));
    V_RETURN_IF_FAILED(KTPInputCoding::writeUInt64(encoder, deviceID, 3));
    V_RETURN_IF_FAILED(encoder->writeUInt32(presence, 4));
    V_RETURN_IF_FAILED(encoder->writeUInt16(pointerKind, 5));
    if (presence & kKTPTabletProximityPoint) {
        V_RETURN_IF_FAILED(encoder->writeFloat(x, 6));
        V_RETURN_IF_FAILED(encoder->writeFloat(y, 7));
    }
    if (presence & kKTPTabletProximityUnused1) {
        V_RETURN_IF_FAILED(encoder->writeInt32(unused1, 8));
        V_RETURN_IF_FAILED(encoder->writeInt32(unused2, 9));
    }
    if (presence & kKTPTabletProximityUnused2) {
        V_RETURN_IF_FAILED(encoder->writeDouble(unused3, 10));
        V_RETURN_IF_FAILED(encoder->writeDouble(unused4, 11));
    }
    if (presence & kKTPTabletProximityVendor) {
        V_RETURN_IF_FAILED(encoder->writeUInt16(vendorID, 12));
        V_RETURN_IF_FAILED(encoder->writeUInt16(tabletID, 13));
        V_RETURN_IF_FAILED(encoder->writeUInt16(pointerID, 14));
        V_RETURN_IF_FAILED(encoder->writeUInt16(systemTabletID, 15));
        V_RETURN_IF_FAILED(encoder->writeUInt16(vendorPointerType, 16));
        V_RETURN_IF_FAILED(encoder->writeUInt32(vendorPointerSerialNumber, 17));
        // An unsigned 64-bit value like deviceID, so it takes the same rotated form and has to be
        // read with readUInt64().
        V_RETURN_IF_FAILED(KTPInputCoding::writeUInt64(encoder, vendorUniqueID, 18));
    }
    return kVResultOK;
}

VResult KTPInputMessageTabletProximity::decodeFields(MDataDecoder* decoder)
{
    int64_t flag = 0;
    READ(decoder->readInt64(&flag, 1, 0));
    entering = flag != 0;
    READ(decoder->readDouble(&time, 2, 0));
    READ(KTPInputCoding::readUInt64(decoder, &deviceID, 3, 0));
    READ(decoder->readUInt32(&presence, 4, 0));
    READ(decoder->readUInt16(&pointerKind, 5, 0));
    // The fields of a group are tested one by one, so a group that arrives in part is accepted and
    // fills just the members that came.
    READ_OPTIONAL(decoder, 6, decoder->readFloat(&x, 6, 0));
    READ_OPTIONAL(decoder, 7, decoder->readFloat(&y, 7, 0));
    READ_OPTIONAL(decoder, 8, decoder->readInt32(&unused1, 8, 0));
    READ_OPTIONAL(decoder, 9, decoder->readInt32(&unused2, 9, 0));
    READ_OPTIONAL(decoder, 10, decoder->readDouble(&unused3, 10, 0));
    READ_OPTIONAL(decoder, 11, decoder->readDouble(&unused4, 11, 0));
    READ_OPTIONAL(decoder, 12, decoder->readUInt16(&vendorID, 12, 0));
    READ_OPTIONAL(decoder, 13, decoder->readUInt16(&tabletID, 13, 0));
    READ_OPTIONAL(decoder, 14, decoder->readUInt16(&pointerID, 14, 0));
    READ_OPTIONAL(decoder, 15, decoder->readUInt16(&systemTabletID, 15, 0));
    READ_OPTIONAL(decoder, 16, decoder->readUInt16(&vendorPointerType, 16, 0));
    READ_OPTIONAL(decoder, 17, decoder->readUInt32(&vendorPointerSerialNumber, 17, 0));
    READ_OPTIONAL(decoder, 18, KTPInputCoding::readUInt64(decoder, &vendorUniqueID, 18, 0));
    return kVResultOK;
}

// Makes the empty message that decode() then fills. A new message class needs a case here, or its
// type is treated as unknown. Null is the answer for unknown types, so the caller must check
// before decoding; kKTPInputError has no case either, and an error message has to be created
// directly.
VSmartPtr<KTPInputMessage> KTPInputMessageForType(int32_t type)
{
    switch (type) {
    case kKTPInputClientCaps: return newObject<KTPInputMessageClientCaps>();
    case kKTPInputServerCaps: return newObject<KTPInputMessageServerCaps>();
    case kKTPInputMouse: return newObject<KTPInputMessageMouse>();
    case kKTPInputKeyboard: return newObject<KTPInputMessageKeyboard>();
    case kKTPInputUnicode: return newObject<KTPInputMessageUnicode>();
    case kKTPInputWheel: return newObject<KTPInputMessageWheel>();
    case kKTPInputSetDisplay: return newObject<KTPInputMessageSetDisplay>();
    case kKTPInputShortcut: return newObject<KTPInputMessageShortcut>();
    case kKTPInputTabletPoint: return newObject<KTPInputMessageTabletPoint>();
    case kKTPInputTabletProximity: return newObject<KTPInputMessageTabletProximity>();
    default: return nullptr;
    }
}

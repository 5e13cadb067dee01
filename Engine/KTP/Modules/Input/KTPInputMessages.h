#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <vector>

class VArray;

// The messages of the "INPUT" channel, each one record of the tagged binary
// coding whose field 0 is its type number. The viewer sends its capabilities,
// mouse, keyboard, text, wheel, display choice, shortcut and tablet events; the
// host answers with its capabilities and errors. Encoding writes field 0 and
// then the fields in ascending number and stops at the first failing write;
// decoding reads from a decoder that has indexed one message and fails with
// the first required field that fails to read (-9 when it is absent).
// Unsigned 64-bit fields travel as the value rotated left by one bit.

enum : int32_t {
    kKTPInputClientCaps = 0,
    kKTPInputServerCaps = 1,
    kKTPInputMouse = 2,
    kKTPInputKeyboard = 3,
    kKTPInputUnicode = 4,
    kKTPInputWheel = 5,
    kKTPInputSetDisplay = 7,
    kKTPInputError = 8,
    kKTPInputShortcut = 9,
    kKTPInputTabletPoint = 12,
    kKTPInputTabletProximity = 13,
};

namespace KTPInputCoding {
// The unsigned 64-bit field form: the 64-bit value rotated left by one.
VResult writeUInt64(MDataEncoder* encoder, uint64_t value, int32_t field);
VResult readUInt64(MDataDecoder* decoder, uint64_t* value, int32_t field, int32_t occurrence);
}

class KTPInputMessage : public VObject, public MDataCoding {
    V_OBJECT(KTPInputMessage, VObject, MDataCoding)
public:
    explicit KTPInputMessage(int32_t type) : m_type(type) { }
    int32_t type() const { return m_type; }
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

protected:
    virtual VResult encodeFields(MDataEncoder*) { return kVResultOK; }
    virtual VResult decodeFields(MDataDecoder*) { return kVResultOK; }

private:
    int32_t m_type;
};

class KTPInputMessageClientCaps : public KTPInputMessage {
    V_OBJECT(KTPInputMessageClientCaps, KTPInputMessage)
public:
    KTPInputMessageClientCaps() : KTPInputMessage(kKTPInputClientCaps) { }
};

class KTPInputMessageServerCaps : public KTPInputMessage {
    V_OBJECT(KTPInputMessageServerCaps, KTPInputMessage)
public:
    KTPInputMessageServerCaps() : KTPInputMessage(kKTPInputServerCaps) { }
    // Shortcut names may be none: field 2 is then left out.
    KTPInputMessageServerCaps(bool supported, const VSmartPtr<VArray>& names, std::vector<int64_t> types);
    ~KTPInputMessageServerCaps() override;

    bool supported = false;
    VSmartPtr<VArray> shortcutNames;
    std::vector<int64_t> acceptedTypes;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPInputMessageMouse : public KTPInputMessage {
    V_OBJECT(KTPInputMessageMouse, KTPInputMessage)
public:
    KTPInputMessageMouse() : KTPInputMessage(kKTPInputMouse) { }
    double time = 0;
    double x = 0;
    double y = 0;
    uint32_t buttons = 0;
    bool pause = false;
    double deltaX = 0;
    double deltaY = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPInputMessageKeyboard : public KTPInputMessage {
    V_OBJECT(KTPInputMessageKeyboard, KTPInputMessage)
public:
    KTPInputMessageKeyboard() : KTPInputMessage(kKTPInputKeyboard) { }
    ~KTPInputMessageKeyboard() override;
    double time = 0;
    int32_t keysym = 0;
    VSmartPtr<VString> text;
    bool pressed = false;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPInputMessageUnicode : public KTPInputMessage {
    V_OBJECT(KTPInputMessageUnicode, KTPInputMessage)
public:
    KTPInputMessageUnicode() : KTPInputMessage(kKTPInputUnicode) { }
    ~KTPInputMessageUnicode() override;
    double time = 0;
    VSmartPtr<VString> text;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPInputMessageWheel : public KTPInputMessage {
    V_OBJECT(KTPInputMessageWheel, KTPInputMessage)
public:
    KTPInputMessageWheel() : KTPInputMessage(kKTPInputWheel) { }
    double time = 0;
    float horizontal = 0;
    float vertical = 0;
    float x = 0;
    float y = 0;
    bool flag = false;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPInputMessageSetDisplay : public KTPInputMessage {
    V_OBJECT(KTPInputMessageSetDisplay, KTPInputMessage)
public:
    KTPInputMessageSetDisplay() : KTPInputMessage(kKTPInputSetDisplay) { }
    uint32_t displayID = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

// Not a KTPInputMessage: the channel's error record.
class KTPInputMessageError : public VObject, public MDataCoding {
    V_OBJECT(KTPInputMessageError, VObject, MDataCoding)
public:
    KTPInputMessageError() = default;
    KTPInputMessageError(int32_t code, const VSmartPtr<VString>& text);
    ~KTPInputMessageError() override;
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

    // A negative result code, carried as its 32-bit two's complement.
    int32_t code = 0;
    VSmartPtr<VString> text;
};

class KTPInputMessageShortcut : public KTPInputMessage {
    V_OBJECT(KTPInputMessageShortcut, KTPInputMessage)
public:
    KTPInputMessageShortcut() : KTPInputMessage(kKTPInputShortcut) { }
    ~KTPInputMessageShortcut() override;
    VSmartPtr<VString> name;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

// Presence bits of TabletPoint.
enum : uint32_t {
    kKTPTabletPointAbsoluteXY = 0x01,
    kKTPTabletPointAbsoluteZ = 0x02,
    kKTPTabletPointPressure = 0x04,
    kKTPTabletPointTiltX = 0x08,
    kKTPTabletPointTiltY = 0x10,
    kKTPTabletPointRotation = 0x20,
    kKTPTabletPointTangentialPressure = 0x40,
    kKTPTabletPointVendor = 0x100,
};

// Presence bits of TabletProximity.
enum : uint32_t {
    kKTPTabletProximityUnused1 = 0x01,
    kKTPTabletProximityUnused2 = 0x08,
    kKTPTabletProximityPoint = 0x80,
    kKTPTabletProximityVendor = 0x100,
};

class KTPInputMessageTabletPoint : public KTPInputMessage {
    V_OBJECT(KTPInputMessageTabletPoint, KTPInputMessage)
public:
    KTPInputMessageTabletPoint() : KTPInputMessage(kKTPInputTabletPoint) { }
    float x = 0;
    float y = 0;
    double time = 0;
    uint64_t deviceID = 0;
    uint32_t presence = 0;
    uint16_t unused16 = 0;
    bool unusedFlag = false;
    uint16_t buttons = 0;
    double tiltX = 0;
    double tiltY = 0;
    double pressure = 0;
    int16_t tangentialPressure = 0;
    double rotation = 0;
    int32_t absoluteX = 0;
    int32_t absoluteY = 0;
    int32_t absoluteZ = 0;
    int16_t vendor1 = 0;
    int16_t vendor2 = 0;
    int16_t vendor3 = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPInputMessageTabletProximity : public KTPInputMessage {
    V_OBJECT(KTPInputMessageTabletProximity, KTPInputMessage)
public:
    KTPInputMessageTabletProximity() : KTPInputMessage(kKTPInputTabletProximity) { }
    bool entering = false;
    double time = 0;
    uint64_t deviceID = 0;
    uint32_t presence = 0;
    uint16_t pointerKind = 0;
    float x = 0;
    float y = 0;
    int32_t unused1 = 0;
    int32_t unused2 = 0;
    double unused3 = 0;
    double unused4 = 0;
    uint16_t vendorID = 0;
    uint16_t tabletID = 0;
    uint16_t pointerID = 0;
    uint16_t systemTabletID = 0;
    uint16_t vendorPointerType = 0;
    uint32_t vendorPointerSerialNumber = 0;
    uint64_t vendorUniqueID = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

// A fresh message of that type, or null for a type without a class.
VSmartPtr<KTPInputMessage> KTPInputMessageForType(int32_t type);

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class MDataDecoder;
class MDataEncoder;
class VData;
class VNumber;
class VString;

// The tagged binary form of protocol messages and media objects. A message is
// a run of fields, each a tag (the field number and its kind) and a payload;
// an object that can write and read itself implements MDataCoding and works
// through the encoder and decoder interfaces below. Field numbers belong to
// each message type.

// The field kinds of the tag's low three bits.
enum : int32_t {
    kVDataKindVarInt = 0,
    kVDataKindFloat = 1,
    kVDataKindDouble = 2,
    kVDataKindBytes = 3,
    kVDataKindString = 4,
    kVDataKindNull = 5,
    kVDataKindMessage = 6,
    // Never written; a decoder that meets it refuses the message.
    kVDataKindInvalid = 7,
};

class MDataCoding : public MObject {
    V_INTERFACE(MDataCoding, MObject)
public:
    virtual VResult encode(MDataEncoder* encoder) = 0;
    virtual VResult decode(MDataDecoder* decoder) = 0;
};

// Every write takes the value first and the field number last, writes one
// complete field and answers 0 or the failing result.
class MDataEncoder : public MObject {
    V_INTERFACE(MDataEncoder, MObject)
public:
    virtual VResult writeUInt8(uint8_t value, int32_t field) = 0;
    virtual VResult writeUInt16(uint16_t value, int32_t field) = 0;
    virtual VResult writeUInt32(uint32_t value, int32_t field) = 0;
    // Values of 2^63 and above are written as the signed form of their 64
    // bits, which reads back unchanged through readUInt64.
    virtual VResult writeUInt64(uint64_t value, int32_t field) = 0;
    virtual VResult writeInt8(int8_t value, int32_t field) = 0;
    virtual VResult writeInt16(int16_t value, int32_t field) = 0;
    virtual VResult writeInt32(int32_t value, int32_t field) = 0;
    virtual VResult writeInt64(int64_t value, int32_t field) = 0;
    virtual VResult writeLong(long value, int32_t field) = 0;
    virtual VResult writeFloat(float value, int32_t field) = 0;
    virtual VResult writeDouble(double value, int32_t field) = 0;
    virtual VResult writeBytes(const void* bytes, uint64_t length, int32_t field) = 0;
    // By the number's type: the integers as varints, float and double as
    // kinds 1 and 2; -1 for any other type.
    virtual VResult writeNumber(const VNumber* number, int32_t field) = 0;
    virtual VResult writeString(const VString* string, int32_t field) = 0;
    // Null writes a null field; strings, numbers, data and MDataCoding objects
    // (as nested messages) by their class; -1 for any other object.
    virtual VResult writeObject(VObject* object, int32_t field) = 0;
    // A new empty buffer encoder for a nested message.
    virtual VSmartPtr<MDataEncoder> createEncoder() = 0;
    // The bytes of a buffer encoder as a nested message.
    virtual VResult writeEncoder(MDataEncoder* encoder, int32_t field) = 0;
};

// Every read takes an out-parameter, the field number and the occurrence
// index (0 for the first time the field number appears) and answers 0 or a
// negative result: -9 when the occurrence is missing or of another kind, -10
// when its payload runs past the data (the output is then left as it was).
class MDataDecoder : public MObject {
    V_INTERFACE(MDataDecoder, MObject)
public:
    virtual VResult readUInt8(uint8_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readUInt16(uint16_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readUInt32(uint32_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readUInt64(uint64_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readInt8(int8_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readInt16(int16_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readInt32(int32_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readInt64(int64_t* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readLong(long* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readFloat(float* value, int32_t field, int32_t occurrence) = 0;
    virtual VResult readDouble(double* value, int32_t field, int32_t occurrence) = 0;
    // -1 when the stored length differs from length.
    virtual VResult readBytes(void* buffer, uint64_t length, int32_t field, int32_t occurrence) = 0;
    virtual VResult readData(VSmartPtr<VData>& data, int32_t field, int32_t occurrence) = 0;
    virtual VResult readString(VSmartPtr<VString>& string, int32_t field, int32_t occurrence) = 0;
    // Numbers, data, strings; a null field gives the shared VNull and -9, a
    // nested message -1.
    virtual VResult readObject(VSmartPtr<VObject>& object, int32_t field, int32_t occurrence) = 0;
    virtual int64_t fieldCount() = 0;
    // The field number of the index-th field in data order.
    virtual int64_t fieldNumberAt(int64_t index) = 0;
    virtual int32_t occurrenceCount(int32_t field) = 0;
    virtual VResult readDecoder(VSmartPtr<MDataDecoder>& decoder, int32_t field, int32_t occurrence) = 0;
};

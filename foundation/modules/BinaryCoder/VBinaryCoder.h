#pragma once

#include "foundation/containers/VTRawArray.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"

#include <cstdint>

class VMutableData;
class VOutputStream;

// The tagged binary form (see MDataCoding.h for the kinds).
//
// Varints are LEB128 groups of seven bits, least significant first. Every
// integer, tag and length is written in the zigzag (signed) form, so an
// unsigned value below 2^63 is the varint of twice the value, and every
// reader decodes the zigzag way whatever its width. A tag is the signed form
// of (field << 3) | kind; a length is the signed form of a byte count.
//
// Encoders and decoders take no lock; one thread uses each at a time.

// Writes fields either into a growing buffer of its own (data) or straight
// into an output stream, one write per varint byte and one per payload, so
// such a stream should buffer. Only buffer encoders can be nested.
class VBinaryEncoder : public VObject, public MDataEncoder {
    V_OBJECT(VBinaryEncoder, VObject, MDataEncoder)
public:
    // A buffer encoder with a new empty data.
    VBinaryEncoder();
    // A stream encoder; the stream is retained.
    explicit VBinaryEncoder(const VSmartPtr<VOutputStream>& stream);
    // A buffer encoder that writes into data (emptied first, and from then on
    // keeping its storage), so that an owner can reuse one reserved buffer
    // for message after message.
    explicit VBinaryEncoder(const VSmartPtr<VMutableData>& data);
    ~VBinaryEncoder() override;

    // A buffer encoder starts over empty, keeping its storage.
    void reset();

    // Everything written so far; null for a stream encoder.
    const VSmartPtr<VMutableData>& data() const;
    // The same bytes without making a data object, for an owner that only
    // writes them on; valid until the next write. Null and 0 for a stream
    // encoder.
    const uint8_t* bytes() const;
    uint64_t length() const;

    VResult writeUInt8(uint8_t value, int32_t field) override;
    VResult writeUInt16(uint16_t value, int32_t field) override;
    VResult writeUInt32(uint32_t value, int32_t field) override;
    VResult writeUInt64(uint64_t value, int32_t field) override;
    VResult writeInt8(int8_t value, int32_t field) override;
    VResult writeInt16(int16_t value, int32_t field) override;
    VResult writeInt32(int32_t value, int32_t field) override;
    VResult writeInt64(int64_t value, int32_t field) override;
    VResult writeLong(long value, int32_t field) override;
    VResult writeFloat(float value, int32_t field) override;
    VResult writeDouble(double value, int32_t field) override;
    VResult writeBytes(const void* bytes, uint64_t length, int32_t field) override;
    VResult writeNumber(const VNumber* number, int32_t field) override;
    VResult writeString(const VString* string, int32_t field) override;
    VResult writeObject(VObject* object, int32_t field) override;
    VSmartPtr<MDataEncoder> createEncoder() override;
    VResult writeEncoder(MDataEncoder* encoder, int32_t field) override;

private:
    VResult writeVarIntField(int64_t value, int32_t field);
    VResult writeLengthField(int32_t kind, const void* bytes, uint64_t length, int32_t field);
    VResult writeFixedField(int32_t kind, const void* bytes, uint64_t length, int32_t field);
    // A stream encoder made without a stream: every write fails.
    bool isDetached() const { return !m_stream && !m_inlineMode && !m_data; }
    VResult streamVarInt(int64_t value);
    VResult streamBytes(const void* bytes, uint64_t length);
    // Room for n more bytes at the end of the buffer; commit then takes the
    // bytes actually written there.
    uint8_t* reserve(uint64_t n)
    {
        if (m_inlineMode && kInlineCapacity - m_inlineLength >= n)
            return m_inline + m_inlineLength;
        return reserveSlowly(n);
    }
    void commit(uint8_t* end)
    {
        if (m_inlineMode)
            m_inlineLength = uint64_t(end - m_inline);
        else
            commitSlowly(end);
    }
    uint8_t* reserveSlowly(uint64_t n);
    void commitSlowly(uint8_t* end);

    // A buffer encoder writes its first bytes inside itself and makes its
    // data on the first look or when they no longer fit, so that a small
    // message costs one allocation.
    static constexpr uint64_t kInlineCapacity = 192;
    mutable VSmartPtr<VMutableData> m_data;
    VSmartPtr<VOutputStream> m_stream;
    mutable bool m_inlineMode = false;
    uint64_t m_inlineLength = 0;
    uint8_t m_inline[kInlineCapacity];
};

// Reads a message over bytes that it borrows: setData indexes the range once
// (one tag and one payload offset per field, in data order) and the readers
// then find a field by number and occurrence. A nested decoder points into
// the same bytes; the owner of the bytes keeps them alive while any decoder
// made from them is in use.
class VBinaryDecoder : public VObject, public MDataDecoder {
    V_OBJECT(VBinaryDecoder, VObject, MDataDecoder)
public:
    VBinaryDecoder();
    ~VBinaryDecoder() override;

    // 0, or -1 when the range is no message: the bytes end inside a tag, a
    // varint or a length, a length is negative, or a field is of kind 7. A
    // length that runs past the end ends the index there (that field's readers
    // answer -10). On failure the fields indexed so far remain.
    VResult setData(const void* bytes, uint64_t length);

    VResult readUInt8(uint8_t* value, int32_t field, int32_t occurrence) override;
    VResult readUInt16(uint16_t* value, int32_t field, int32_t occurrence) override;
    VResult readUInt32(uint32_t* value, int32_t field, int32_t occurrence) override;
    VResult readUInt64(uint64_t* value, int32_t field, int32_t occurrence) override;
    VResult readInt8(int8_t* value, int32_t field, int32_t occurrence) override;
    VResult readInt16(int16_t* value, int32_t field, int32_t occurrence) override;
    VResult readInt32(int32_t* value, int32_t field, int32_t occurrence) override;
    VResult readInt64(int64_t* value, int32_t field, int32_t occurrence) override;
    VResult readLong(long* value, int32_t field, int32_t occurrence) override;
    VResult readFloat(float* value, int32_t field, int32_t occurrence) override;
    VResult readDouble(double* value, int32_t field, int32_t occurrence) override;
    VResult readBytes(void* buffer, uint64_t length, int32_t field, int32_t occurrence) override;
    VResult readData(VSmartPtr<VData>& data, int32_t field, int32_t occurrence) override;
    VResult readString(VSmartPtr<VString>& string, int32_t field, int32_t occurrence) override;
    VResult readObject(VSmartPtr<VObject>& object, int32_t field, int32_t occurrence) override;
    int64_t fieldCount() override { return int64_t(m_fieldCount); }
    int64_t fieldNumberAt(int64_t index) override;
    int32_t occurrenceCount(int32_t field) override;
    VResult readDecoder(VSmartPtr<MDataDecoder>& decoder, int32_t field, int32_t occurrence) override;

    // The stored length of a kind-3 field, or -9 when there is none.
    int64_t readDataLength(int32_t field, int32_t occurrence);

private:
    // The kind and payload offset of the occurrence; false when missing.
    bool findField(int32_t field, int32_t occurrence, int32_t* kind, uint64_t* offset) const;
    VResult readVarIntField(int64_t* value, int32_t field, int32_t occurrence);
    // The payload of a length-prefixed field of the kind: -9 when missing or
    // of another kind, -10 when it runs past the data.
    VResult findPayload(int32_t wantedKind, int32_t field, int32_t occurrence, const uint8_t** payload,
        uint64_t* length);

    void appendField(int64_t tag, uint64_t offset);

    const uint8_t* m_bytes = nullptr;
    uint64_t m_length = 0;
    // The index: tags ((field << 3) | kind) and the payload offsets just past
    // them, in data order. The first fields live inside the decoder, so that
    // the small messages of the protocol index without an allocation; a
    // longer message moves them into the growable arrays.
    static constexpr uint64_t kInlineFields = 16;
    uint64_t m_fieldCount = 0;
    const int64_t* m_tagItems = m_inlineTags;
    const uint64_t* m_offsetItems = m_inlineOffsets;
    int64_t m_inlineTags[kInlineFields];
    uint64_t m_inlineOffsets[kInlineFields];
    VTRawArray<int64_t> m_tags { VTRawArray<int64_t>::kGrowPowerOfTwo };
    VTRawArray<uint64_t> m_offsets { VTRawArray<uint64_t>::kGrowPowerOfTwo };
};

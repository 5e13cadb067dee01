/*
 * Turns printer channel messages into bytes and back. encodeMessage writes a header, one type byte
 * and a four-byte message number, and then calls the virtual encode for the body; the decode
 * methods read the body only, so the reader must already stand behind the header. Bodies are built
 * from little-endian 32-bit integers, varints, and strings or blocks with a varint length in
 * front. The encode and decode of a message have to keep the same field order and integer form, as
 * nothing in the bytes tells the fields apart.
 */
#include "Engine/KTP/Modules/Printer/KTPPrinter.h"

#include "foundation/containers/VWriteByteBuffer.h"


// Little-endian: the bytes 01 02 00 00 give 513. With fewer than four bytes left, neither the
// value nor the position changes.
VResult ktpPrinterReadInt32(VReadByteBuffer& reader, int32_t* value)
{
    if (reader.length - reader.position < 4)
        return kVResultInsufficientData;
    const uint8_t* p = reader.bytes + reader.position;
    *value = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    reader.position += 4;
    return kVResultOK;
}

VResult ktpPrinterWriteInt32(VWriteByteBuffer& writer, int32_t value)
{
    uint32_t bits = uint32_t(value);
    uint8_t bytes[4] = { uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24) };
    return writer.writeBytes(bytes, 4);
}

// The count is in UTF-8 bytes, not characters. It is compared with what is left, since adding it
// to the position could overflow.
VResult ktpPrinterReadString(VReadByteBuffer& reader, VSmartPtr<VString>* value)
{
    uint64_t start = reader.position;
    int64_t count = 0;
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &count));
    if (count < 0 || uint64_t(count) > reader.length - reader.position) {
        // A bad count moves the reader back to before the count, so the string looks unread to the
        // caller.
        reader.position = start;
        V_RETURN_IF_FAILED(kVResultInsufficientData);
    }
    *value = VString::stringWithBytes(reader.bytes + reader.position, uint64_t(count), kVStringEncodingUTF8);
    reader.position += uint64_t(count);
    return kVResultOK;
}

// A null string is written with length 0, the same bytes as an empty one. A message that has to
// tell them apart needs a flag, as in KTPPrinterMessageCreateJob.
VResult ktpPrinterWriteString(VWriteByteBuffer& writer, const VString* value)
{
    VSmartPtr<VData> utf8 = value ? value->dataUsingEncoding(kVStringEncodingUTF8) : nullptr;
    uint64_t length = utf8 ? utf8->length() : 0;
    V_RETURN_IF_FAILED(writer.writeVarInt(int64_t(length)));
    return length ? writer.writeBytes(utf8->bytes(), length) : VResult(kVResultOK);
}

VResult KTPPrinterMessage::decode(VReadByteBuffer&) { return kVResultOK; }

// The default for messages without a body: encodeMessage then writes just the header.
VResult KTPPrinterMessage::encode(VWriteByteBuffer&) const { return kVResultOK; }

VResult KTPPrinterMessage::encodeMessage(VWriteByteBuffer& writer) const
{
    uint8_t messageType = type();
    V_RETURN_IF_FAILED(writer.writeBytes(&messageType, 1));
    V_RETURN_IF_FAILED(ktpPrinterWriteInt32(writer, m_number));
    return encode(writer);
}

VResult KTPPrinterDeviceInfo::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(ktpPrinterReadInt32(reader, &identifier));
    V_RETURN_IF_FAILED(ktpPrinterReadString(reader, &name));
    int64_t count = 0;
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &count));
    // Cleared first so that a reused object does not keep old data. A count of zero or less means
    // no data, so empty data written by encode comes back as null.
    data = nullptr;
    if (count <= 0)
        return kVResultOK;
    if (uint64_t(count) > reader.length - reader.position)
        V_RETURN_IF_FAILED(kVResultInsufficientData);
    data = VData::dataWithBytes(reader.bytes + reader.position, uint64_t(count));
    reader.position += uint64_t(count);
    return kVResultOK;
}

VResult KTPPrinterDeviceInfo::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(ktpPrinterWriteInt32(writer, identifier));
    V_RETURN_IF_FAILED(ktpPrinterWriteString(writer, name.get()));
    uint64_t length = data ? data->length() : 0;
    V_RETURN_IF_FAILED(writer.writeVarInt(int64_t(length)));
    return length ? writer.writeBytes(data->bytes(), length) : VResult(kVResultOK);
}

KTPPrinterMessageDevices::KTPPrinterMessageDevices()
    : devices(newObject<VMutableArray>())
{
}

VResult KTPPrinterMessageDevices::decode(VReadByteBuffer& reader)
{
    // A message too short for a count is accepted and means no devices. The list also stays empty
    // when a record fails further on, because decoded replaces it only at the end.
    devices = newObject<VMutableArray>();
    int32_t count = 0;
    if (ktpPrinterReadInt32(reader, &count) < 0)
        return kVResultOK;
    VSmartPtr<VMutableArray> decoded = newObject<VMutableArray>();
    // The count is the peer's: records are read while bytes last, so a large
    // count allocates nothing before its records are there.
    for (uint32_t i = 0; i < uint32_t(count); ++i) {
        // The count is taken as unsigned, so -1 becomes 4294967295; the loop then ends with an
        // error at the first record that finds too few bytes left.
        VSmartPtr<KTPPrinterDeviceInfo> device = newObject<KTPPrinterDeviceInfo>();
        V_RETURN_IF_FAILED(device->decode(reader));
        decoded->addObject(device);
    }
    devices = decoded;
    return kVResultOK;
}

VResult KTPPrinterMessageDevices::encode(VWriteByteBuffer& writer) const
{
    int64_t count = devices ? devices->count() : 0;
    V_RETURN_IF_FAILED(ktpPrinterWriteInt32(writer, int32_t(count)));
    for (int64_t i = 0; i < count; ++i) {
        KTPPrinterDeviceInfo* device = vCast<KTPPrinterDeviceInfo>(devices->rawObjectAtIndex(i));
        if (device)
            V_RETURN_IF_FAILED(device->encode(writer));
    }
    return kVResultOK;
}

VResult KTPPrinterMessageCreateReply::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(ktpPrinterReadInt32(reader, &status));
    return ktpPrinterReadInt32(reader, &jobID);
}

VResult KTPPrinterMessageCreateReply::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(ktpPrinterWriteInt32(writer, status));
    return ktpPrinterWriteInt32(writer, jobID);
}

VResult KTPPrinterMessageWriteReply::decode(VReadByteBuffer& reader) { return ktpPrinterReadInt32(reader, &value); }

VResult KTPPrinterMessageWriteReply::encode(VWriteByteBuffer& writer) const
{
    return ktpPrinterWriteInt32(writer, value);
}

VResult KTPPrinterMessageServerCaps::decode(VReadByteBuffer& reader)
{
    // The old values are dropped before anything is read. If a value fails to read, those read
    // before it stay in the list.
    values.clear();
    int64_t count = 0;
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &count));
    // Every value takes at least one byte.
    if (count < 0 || uint64_t(count) > reader.length - reader.position)
        return kVResultInsufficientData;
    for (int64_t i = 0; i < count; ++i) {
        int64_t value = 0;
        V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &value));
        values.push_back(value);
    }
    return kVResultOK;
}

VResult KTPPrinterMessageServerCaps::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(writer.writeVarInt(int64_t(values.size())));
    for (int64_t value : values)
        V_RETURN_IF_FAILED(writer.writeVarInt(value));
    return kVResultOK;
}

VResult KTPPrinterMessageDriverStatus::decode(VReadByteBuffer& reader)
{
    // A varint here, unlike the fixed four bytes of KTPPrinterMessageWriteReply.
    return VReadByteBuffer::readVarInt64(reader, &status);
}

VResult KTPPrinterMessageDriverStatus::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(status); }

VResult KTPPrinterMessageInstallResult::decode(VReadByteBuffer& reader)
{
    return VReadByteBuffer::readVarInt64(reader, &result);
}

VResult KTPPrinterMessageInstallResult::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(result); }

VResult KTPPrinterMessageCreateJob::decode(VReadByteBuffer& reader)
{
    // The value 1 says that a format follows and 2 that a name does, in that order; a message with
    // only a name has flags 2. A field whose bit is not set becomes null, and other bits are
    // ignored.
    int64_t flags = 0;
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &flags));
    format = nullptr;
    name = nullptr;
    if (flags & 1)
        V_RETURN_IF_FAILED(ktpPrinterReadString(reader, &format));
    if (flags & 2)
        V_RETURN_IF_FAILED(ktpPrinterReadString(reader, &name));
    return kVResultOK;
}

VResult KTPPrinterMessageCreateJob::encode(VWriteByteBuffer& writer) const
{
    int64_t flags = (format ? 1 : 0) | (name ? 2 : 0);
    V_RETURN_IF_FAILED(writer.writeVarInt(flags));
    if (format)
        V_RETURN_IF_FAILED(ktpPrinterWriteString(writer, format.get()));
    if (name)
        V_RETURN_IF_FAILED(ktpPrinterWriteString(writer, name.get()));
    return kVResultOK;
}

VResult KTPPrinterMessageJobData::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(ktpPrinterReadInt32(reader, &jobID));
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &offset));
    int64_t count = 0;
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &count));
    if (count < 0 || uint64_t(count) > reader.length - reader.position)
        return kVResultInsufficientData;
    // Points into the reader's buffer without a copy, so the message can be used or encoded again
    // only as long as that buffer lives.
    bytes = reader.bytes + reader.position;
    length = uint64_t(count);
    reader.position += length;
    return kVResultOK;
}

VResult KTPPrinterMessageJobData::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(ktpPrinterWriteInt32(writer, jobID));
    V_RETURN_IF_FAILED(writer.writeVarInt(offset));
    V_RETURN_IF_FAILED(writer.writeVarInt(int64_t(length)));
    return length ? writer.writeBytes(bytes, length) : VResult(kVResultOK);
}

VResult KTPPrinterMessageCloseJob::decode(VReadByteBuffer& reader) { return ktpPrinterReadInt32(reader, &jobID); }

VResult KTPPrinterMessageCloseJob::encode(VWriteByteBuffer& writer) const
{
    return ktpPrinterWriteInt32(writer, jobID);
}

VResult KTPPrinterMessageError::decode(VReadByteBuffer& reader)
{
    // If the text then fails to read, code has already been overwritten.
    V_RETURN_IF_FAILED(ktpPrinterReadInt32(reader, &code));
    return ktpPrinterReadString(reader, &text);
}

VResult KTPPrinterMessageError::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(ktpPrinterWriteInt32(writer, code));
    return ktpPrinterWriteString(writer, text.get());
}

/*
 * Encodes and decodes the bodies of the control records with one set of small field readers and
 * writers. The readers advance the position in the shared VReadByteBuffer, so the order of calls
 * in a decode is the wire layout, and the matching encode has to write the same fields in the same
 * order. KTP_TRY ends a coder at the first failure; members read before it may already be changed,
 * so a record whose decode failed should be dropped. Optional tails are found by asking between
 * fields whether the reader is at its end. KTPDecodeRecordBody picks the class for a type number,
 * decodes into a temporary and hands back just the result.
 */
#include "Engine/KTP/Protocol/KTPMessages.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"

#include <algorithm>
#include <cstring>

// Malformed bodies are the peer's doing and end at the caller, who reports
// them; the decoders return quietly.
#define KTP_TRY(expression)                                                                           \
    do {                                                                                              \
        VResult ktpResult_ = (expression);                                                            \
        if (ktpResult_ < 0)                                                                           \
            return ktpResult_;                                                                        \
    } while (0)

namespace {

// A position beyond the length counts as nothing left; the plain unsigned subtraction would wrap
// to a huge number and let every later length check pass.
uint64_t remaining(const VReadByteBuffer& reader)
{
    return reader.position < reader.length ? reader.length - reader.position : 0;
}

bool atEnd(const VReadByteBuffer& reader) { return remaining(reader) == 0; }

// Folds each failure of the varint reader into one code, so a malformed varint and one that is cut
// off look the same to the caller.
VResult readVarint(VReadByteBuffer& reader, int64_t* value)
{
    return VReadByteBuffer::readVarInt64(reader, value) < 0 ? VResult(kVResultInsufficientData)
                                                            : VResult(kVResultOK);
}

// The check comes before the copy and the advance, so a failed read leaves both the output and the
// position alone.
VResult readBytes(VReadByteBuffer& reader, void* out, uint64_t count)
{
    if (remaining(reader) < count)
        return kVResultInsufficientData;
    // An empty vector may hand in a null pointer, which memcpy must not get even for zero bytes.
    if (count)
        memcpy(out, reader.bytes + reader.position, count);
    reader.position += count;
    return kVResultOK;
}

VResult readU8(VReadByteBuffer& reader, uint8_t* value) { return readBytes(reader, value, 1); }

// Low byte first: 34 12 on the wire gives 0x1234.
VResult readU16(VReadByteBuffer& reader, uint16_t* value)
{
    uint8_t bytes[2];
    KTP_TRY(readBytes(reader, bytes, 2));
    *value = uint16_t(bytes[0] | (bytes[1] << 8));
    return kVResultOK;
}

// The value is put together as unsigned and converted at the end, which keeps the top byte's shift
// clear of the sign bit: FF FF FF FF gives -1.
VResult readI32(VReadByteBuffer& reader, int32_t* value)
{
    uint8_t bytes[4];
    KTP_TRY(readBytes(reader, bytes, 4));
    *value = int32_t(uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16)
        | (uint32_t(bytes[3]) << 24));
    return kVResultOK;
}

// A varint length or count: 0 or less is empty, more than the bytes left is
// too short, whatever the element size (every element takes a byte at least).
VResult readCount(VReadByteBuffer& reader, uint64_t* count)
{
    int64_t value = 0;
    KTP_TRY(readVarint(reader, &value));
    if (value <= 0) {
        *count = 0;
        return kVResultOK;
    }
    // value is positive here, so the cast keeps it. With 5 bytes left, 5 passes and 6 fails. The
    // reader then stands on the first content byte, and the caller has to move it past the
    // content.
    if (uint64_t(value) > remaining(reader))
        return kVResultInsufficientData;
    *count = uint64_t(value);
    return kVResultOK;
}

// A length of 0 or less gives null, so an empty string and no string are the same after decoding.
// If the length itself cannot be read, the old text stays.
VResult readString(VReadByteBuffer& reader, VSmartPtr<VString>* text)
{
    uint64_t length = 0;
    KTP_TRY(readCount(reader, &length));
    *text = nullptr;
    if (!length)
        return kVResultOK;
    *text = VString::stringWithBytes(reader.bytes + reader.position, length, kVStringEncodingUTF8);
    // Moves on whatever stringWithBytes made of the bytes, so the next field is read from its
    // right place even after bad UTF-8.
    reader.position += length;
    return kVResultOK;
}

VResult readByteList(VReadByteBuffer& reader, std::vector<uint8_t>* bytes)
{
    uint64_t count = 0;
    KTP_TRY(readCount(reader, &count));
    // Replaces the old contents; a count of 0 gives an empty range and so clears the vector.
    bytes->assign(reader.bytes + reader.position, reader.bytes + reader.position + count);
    reader.position += count;
    return kVResultOK;
}

// The count is a number of varints, but readCount limits it by the bytes left, which also bounds
// the reserve: with 100 bytes left, at most 100 entries, or 800 bytes, are set aside. If a varint
// fails midway, the list keeps the numbers read up to there.
VResult readNumberList(VReadByteBuffer& reader, std::vector<int64_t>* numbers)
{
    uint64_t count = 0;
    KTP_TRY(readCount(reader, &count));
    numbers->clear();
    numbers->reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        int64_t value = 0;
        KTP_TRY(readVarint(reader, &value));
        numbers->push_back(value);
    }
    return kVResultOK;
}

VResult writeU8(VWriteByteBuffer& writer, uint8_t value) { return writer.writeBytes(&value, 1); }

VResult writeU16(VWriteByteBuffer& writer, uint16_t value)
{
    uint8_t bytes[2] = { uint8_t(value), uint8_t(value >> 8) };
    return writer.writeBytes(bytes, 2);
}

VResult writeI32(VWriteByteBuffer& writer, int32_t value)
{
    // The shifts work on the unsigned bit pattern, so negative results keep all their bits: -2
    // goes out as FE FF FF FF.
    uint32_t bits = uint32_t(value);
    uint8_t bytes[4] = { uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24) };
    return writer.writeBytes(bytes, 4);
}

// Null and empty text both write just a length of 0. The length is in UTF-8 bytes.
VResult writeString(VWriteByteBuffer& writer, const VSmartPtr<VString>& text)
{
    const char* utf8 = text ? text->UTF8String() : nullptr;
    uint64_t length = utf8 ? strlen(utf8) : 0;
    KTP_TRY(writer.writeVarInt(int64_t(length)));
    return length ? writer.writeBytes(utf8, length) : VResult(kVResultOK);
}

VResult writeByteList(VWriteByteBuffer& writer, const std::vector<uint8_t>& bytes)
{
    KTP_TRY(writer.writeVarInt(int64_t(bytes.size())));
    return bytes.empty() ? VResult(kVResultOK) : writer.writeBytes(bytes.data(), bytes.size());
}

// The prefix counts numbers, not bytes, since the varints after it differ in size.
VResult writeNumberList(VWriteByteBuffer& writer, const std::vector<int64_t>& numbers)
{
    KTP_TRY(writer.writeVarInt(int64_t(numbers.size())));
    for (int64_t number : numbers)
        KTP_TRY(writer.writeVarInt(number));
    return kVResultOK;
}

// The record lives only for this call, so the caller learns whether the body decodes but gets none
// of its fields. A new record also means that fields missing from the body keep their initial
// values.
template <class Record> VResult decodeAs(const uint8_t* body, uint64_t length)
{
    Record record;
    VReadByteBuffer reader { body, length, 0 };
    return record.decode(reader);
}

}

// The version header decodes from a pointer and does not move the reader, so the position is set
// by hand, to the end because the header was given all that remained. After a failure it stays
// where it was.
VResult KTPMessageHello::decode(VReadByteBuffer& reader)
{
    VResult result = version.decode(reader.bytes + reader.position, remaining(reader));
    if (result >= 0)
        reader.position = reader.length;
    return result;
}

VResult KTPMessageHello::encode(VWriteByteBuffer& writer) const { return version.encode(writer); }

VResult KTPStartRelayRequest::read(const uint8_t* body, uint64_t length)
{
    // Too short a body gives kVResultIncomplete here, not the kVResultInsufficientData of the
    // reader-based records, and leaves the members unchanged.
    if (length < 4)
        return kVResultIncomplete;
    encryption = body[0];
    inPlace = body[1];
    // Low byte first: 0x90 0x1F is 144 + 256 * 31 = 8080.
    port = uint16_t(body[2] + 256 * body[3]);
    return kVResultOK;
}

VResult KTPStartEncryptionRequest::read(const uint8_t* body, uint64_t length)
{
    if (length < 1)
        return kVResultIncomplete;
    kind = body[0];
    return kVResultOK;
}

VResult KTPMessageStartRelay::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readI32(reader, &result));
    return readU8(reader, &encrypted);
}

VResult KTPMessageStartRelay::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writeI32(writer, result));
    return writeU8(writer, encrypted);
}

// The second byte has to be present, but its value is stored without a check.
VResult KTPMessageStartEncryption::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readI32(reader, &result));
    return readU8(reader, &reserved);
}

VResult KTPMessageStartEncryption::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writeI32(writer, result));
    return writeU8(writer, reserved);
}

VResult KTPMessageVirtualDispatcher::decode(VReadByteBuffer& reader) { return readI32(reader, &result); }

VResult KTPMessageVirtualDispatcher::encode(VWriteByteBuffer& writer) const { return writeI32(writer, result); }

// An empty list decodes with success, so code that takes the first byte as the intent has to check
// that there is one.
VResult KTPMessageIntent::decode(VReadByteBuffer& reader) { return readByteList(reader, &bytes); }

VResult KTPMessageIntent::encode(VWriteByteBuffer& writer) const { return writeByteList(writer, bytes); }

VResult KTPMessageAuthMethods::decode(VReadByteBuffer& reader) { return readByteList(reader, &methods); }

VResult KTPMessageAuthMethods::encode(VWriteByteBuffer& writer) const { return writeByteList(writer, methods); }

VResult KTPMessageAuthRequest::decode(VReadByteBuffer& reader) { return readU8(reader, &method); }

VResult KTPMessageAuthRequest::encode(VWriteByteBuffer& writer) const { return writeU8(writer, method); }

VResult KTPMessageAuthChallenge::decode(VReadByteBuffer& reader)
{
    uint16_t length = 0;
    KTP_TRY(readU16(reader, &generator));
    KTP_TRY(readU16(reader, &length));
    // Both parts are checked at once, before the vectors grow, so a large length without the bytes
    // behind it allocates nothing. The product is taken in 64 bits: 65535 needs 131070 bytes.
    // After this check the two reads below have the bytes they need.
    if (remaining(reader) < 2 * uint64_t(length))
        return kVResultInsufficientData;
    prime.resize(length);
    publicValue.resize(length);
    KTP_TRY(readBytes(reader, prime.data(), length));
    return readBytes(reader, publicValue.data(), length);
}

VResult KTPMessageAuthChallenge::encode(VWriteByteBuffer& writer) const
{
    // One length serves both values, so the longer one sets it. It has to fit the u16 field, which
    // is tested before anything is written.
    uint64_t length = std::max(prime.size(), publicValue.size());
    if (length > 0xFFFF)
        return kVResultOverflow;
    KTP_TRY(writeU16(writer, generator));
    KTP_TRY(writeU16(writer, uint16_t(length)));
    // Both values are big-endian numbers: shorter ones are left-padded.
    for (const std::vector<uint8_t>* value : { &prime, &publicValue }) {
        // The null source supplies the padding. With a prime of 128 bytes and a public value of
        // 127, the length is 128 and the public value gets one byte in front; its number is
        // unchanged, but it decodes as 128 bytes.
        KTP_TRY(writer.writeBytes(nullptr, length - value->size()));
        if (!value->empty())
            KTP_TRY(writer.writeBytes(value->data(), value->size()));
    }
    return kVResultOK;
}

VResult KTPMessageDHChallenge::decode(VReadByteBuffer& reader)
{
    // Testing for both halves first means that a short body does not overwrite the ciphertext and
    // then fail on the public value.
    if (remaining(reader) < 2 * kPartLength)
        return kVResultInsufficientData;
    KTP_TRY(readBytes(reader, ciphertext, kPartLength));
    return readBytes(reader, publicValue, kPartLength);
}

VResult KTPMessageDHChallenge::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writer.writeBytes(ciphertext, kPartLength));
    return writer.writeBytes(publicValue, kPartLength);
}

VResult KTPMessageAuthResult::decode(VReadByteBuffer& reader)
{
    uint8_t flag = 0;
    KTP_TRY(readI32(reader, &result));
    KTP_TRY(readU8(reader, &flag));
    // Any nonzero flag byte announces a token, and its 64 bytes then have to follow in full.
    hasToken = flag != 0;
    if (hasToken)
        KTP_TRY(readBytes(reader, token, kTokenLength));
    // A body that ends here is complete. hasText and text are not reset on this path, so the
    // decode counts on a newly built record.
    if (atEnd(reader))
        return kVResultOK;
    KTP_TRY(readU8(reader, &flag));
    hasText = flag != 0;
    // The flag promises a string field, not a string: with a length of 0, hasText is true and text
    // is null.
    if (hasText)
        return readString(reader, &text);
    return kVResultOK;
}

VResult KTPMessageAuthResult::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writeI32(writer, result));
    KTP_TRY(writeU8(writer, hasToken ? 1 : 0));
    if (hasToken)
        KTP_TRY(writer.writeBytes(token, kTokenLength));
    // Written even without text; the short form that decode accepts does not come from this
    // encoder.
    KTP_TRY(writeU8(writer, hasText ? 1 : 0));
    return hasText ? writeString(writer, text) : VResult(kVResultOK);
}

VResult KTPMessageDHChallenge2::decode(VReadByteBuffer& reader)
{
    int64_t count = 0;
    KTP_TRY(readVarint(reader, &count));
    // The limit is tested before the bytes left, which is why readByteList is not used. With 10
    // bytes left, a count of 70000 gives kVResultOverflow and a count of 60000 gives
    // kVResultInsufficientData.
    if (count > kMaximumLength)
        return kVResultOverflow;
    if (count <= 0) {
        bytes.clear();
        return kVResultOK;
    }
    if (uint64_t(count) > remaining(reader))
        return kVResultInsufficientData;
    bytes.assign(reader.bytes + reader.position, reader.bytes + reader.position + count);
    reader.position += uint64_t(count);
    return kVResultOK;
}

VResult KTPMessageDHChallenge2::encode(VWriteByteBuffer& writer) const
{
    // The same limit as in decode, so a body written here is not refused there for its size: 65535
    // bytes pass, 65536 do not.
    if (int64_t(bytes.size()) > kMaximumLength)
        return kVResultOverflow;
    return writeByteList(writer, bytes);
}

// The end of the body is accepted only between fields; a field that has begun must be complete.
// Optional fields can therefore be left out only from the back: to carry extra, a body needs the
// flags list too, if only with a count of 0. Members of missing fields are not cleared, so decode
// into a new record.
VResult KTPClientInfo::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readString(reader, &platform));
    KTP_TRY(readString(reader, &platformVersion));
    if (atEnd(reader))
        return kVResultOK;
    KTP_TRY(readNumberList(reader, &flags));
    if (atEnd(reader))
        return kVResultOK;
    KTP_TRY(readString(reader, &extra));
    if (atEnd(reader))
        return kVResultOK;
    return readNumberList(reader, &handledTypes);
}

// Writes all five fields, with a length or count of 0 for the empty ones, so the optional fields
// are present in each body made here.
VResult KTPClientInfo::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writeString(writer, platform));
    KTP_TRY(writeString(writer, platformVersion));
    KTP_TRY(writeNumberList(writer, flags));
    KTP_TRY(writeString(writer, extra));
    return writeNumberList(writer, handledTypes);
}

// An empty list answers false for every type, which is also the case when the client left the
// field out.
bool KTPClientInfo::handlesType(int64_t type) const
{
    return std::find(handledTypes.begin(), handledTypes.end(), type) != handledTypes.end();
}

// Works like the client's record but has no string between the two lists, so the two layouts
// cannot be swapped.
VResult KTPMessageServerInfo::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readString(reader, &platform));
    KTP_TRY(readString(reader, &platformVersion));
    if (atEnd(reader))
        return kVResultOK;
    KTP_TRY(readNumberList(reader, &flags));
    if (atEnd(reader))
        return kVResultOK;
    return readNumberList(reader, &handledTypes);
}

VResult KTPMessageServerInfo::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writeString(writer, platform));
    KTP_TRY(writeString(writer, platformVersion));
    KTP_TRY(writeNumberList(writer, flags));
    return writeNumberList(writer, handledTypes);
}

VResult KTPMessageSessionList::decode(VReadByteBuffer& reader)
{
    uint64_t length = 0;
    KTP_TRY(readCount(reader, &length));
    // Set before the list is looked at, so an empty body, a list that does not parse, a root of
    // another type and a missing "sessions" key all end with an empty array and success. The
    // caller cannot tell these cases apart.
    sessions = VArray::array();
    if (!length)
        return kVResultOK;
    VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(reader.bytes + reader.position, length);
    // The position moves by the announced length, whether or not the property list could be used.
    reader.position += length;
    // dictionary is a plain pointer into root, which has to stay alive while it is used.
    if (VDictionary* dictionary = vCast<VDictionary>(root.get())) {
        if (VSmartPtr<VArray> list = dictionary->objectForKeyAs<VArray>(VSTR("sessions")))
            sessions = list;
    }
    return kVResultOK;
}

VResult KTPMessageSessionList::encode(VWriteByteBuffer& writer) const
{
    // The value comes first and the key second. Null sessions are written as an empty array, so
    // the key is present in either case.
    VSmartPtr<VDictionary> root
        = VDictionary::dictionaryWithObject(sessions ? sessions : VArray::array(), VSmartPtr<VString>(VSTR("sessions")));
    // The list is built in full before anything is written, since its length has to go out ahead
    // of it and a failure then leaves the writer untouched.
    VSmartPtr<VMutableData> list = VPropertyListWriter::dataWithPropertyList(root.get());
    if (!list)
        return kVResultFail;
    KTP_TRY(writer.writeVarInt(int64_t(list->length())));
    return writer.writeBytes(list->bytes(), list->length());
}

VResult KTPMessageSelectSession::decode(VReadByteBuffer& reader) { return readString(reader, &sessionID); }

VResult KTPMessageSelectSession::encode(VWriteByteBuffer& writer) const { return writeString(writer, sessionID); }

VResult KTPMessageSelectSessionResult::decode(VReadByteBuffer& reader) { return readVarint(reader, &result); }

VResult KTPMessageSelectSessionResult::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(result); }

// The parameters are kept as raw bytes; their content is neither parsed nor checked here.
VResult KTPMessageOpenChannel::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readVarint(reader, &channel));
    return readByteList(reader, &parameters);
}

VResult KTPMessageOpenChannel::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writer.writeVarInt(channel));
    return writeByteList(writer, parameters);
}

VResult KTPMessageOpenChannelResult::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readVarint(reader, &channel));
    return readVarint(reader, &error);
}

VResult KTPMessageOpenChannelResult::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writer.writeVarInt(channel));
    return writer.writeVarInt(error);
}

VResult KTPMessageCloseChannel::decode(VReadByteBuffer& reader) { return readVarint(reader, &channel); }

VResult KTPMessageCloseChannel::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(channel); }

VResult KTPMessageDisconnect::decode(VReadByteBuffer& reader) { return readVarint(reader, &value); }

VResult KTPMessageDisconnect::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(value); }

// hasValue is not consulted: the varint has to follow even when it is 0, and encode writes it in
// that case too.
VResult KTPMessageNetworkInfo::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readI32(reader, &hasValue));
    return readVarint(reader, &value);
}

VResult KTPMessageNetworkInfo::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writeI32(writer, hasValue));
    return writer.writeVarInt(value);
}

// The text field is not optional. A body that ends after the code fails, so an error without text
// still carries a length of 0.
VResult KTPMessageError::decode(VReadByteBuffer& reader)
{
    KTP_TRY(readVarint(reader, &code));
    return readString(reader, &text);
}

VResult KTPMessageError::encode(VWriteByteBuffer& writer) const
{
    KTP_TRY(writer.writeVarInt(code));
    return writeString(writer, text);
}

// Types that share a body layout share a case. The two request structs are read directly and
// report a short body as kVResultIncomplete, so a caller that looks for short bodies has to expect
// two codes. A new record class needs its own case here, or its type falls through to the default.
VResult KTPDecodeRecordBody(int32_t type, const uint8_t* body, uint64_t length)
{
    switch (type) {
    case kKTPRecordHello:
    case kKTPRecordServerHello:
        return decodeAs<KTPMessageHello>(body, length);
    case kKTPRecordStartRelay:
        return KTPStartRelayRequest().read(body, length);
    case kKTPRecordStartRelayResult:
        return decodeAs<KTPMessageStartRelay>(body, length);
    case kKTPRecordStartEncryption:
    case kKTPRecordStartEncryption2:
        return KTPStartEncryptionRequest().read(body, length);
    case kKTPRecordStartEncryptionResult:
    case kKTPRecordStartEncryption2Result:
        return decodeAs<KTPMessageStartEncryption>(body, length);
    case kKTPRecordVirtualDispatcherResult:
        return decodeAs<KTPMessageVirtualDispatcher>(body, length);
    case kKTPRecordIntent:
        return decodeAs<KTPMessageIntent>(body, length);
    case kKTPRecordAuthMethods:
        return decodeAs<KTPMessageAuthMethods>(body, length);
    case kKTPRecordAuthRequest:
        return decodeAs<KTPMessageAuthRequest>(body, length);
    case kKTPRecordAuthChallenge:
        return decodeAs<KTPMessageAuthChallenge>(body, length);
    case kKTPRecordDHChallenge:
        return decodeAs<KTPMessageDHChallenge>(body, length);
    case kKTPRecordAuthResult:
        return decodeAs<KTPMessageAuthResult>(body, length);
    case kKTPRecordDHChallenge2:
        return decodeAs<KTPMessageDHChallenge2>(body, length);
    case kKTPRecordClientInfo:
        return decodeAs<KTPClientInfo>(body, length);
    case kKTPRecordServerInfo:
        return decodeAs<KTPMessageServerInfo>(body, length);
    case kKTPRecordSessionList:
        return decodeAs<KTPMessageSessionList>(body, length);
    case kKTPRecordSelectSession:
        return decodeAs<KTPMessageSelectSession>(body, length);
    case kKTPRecordSelectSessionResult:
        return decodeAs<KTPMessageSelectSessionResult>(body, length);
    case kKTPRecordOpenChannel:
        return decodeAs<KTPMessageOpenChannel>(body, length);
    case kKTPRecordOpenChannelResult:
        return decodeAs<KTPMessageOpenChannelResult>(body, length);
    case kKTPRecordCloseChannel:
        return decodeAs<KTPMessageCloseChannel>(body, length);
    case kKTPRecordDisconnect:
        return decodeAs<KTPMessageDisconnect>(body, length);
    case kKTPRecordNetworkInfo:
        return decodeAs<KTPMessageNetworkInfo>(body, length);
    case kKTPRecordError:
        return decodeAs<KTPMessageError>(body, length);
    default:
        // Also reached by types that have a number in KTPRecordType but no case above, such as
        // kKTPRecordPing and kKTPRecordSessionListRequest, so this result does not mean that the
        // type is unknown or the body malformed.
        return kVResultFail;
    }
}

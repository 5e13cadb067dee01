/*
 * Turns the sound channel's messages into numbered fields and back. Each encode writes the message
 * type as field 0 and its own data from field 1 on. No decode reads field 0, so the caller has to
 * know the type and pick the class before decoding. Media types and samples travel as nested
 * objects in field 2, and the first failing call in an encode ends it with that result. The encode
 * and decode of a class have to agree on field numbers and on which fields may be absent.
 */
#include "Engine/KTP/Modules/Sound/KTPSoundMessages.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

namespace {

// The capacity asked for once per thread, for the buffer in which KTPSoundMessageSample encodes
// its nested sample.
constexpr uint64_t kNestedCapacity = 16384;

VResult writeType(MDataEncoder* encoder, int64_t type)
{
    return encoder->writeInt64(type, 0);
}

// Every occurrence of field 2 as a media type; an element that does not
// decode is left out, and the result is that of the last element read.
VResult readFormats(MDataDecoder* decoder, const VSmartPtr<VMutableArray>& formats)
{
    // No occurrences at all give success and an empty list. With three elements, a bad middle one
    // leaves two formats and success, while a bad last one gives an error, on which both callers
    // discard the list. A skipped element moves the later ones up, so a place in the list need not
    // be the place on the wire.
    VResult result = kVResultOK;
    int32_t count = decoder->occurrenceCount(2);
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<MDataDecoder> nested;
        result = decoder->readDecoder(nested, 2, i);
        if (result != kVResultOK)
            continue;
        VSmartPtr<VMediaType> type = newObject<VMediaType>();
        result = type->decode(nested.get());
        if (result == kVResultOK)
            formats->addObject(type);
    }
    return result;
}

// Writing each element under the same field number creates the occurrences that readFormats
// counts. A null list writes nothing and succeeds, so it looks the same on the wire as an empty
// one.
VResult writeFormats(MDataEncoder* encoder, const VMutableArray* formats)
{
    if (!formats)
        return kVResultOK;
    for (int64_t i = 0; i < formats->count(); ++i)
        V_RETURN_IF_FAILED(encoder->writeObject(formats->rawObjectAtIndex(i), 2));
    return kVResultOK;
}

}

VResult KTPSoundMessageClientHello::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageClientHello));
    return encoder->writeInt64(version, 1);
}

VResult KTPSoundMessageClientHello::decode(MDataDecoder* decoder)
{
    return decoder->readInt64(&version, 1, 0);
}

// Starts with an empty list and not null, so formats can be added right after construction.
KTPSoundMessageServerFormats::KTPSoundMessageServerFormats()
    : formats(VMutableArray::array())
{
}

KTPSoundMessageServerFormats::~KTPSoundMessageServerFormats() = default;

VResult KTPSoundMessageServerFormats::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageServerFormats));
    V_RETURN_IF_FAILED(encoder->writeInt64(version, 1));
    V_RETURN_IF_FAILED(writeFormats(encoder, formats.get()));
    // One field 3 per value, in order; no count is sent, as the decoder asks for the number of
    // occurrences.
    for (int64_t value : values)
        V_RETURN_IF_FAILED(encoder->writeInt64(value, 3));
    return kVResultOK;
}

VResult KTPSoundMessageServerFormats::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readInt64(&version, 1, 0);
    if (result != kVResultOK)
        return result;
    // Formats are read into a new list, so a failure leaves the message's earlier formats and
    // values in place. The version has been read into the member by then.
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    result = readFormats(decoder, list);
    if (result != kVResultOK)
        return result;
    formats = list;
    // Cleared so that decoding into a used message replaces the values and does not add to them.
    values.clear();
    int32_t count = decoder->occurrenceCount(3);
    for (int32_t i = 0; i < count; ++i) {
        int64_t value = 0;
        // The first unreadable value ends the list without failing the message: if the second of
        // three cannot be read, just the first is kept.
        if (decoder->readInt64(&value, 3, i) != kVResultOK)
            break;
        values.push_back(value);
    }
    return kVResultOK;
}

KTPSoundMessageClientFormats::KTPSoundMessageClientFormats()
    : formats(VMutableArray::array())
{
}

KTPSoundMessageClientFormats::~KTPSoundMessageClientFormats() = default;

VResult KTPSoundMessageClientFormats::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageClientFormats));
    V_RETURN_IF_FAILED(encoder->writeUInt32(flags, 1));
    return writeFormats(encoder, formats.get());
}

// Follows the server message up to the formats, but field 1 is an unsigned 32-bit flag word and
// there is no field 3. Here too the old list survives a failed read of the formats.
VResult KTPSoundMessageClientFormats::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readUInt32(&flags, 1, 0);
    if (result != kVResultOK)
        return result;
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    result = readFormats(decoder, list);
    if (result != kVResultOK)
        return result;
    formats = list;
    return kVResultOK;
}

KTPSoundMessageSample::KTPSoundMessageSample() = default;
KTPSoundMessageSample::~KTPSoundMessageSample() = default;

VResult KTPSoundMessageSample::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageSample));
    V_RETURN_IF_FAILED(encoder->writeInt64(formatIndex, 1));
    // A message without a sample cannot be sent. The type and index are already in the encoder at
    // this point, so after a failure the caller must not use what it holds.
    if (!sample)
        return kVResultFail;
    // The reusable buffer works just with a binary encoder, whose writeEncoder can embed another
    // one. Other encoders take the sample as an object; both ways put it in field 2, where decode
    // looks for it.
    if (auto* binary = vCast<VBinaryEncoder>(encoder)) {
        // The nested sample goes through one reserved encoder per thread
        // rather than a new one per message.
        thread_local VSmartPtr<VBinaryEncoder> nested
            = newObject<VBinaryEncoder>(VMutableData::dataWithCapacity(kNestedCapacity));
        // Removes the previous message's bytes. Resetting before use, and not after, also clears
        // what an encode that failed halfway left behind. One encoder per thread means that no
        // lock is needed.
        nested->reset();
        V_RETURN_IF_FAILED(sample->encode(nested.get()));
        V_RETURN_IF_FAILED(binary->writeEncoder(nested.get(), 2));
    } else {
        V_RETURN_IF_FAILED(encoder->writeObject(sample.get(), 2));
    }
    V_RETURN_IF_FAILED(encoder->writeInt64(encodingTime, 3));
    // The codec name is left out when null, which is why decode checks for field 4 before reading
    // it.
    if (codecName)
        V_RETURN_IF_FAILED(encoder->writeString(codecName.get(), 4));
    return kVResultOK;
}

VResult KTPSoundMessageSample::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readInt64(&formatIndex, 1, 0);
    if (result != kVResultOK)
        return result;
    VSmartPtr<MDataDecoder> nested;
    result = decoder->readDecoder(nested, 2, 0);
    if (result != kVResultOK)
        return result;
    VSmartPtr<VMutableMediaSample> decoded = newObject<VMutableMediaSample>();
    result = decoded->decode(nested.get());
    if (result != kVResultOK)
        return result;
    // Stored once the nested data has decoded completely, so a failure up to here keeps the
    // earlier sample.
    sample = decoded;
    // Fields 3 and 4 may be absent, and then the members keep what they held. Decode into a new
    // message if an old time or codec name must not show through.
    if (decoder->occurrenceCount(3) > 0) {
        result = decoder->readInt64(&encodingTime, 3, 0);
        if (result != kVResultOK)
            return result;
    }
    if (decoder->occurrenceCount(4) > 0) {
        result = decoder->readString(codecName, 4, 0);
        if (result != kVResultOK)
            return result;
    }
    return kVResultOK;
}

// The time is sent as a double and the buffered amount as a 64-bit integer. Decode reads both
// without an occurrence check, so an encoder has to write both.
VResult KTPSoundMessageSampleAck::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageSampleAck));
    V_RETURN_IF_FAILED(encoder->writeDouble(sampleTime, 1));
    return encoder->writeInt64(bufferedTime, 2);
}

VResult KTPSoundMessageSampleAck::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readDouble(&sampleTime, 1, 0);
    if (result != kVResultOK)
        return result;
    return decoder->readInt64(&bufferedTime, 2, 0);
}

KTPSoundMessageTraining::KTPSoundMessageTraining() = default;
KTPSoundMessageTraining::~KTPSoundMessageTraining() = default;

VResult KTPSoundMessageTraining::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageTraining));
    V_RETURN_IF_FAILED(encoder->writeInt64(value, 1));
    // The data is optional: null leaves field 2 out, and decode then returns success with its
    // bytes member untouched.
    if (bytes)
        V_RETURN_IF_FAILED(encoder->writeBytes(bytes->bytes(), bytes->length(), 2));
    return kVResultOK;
}

VResult KTPSoundMessageTraining::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readInt64(&value, 1, 0);
    if (result != kVResultOK)
        return result;
    if (decoder->occurrenceCount(2) > 0)
        return decoder->readData(bytes, 2, 0);
    return kVResultOK;
}

VResult KTPSoundMessageTrainingAck::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageTrainingAck));
    V_RETURN_IF_FAILED(encoder->writeInt64(first, 1));
    return encoder->writeInt64(second, 2);
}

// The first number is stored before the second is read, so a failed decode can leave the message
// half updated.
VResult KTPSoundMessageTrainingAck::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readInt64(&first, 1, 0);
    if (result != kVResultOK)
        return result;
    return decoder->readInt64(&second, 2, 0);
}

KTPSoundMessageError::KTPSoundMessageError() = default;

KTPSoundMessageError::KTPSoundMessageError(int32_t errorCode, const VSmartPtr<VString>& errorText)
    : code(errorCode)
    , text(errorText)
{
}

KTPSoundMessageError::~KTPSoundMessageError() = default;

VResult KTPSoundMessageError::encode(MDataEncoder* encoder)
{
    V_RETURN_IF_FAILED(writeType(encoder, kKTPSoundMessageError));
    V_RETURN_IF_FAILED(encoder->writeInt32(code, 1));
    // A null text goes out as an empty string because decode reads field 2 without checking that
    // it is there. The temporary empty string lives until the whole return expression is done, so
    // its pointer stays valid during the call.
    return encoder->writeString(text ? text.get() : VString::string().get(), 2);
}

VResult KTPSoundMessageError::decode(MDataDecoder* decoder)
{
    VResult result = decoder->readInt32(&code, 1, 0);
    if (result != kVResultOK)
        return result;
    return decoder->readString(text, 2, 0);
}

VResult KTPSoundMessageReinit::encode(MDataEncoder* encoder)
{
    return writeType(encoder, kKTPSoundMessageReinit);
}

// The type is the entire message, so the decoder is not looked at and extra fields go unnoticed.
VResult KTPSoundMessageReinit::decode(MDataDecoder*)
{
    return kVResultOK;
}

// Registers the message classes with the class factory; a message class added above follows the
// same pattern.
V_REGISTER_CLASS(KTPSoundMessageClientHello)
V_REGISTER_CLASS(KTPSoundMessageServerFormats)
V_REGISTER_CLASS(KTPSoundMessageClientFormats)
V_REGISTER_CLASS(KTPSoundMessageSample)
V_REGISTER_CLASS(KTPSoundMessageSampleAck)
V_REGISTER_CLASS(KTPSoundMessageTraining)
V_REGISTER_CLASS(KTPSoundMessageTrainingAck)
V_REGISTER_CLASS(KTPSoundMessageError)
V_REGISTER_CLASS(KTPSoundMessageReinit)

/*
 * Pins down the byte format of the sound messages from three sides: hand-worked bytes, round trips
 * through the own encoder and decoder, and an independent Python coder run as a child process. The
 * helpers turn a message into bytes and back, and hand over the result code so that failing input
 * can be tested too. A message starts with field 0, its type number, and the other fields follow
 * with their own headers. Since both peers must agree on these bytes, a changed expectation here
 * means a changed protocol.
 */
#include "Engine/KTP/Modules/Sound/KTPSoundMessages.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace ktptest;

namespace {

// The bytes are copied out because the encoder that owns them goes away on return.
Bytes encoded(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()).m_code, 0);
    return Bytes(encoder->bytes(), encoder->bytes() + encoder->length());
}

// As the channel carries it: the zigzag length, then the message.
Bytes framed(MDataCoding* message)
{
    Bytes body = encoded(message);
    return concat({ varint(int64_t(body.size())), body });
}

// result gets the first failure: that of splitting the bytes into fields, or else that of the
// message reading its fields. A message object is returned in both cases, so check result before
// trusting its members.
template <class Message> VSmartPtr<Message> decoded(const Bytes& bytes, int32_t* result)
{
    VBinaryDecoder decoder;
    *result = decoder.setData(bytes.data(), bytes.size()).m_code;
    VSmartPtr<Message> message = newObject<Message>();
    if (*result == 0)
        *result = message->decode(&decoder).m_code;
    return message;
}

// Covers the fixed layout with small messages, including negative numbers and an empty list, whose
// bytes can be worked out by hand.
TEST(KTPSoundMessagesTest, WorkedBytes)
{
    VSmartPtr<KTPSoundMessageReinit> reinit = newObject<KTPSoundMessageReinit>();
    VSmartPtr<KTPSoundMessageClientHello> hello = newObject<KTPSoundMessageClientHello>();
    hello->version = 2;
    VSmartPtr<KTPSoundMessageSampleAck> ack = newObject<KTPSoundMessageSampleAck>();
    ack->sampleTime = 1.5;
    ack->bufferedTime = 250000;
    VSmartPtr<KTPSoundMessageError> error = newObject<KTPSoundMessageError>(-1, VSTR("Failed to init sound device"));
    VSmartPtr<KTPSoundMessageTrainingAck> trainingAck = newObject<KTPSoundMessageTrainingAck>();
    trainingAck->first = 3;
    trainingAck->second = -1;
    VSmartPtr<KTPSoundMessageTraining> training = newObject<KTPSoundMessageTraining>();
    training->value = 1;
    VSmartPtr<KTPSoundMessageServerFormats> empty = newObject<KTPSoundMessageServerFormats>();
    empty->version = 2;
    empty->values = { 8 };
    // Integers are zigzag varints, and a field header is field * 8 + kind, coded the same way. For
    // the acknowledgement, 1e is length 15 and 0008 is type 4. 14 stands for 10, so field 1 of
    // kind 2, an 8-byte little-endian double holding 1.5. 20 stands for 16, so field 2 of kind 0,
    // and a0c21e is 500000 before the zigzag is undone, which gives 250000.
    const struct {
        MDataCoding* message;
        const char* hex;
    } cases[] = {
        { reinit.get(), "040010" },
        { hello.get(), "0800001004" },
        { ack.get(), "1e000814000000000000f83f20a0c21e" },
        // Type 7, code -1 (zigzag 1), the text as field 2 kind 4.
        { error.get(), "42000e100128364661696c656420746f20696e697420736f756e6420646576696365" },
        { trainingAck.get(), "0c000c10062001" },
        { training.get(), "08000a1002" },
        // No offers: fields 0, 1 and 3 only.
        { empty.get(), "0c0002100430" "10" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.hex);
        // hex in the failure trace names the case, as the messages have no label of their own.
        EXPECT_EQ(hex(framed(test.message)), test.hex);
    }
}

TEST(KTPSoundMessagesTest, FormatsAndSamplesRoundTrip)
{
    VSmartPtr<KTPSoundMessageServerFormats> formats = newObject<KTPSoundMessageServerFormats>();
    formats->version = 2;
    // Starts from PCM to get the rate, channels and bits, then changes only the subtype.
    VSmartPtr<VMutableMediaType> opus = VMediaType::pcmType(2, 48000, 16)->mutableMediaType();
    opus->setSubtype(kVMediaTypeOpus);
    formats->formats->addObject(opus);
    formats->formats->addObject(VMediaType::pcmType(2, 48000, 16));
    formats->values = { 8 };
    int32_t result = 0;
    auto back = decoded<KTPSoundMessageServerFormats>(encoded(formats.get()), &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(back->version, 2);
    ASSERT_EQ(back->formats->count(), 2);
    // Compares the whole type, so a property lost on the way would show, not just a wrong subtype.
    EXPECT_TRUE(back->formats->rawObjectAtIndex(0)->isEqual(opus.get()));
    EXPECT_EQ(back->values, std::vector<int64_t>({ 8 }));

    // Two frames of two 16-bit channels, 4 bytes each.
    uint8_t pcm[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    VSmartPtr<KTPSoundMessageSample> sample = newObject<KTPSoundMessageSample>();
    sample->formatIndex = 1;
    sample->sample = VMediaSample::sampleWithType(VMediaType::pcmType(2, 48000, 16).get(), pcm, sizeof(pcm), 0, nullptr, 0.25);
    // The expected start reads as type 3 (06 undoes to 3) and then field 1 with format index 1 (10
    // is its header, 02 the value).
    Bytes bytes = encoded(sample.get());
    // A PCM sample: field 3 is 0 and there is no field 4.
    EXPECT_EQ(hex(bytes).substr(0, 8), "00061002");
    EXPECT_NE(hex(bytes).find("3000"), std::string::npos);
    auto sampleBack = decoded<KTPSoundMessageSample>(bytes, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(sampleBack->formatIndex, 1);
    EXPECT_EQ(sampleBack->encodingTime, 0);
    // A missing codec name must come back as null, not as an empty string.
    EXPECT_FALSE(sampleBack->codecName);
    EXPECT_DOUBLE_EQ(sampleBack->sample->time(), 0.25);
    ASSERT_EQ(sampleBack->sample->buffer()->length(), sizeof(pcm));
    // The same sample again, now with both optional values set, so that the absent and the present
    // form are both covered.
    sample->codecName = VSTR("opus");
    sample->encodingTime = 120;
    sampleBack = decoded<KTPSoundMessageSample>(encoded(sample.get()), &result);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(sampleBack->codecName->isEqual(VSTR("opus")));
    EXPECT_EQ(sampleBack->encodingTime, 120);
}

// Feeds hand-made bytes to the decoders to fix what they tolerate and what they refuse: lists with
// bad elements, a narrower number kind, missing fields, wrong kinds and extra fields. Code -9
// stands for a field not found, -1 for bytes that can't be split into fields at all.
TEST(KTPSoundMessagesTest, DecodingRules)
{
    VSmartPtr<VBinaryEncoder> type = newObject<VBinaryEncoder>();
    ASSERT_EQ(VMediaType::pcmType(2, 44100, 16)->encode(type.get()).m_code, 0);
    Bytes validType(type->bytes(), type->bytes() + type->length());
    // Wraps a body as a field of kind 6, a nested message: header, length, content. For field 2
    // the header value is 2 * 8 + 6 = 22, written as 2c after zigzag.
    auto nested = [](int field, const Bytes& body) {
        return concat({ varint(field * 8 + 6), varint(int64_t(body.size())), body });
    };
    // Type 2, then field 1 with the value 0: a client format list that has no elements yet.
    Bytes head = concat({ fromHex("0004"), fromHex("1000") });
    Bytes bad = fromHex("0801");  // a media type without its subtype
    int32_t result = 0;
    // Empty list: decodes.
    auto formats = decoded<KTPSoundMessageClientFormats>(head, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(formats->formats->count(), 0);
    // An invalid element before a valid last one is left out.
    formats = decoded<KTPSoundMessageClientFormats>(concat({ head, nested(2, bad), nested(2, validType) }), &result);
    EXPECT_EQ(result, 0);
    // Only the valid type is counted; the bad one leaves no null entry behind.
    EXPECT_EQ(formats->formats->count(), 1);
    // An invalid last element fails the whole decode.
    decoded<KTPSoundMessageClientFormats>(concat({ head, nested(2, validType), nested(2, bad) }), &result);
    // Same two elements in the other order: the outcome depends on the last one, so the order of
    // these inputs matters.
    EXPECT_LT(result, 0);

    // A SampleAck whose time is a 4-byte float reads widened.
    auto ack = decoded<KTPSoundMessageSampleAck>(fromHex("0008" "120000c03f" "2004"), &result);
    // 12 undoes to 9, so field 1 of kind 1, and 0000c03f is 1.5 as a little-endian float. 2004 is
    // field 2 with the value 2.
    EXPECT_EQ(result, 0);
    EXPECT_DOUBLE_EQ(ack->sampleTime, 1.5);
    EXPECT_EQ(ack->bufferedTime, 2);
    // Missing fields and fields of another kind read as not found.
    decoded<KTPSoundMessageSampleAck>(fromHex("0008" "2004"), &result);
    // The bytes hold the type and field 2 only, so the time in field 1 is missing.
    EXPECT_EQ(result, -9);
    // Field 1 is present, but 14 marks it as a double where the version has to be an integer.
    decoded<KTPSoundMessageClientHello>(fromHex("0000" "140000000000000000"), &result);
    EXPECT_EQ(result, -9);
    // The code -1 is there, the text in field 2 is not.
    decoded<KTPSoundMessageError>(fromHex("000e" "1001"), &result);
    EXPECT_EQ(result, -9);
    // Reinit ignores further fields.
    decoded<KTPSoundMessageReinit>(fromHex("0010" "1002"), &result);
    // Here 1002 is an extra field 1 with the value 1.
    EXPECT_EQ(result, 0);
    // Undecodable bytes: a truncated varint, kind 7.
    VBinaryDecoder decoder;
    // 80 has its continuation bit set, but no byte follows.
    EXPECT_EQ(decoder.setData(fromHex("0080").data(), 2).m_code, -1);
    // 0e undoes to 7, so field 0 with a kind the decoder does not know.
    EXPECT_EQ(decoder.setData(fromHex("0e").data(), 1).m_code, -1);
}

// Creates the messages by name through the class factory, so a class that is renamed or no longer
// registered fails here.
TEST(KTPSoundMessagesTest, ClassesAnswerTheirNames)
{
    const char* names[] = { "KTPSoundMessageClientHello", "KTPSoundMessageServerFormats", "KTPSoundMessageClientFormats",
        "KTPSoundMessageSample", "KTPSoundMessageSampleAck", "KTPSoundMessageTraining", "KTPSoundMessageTrainingAck",
        "KTPSoundMessageError", "KTPSoundMessageReinit" };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        VSmartPtr<VObject> object = VClassFactory::sharedFactory()->createImplementation(false, name, 0);
        ASSERT_TRUE(object);
        EXPECT_TRUE(vCast<MDataCoding>(object.get()));
        EXPECT_STREQ(object->className(), name);
    }
}

// Runs the script with the given arguments and returns what it printed. A nonzero exit fails the
// test and shows that output, but the caller still goes on with it.
std::string pythonCodec(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = { testPython(), std::string(KTP_TESTING_KTP_DIR) + "/ktp_sound_codec.py" };
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0) << output;
    return output;
}

// The decoding direction: bytes made without the own encoder, so that a mistake shared by encoder
// and decoder can't hide.
TEST(KTPSoundMessagesTest, ReadsWhatAnIndependentCoderBuilds)
{
    std::map<std::string, Bytes> built;
    std::istringstream lines(pythonCodec({ "build" }));
    // The script prints pairs of a name and hex digits, separated by white space.
    std::string name, digits;
    while (lines >> name >> digits)
        built[name] = fromHex(digits);
    // Nine message types plus a second acknowledgement with a float time. Checked first because
    // looking up a missing name below would silently yield empty bytes.
    ASSERT_EQ(built.size(), 10u);
    int32_t result = 0;
    EXPECT_EQ(hex(built["reinit"]), "0010");
    EXPECT_EQ(decoded<KTPSoundMessageClientHello>(built["client_hello"], &result)->version, 2);
    auto server = decoded<KTPSoundMessageServerFormats>(built["server_formats"], &result);
    ASSERT_EQ(result, 0);
    VSmartPtr<VMutableMediaType> opus = VMediaType::pcmType(2, 48000, 16)->mutableMediaType();
    opus->setSubtype(kVMediaTypeOpus);
    ASSERT_EQ(server->formats->count(), 2);
    EXPECT_TRUE(server->formats->rawObjectAtIndex(0)->isEqual(opus.get()));
    EXPECT_TRUE(server->formats->rawObjectAtIndex(1)->isEqual(VMediaType::pcmType(2, 48000, 16).get()));
    EXPECT_EQ(server->values, std::vector<int64_t>({ 8 }));
    auto client = decoded<KTPSoundMessageClientFormats>(built["client_formats"], &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(client->formats->count(), 2);
    // The first offer is not PCM, which shows that the subtype is read from the bytes and not
    // assumed.
    EXPECT_EQ(vCast<VMediaType>(client->formats->rawObjectAtIndex(0))->subtype(), kVMediaTypeMP4A);
    auto sample = decoded<KTPSoundMessageSample>(built["sample"], &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(sample->formatIndex, 1);
    EXPECT_DOUBLE_EQ(sample->sample->time(), 0.5);
    EXPECT_EQ(sample->sample->buffer()->length(), 4u);
    EXPECT_EQ(sample->encodingTime, 7);
    EXPECT_STREQ(sample->codecName->UTF8String(), "opus");
    auto ack = decoded<KTPSoundMessageSampleAck>(built["sample_ack"], &result);
    EXPECT_EQ(result, 0);
    EXPECT_DOUBLE_EQ(ack->sampleTime, 1.5);
    EXPECT_EQ(ack->bufferedTime, 250000);
    // Same message type as above, but with the time in the narrower float kind, which must read as
    // a double.
    ack = decoded<KTPSoundMessageSampleAck>(built["sample_ack_float"], &result);
    EXPECT_EQ(result, 0);
    EXPECT_DOUBLE_EQ(ack->sampleTime, 0.75);
    auto training = decoded<KTPSoundMessageTraining>(built["training"], &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(training->value, 5);
    EXPECT_EQ(training->bytes->length(), 2u);
    auto trainingAck = decoded<KTPSoundMessageTrainingAck>(built["training_ack"], &result);
    // Negative values here and in the error code check the zigzag coding from the other side.
    EXPECT_EQ(trainingAck->second, -2);
    auto error = decoded<KTPSoundMessageError>(built["error"], &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error->code, -4100);
    EXPECT_STREQ(error->text->UTF8String(), "Audio processing error");
}

// The encoding direction: the script decodes the own encoder's bytes and prints what it found as
// JSON.
TEST(KTPSoundMessagesTest, AnIndependentCoderReadsWhatIsSent)
{
    VSmartPtr<KTPSoundMessageServerFormats> server = newObject<KTPSoundMessageServerFormats>();
    server->version = 2;
    server->formats->addObject(VMediaType::pcmType(2, 48000, 32));
    server->values = { 8 };
    VSmartPtr<KTPSoundMessageClientFormats> client = newObject<KTPSoundMessageClientFormats>();
    client->formats->addObject(VMediaType::pcmType(2, 44100, 16));
    // Three bytes are less than one frame of this type; the payload is expected to arrive byte for
    // byte as given.
    uint8_t payload[3] = { 9, 8, 7 };
    VSmartPtr<KTPSoundMessageSample> sample = newObject<KTPSoundMessageSample>();
    sample->formatIndex = 2;
    sample->sample = VMediaSample::sampleWithType(VMediaType::pcmType(2, 48000, 16).get(), payload, 3, 0, nullptr, 2.25);
    sample->encodingTime = 33;
    sample->codecName = VSTR("aac");
    VSmartPtr<KTPSoundMessageSampleAck> ack = newObject<KTPSoundMessageSampleAck>();
    ack->sampleTime = 1.5;
    ack->bufferedTime = 250000;
    VSmartPtr<KTPSoundMessageTraining> training = newObject<KTPSoundMessageTraining>();
    training->value = -3;
    training->bytes = VData::dataWithBytes("xy", 2);
    VSmartPtr<KTPSoundMessageTrainingAck> trainingAck = newObject<KTPSoundMessageTrainingAck>();
    // second is left unset and must still be written, as 0.
    trainingAck->first = 4;
    VSmartPtr<KTPSoundMessageError> error = newObject<KTPSoundMessageError>(-1, VSTR("Failed to start audio"));
    VSmartPtr<KTPSoundMessageClientHello> hello = newObject<KTPSoundMessageClientHello>();
    hello->version = 1;
    VSmartPtr<KTPSoundMessageReinit> reinit = newObject<KTPSoundMessageReinit>();
    // This order is also the order of the arguments and of the expected lines, so the three have
    // to change together.
    MDataCoding* messages[] = { hello.get(), server.get(), client.get(), sample.get(), ack.get(), training.get(),
        trainingAck.get(), error.get(), reinit.get() };
    std::vector<std::string> arguments = { "read" };
    for (MDataCoding* message : messages)
        arguments.push_back(hex(encoded(message)));
    std::istringstream output(pythonCodec(arguments));
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);)
        lines.push_back(line);
    // One line of output for each message; asserted because the loop below indexes all nine.
    ASSERT_EQ(lines.size(), 9u);
    // Compared as plain text, so key order and spacing count. In the formats, properties 18, 19
    // and 20 carry the rate, the channels and the bits: 48000, 2 and 32 for the server's offer.
    // Payload and training bytes appear as hex, so "xy" reads 7879.
    const char* expected[] = {
        R"({"type": "client_hello", "version": 1})",
        R"({"first": 2, "formats": [{"major": 1, "properties": {"18": 48000, "19": 2, "20": 32}, "subtype": 1000}], "type": "server_formats", "values": [8]})",
        R"({"first": 0, "formats": [{"major": 1, "properties": {"18": 44100, "19": 2, "20": 16}, "subtype": 1000}], "type": "client_formats"})",
        R"({"codec": "aac", "encoding_time": 33, "index": 2, "sample": {"flags": 8, "payload": "090807", "time": 2.25}, "type": "sample"})",
        R"({"buffered": 250000, "time": 1.5, "type": "sample_ack"})",
        R"({"bytes": "7879", "type": "training", "value": -3})",
        R"({"first": 4, "second": 0, "type": "training_ack"})",
        R"({"code": -1, "text": "Failed to start audio", "type": "error"})",
        R"({"type": "reinit"})",
    };
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(lines[i], expected[i]) << i;
}

}

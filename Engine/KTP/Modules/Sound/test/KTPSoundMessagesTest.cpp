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

#include <gtest/gtest.h>

using namespace ktptest;

namespace {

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

template <class Message> VSmartPtr<Message> decoded(const Bytes& bytes, int32_t* result)
{
    VBinaryDecoder decoder;
    *result = decoder.setData(bytes.data(), bytes.size()).m_code;
    VSmartPtr<Message> message = newObject<Message>();
    if (*result == 0)
        *result = message->decode(&decoder).m_code;
    return message;
}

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
        EXPECT_EQ(hex(framed(test.message)), test.hex);
    }
}

TEST(KTPSoundMessagesTest, FormatsAndSamplesRoundTrip)
{
    VSmartPtr<KTPSoundMessageServerFormats> formats = newObject<KTPSoundMessageServerFormats>();
    formats->version = 2;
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
    EXPECT_TRUE(back->formats->rawObjectAtIndex(0)->isEqual(opus.get()));
    EXPECT_EQ(back->values, std::vector<int64_t>({ 8 }));

    uint8_t pcm[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    VSmartPtr<KTPSoundMessageSample> sample = newObject<KTPSoundMessageSample>();
    sample->formatIndex = 1;
    sample->sample = VMediaSample::sampleWithType(VMediaType::pcmType(2, 48000, 16).get(), pcm, sizeof(pcm), 0, nullptr, 0.25);
    Bytes bytes = encoded(sample.get());
    // A PCM sample: field 3 is 0 and there is no field 4.
    EXPECT_EQ(hex(bytes).substr(0, 8), "00061002");
    EXPECT_NE(hex(bytes).find("3000"), std::string::npos);
    auto sampleBack = decoded<KTPSoundMessageSample>(bytes, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(sampleBack->formatIndex, 1);
    EXPECT_EQ(sampleBack->encodingTime, 0);
    EXPECT_FALSE(sampleBack->codecName);
    EXPECT_DOUBLE_EQ(sampleBack->sample->time(), 0.25);
    ASSERT_EQ(sampleBack->sample->buffer()->length(), sizeof(pcm));
    sample->codecName = VSTR("opus");
    sample->encodingTime = 120;
    sampleBack = decoded<KTPSoundMessageSample>(encoded(sample.get()), &result);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(sampleBack->codecName->isEqual(VSTR("opus")));
    EXPECT_EQ(sampleBack->encodingTime, 120);
}

TEST(KTPSoundMessagesTest, DecodingRules)
{
    VSmartPtr<VBinaryEncoder> type = newObject<VBinaryEncoder>();
    ASSERT_EQ(VMediaType::pcmType(2, 44100, 16)->encode(type.get()).m_code, 0);
    Bytes validType(type->bytes(), type->bytes() + type->length());
    auto nested = [](int field, const Bytes& body) {
        return concat({ varint(field * 8 + 6), varint(int64_t(body.size())), body });
    };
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
    EXPECT_EQ(formats->formats->count(), 1);
    // An invalid last element fails the whole decode.
    decoded<KTPSoundMessageClientFormats>(concat({ head, nested(2, validType), nested(2, bad) }), &result);
    EXPECT_LT(result, 0);

    // A SampleAck whose time is a 4-byte float reads widened.
    auto ack = decoded<KTPSoundMessageSampleAck>(fromHex("0008" "120000c03f" "2004"), &result);
    EXPECT_EQ(result, 0);
    EXPECT_DOUBLE_EQ(ack->sampleTime, 1.5);
    EXPECT_EQ(ack->bufferedTime, 2);
    // Missing fields and fields of another kind read as not found.
    decoded<KTPSoundMessageSampleAck>(fromHex("0008" "2004"), &result);
    EXPECT_EQ(result, -9);
    decoded<KTPSoundMessageClientHello>(fromHex("0000" "140000000000000000"), &result);
    EXPECT_EQ(result, -9);
    decoded<KTPSoundMessageError>(fromHex("000e" "1001"), &result);
    EXPECT_EQ(result, -9);
    // Reinit ignores further fields.
    decoded<KTPSoundMessageReinit>(fromHex("0010" "1002"), &result);
    EXPECT_EQ(result, 0);
    // Undecodable bytes: a truncated varint, kind 7.
    VBinaryDecoder decoder;
    EXPECT_EQ(decoder.setData(fromHex("0080").data(), 2).m_code, -1);
    EXPECT_EQ(decoder.setData(fromHex("0e").data(), 1).m_code, -1);
}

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

}

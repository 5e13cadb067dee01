/*
 * Checks how a media type maps its numeric subtypes and properties to names, buffer sizes and
 * four-character codes, and how it behaves when encoded, decoded, compared and copied. Types come
 * from factory calls, are filled through property setters, and are then read back directly or
 * passed through a binary encoder and decoder. Some expectations pin exact bytes, so a change of
 * field order or number format fails here even if a round trip still works. The tests share no
 * objects, so their order does not matter.
 */
#include "media/core/VMediaType.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

VSmartPtr<VMutableData> encoded(VMediaType* type)
{
    VBinaryEncoder encoder;
    // EXPECT is used because gtest's fatal assertions need a function that returns void; after a
    // failed encode the caller still gets whatever the encoder holds.
    EXPECT_EQ(type->encode(&encoder), 0);
    return encoder.data();
}

TEST(VMediaTypeTest, NameTables)
{
    // A null name means the lookup has to answer null. 302 and 303 sit right behind the named 301,
    // so the table cannot be treated as a range without gaps.
    const std::pair<int32_t, const char*> subtypes[] = { { 409, "kVMediaTypeRFBDiff" }, { 400, "h264" },
        { 301, "kVMediaType2VUY" }, { 1106, "opus" }, { 414, "vvs" }, { 418, "hevc" }, { 302, nullptr },
        { 303, nullptr }, { 203, nullptr }, { 419, nullptr }, { 412, nullptr }, { 9999, nullptr } };
    for (const auto& [id, name] : subtypes) {
        if (name)
            EXPECT_STREQ(VMediaType::subtypeName(id), name) << id;
        else
            EXPECT_EQ(VMediaType::subtypeName(id), nullptr) << id;
    }
    EXPECT_STREQ(VMediaType::propertyName(0), "kVMediaTypeFrameRate");
    EXPECT_STREQ(VMediaType::propertyName(13), "kVMediaTypeUVPitch");
    EXPECT_STREQ(VMediaType::propertyName(23), "kVMediaTypeOSTypeInternalDescriptionData");
    // 12 is a hole below the named 13, while 24 and -1 lie just past either end; an index check
    // alone would miss the hole.
    EXPECT_EQ(VMediaType::propertyName(12), nullptr);
    EXPECT_EQ(VMediaType::propertyName(24), nullptr);
    EXPECT_EQ(VMediaType::propertyName(-1), nullptr);
}

TEST(VMediaTypeTest, BufferSizeAndFourCCTables)
{
    VSmartPtr<VMutableMediaType> yv12 = VMutableMediaType::videoType(kVMediaTypeYV12);
    // With no properties set there is nothing to compute from, and -1 reports an unknown size.
    EXPECT_EQ(yv12->bufferSize(), -1);
    for (int32_t property : { kVMediaTypeWidth, kVMediaTypeHeight, kVMediaTypeYOffset, kVMediaTypeVOffset })
        yv12->setIntForProperty(property, 10);
    yv12->setIntForProperty(kVMediaTypeUOffset, 1000);
    // The planar size follows the plane offsets: 10 x 10 pixels at one and a half bytes each would
    // give only 150, so the 1500 comes from the U offset of 1000.
    EXPECT_EQ(yv12->bufferSize(), 1500);
    yv12->setIntForProperty(kVMediaTypeSize, 77);
    // An explicit size property takes precedence over the computed 1500.
    EXPECT_EQ(yv12->bufferSize(), 77);
    VSmartPtr<VMutableMediaType> rgb = VMutableMediaType::videoType(kVMediaTypeRGB565LE);
    rgb->setIntForProperty(kVMediaTypeWidth, 640);
    rgb->setIntForProperty(kVMediaTypeHeight, 480);
    EXPECT_EQ(rgb->bufferSize(), 640 * 480 * 2);
    // For PCM the size is one second of sound: 48000 frames x 2 channels x 2 bytes = 192000.
    EXPECT_EQ(VMediaType::pcmType(2, 48000, 16)->bufferSize(), 48000 * 2 * 2);
    EXPECT_EQ(VMediaType::videoType(kVMediaTypeH264)->bufferSize(), -1);
    EXPECT_EQ(VMutableMediaType::audioType(kVMediaTypeRGB565LE)->bufferSize(), -1);

    // Here 0 is a real answer for 101, and -1 means that the subtype has no code. The audio
    // numbers 1000 and 1102 are looked up on a video type too, so the table depends on the subtype
    // alone.
    const std::pair<int32_t, int64_t> written[] = { { 1000, 1 }, { 1102, 85 }, { 300, vFourCC("YV12") },
        { 402, vFourCC("MPG4") }, { 403, vFourCC("XVID") }, { 101, 0 }, { 304, -1 }, { 1103, -1 }, { 400, -1 } };
    for (const auto& [subtype, code] : written)
        EXPECT_EQ(VMediaType::videoType(subtype)->fourCC(), code) << subtype;
    // The first character lands in the lowest byte: Y is 0x59, V 0x56, 1 is 0x31 and 2 is 0x32.
    EXPECT_EQ(vFourCC("YV12"), 0x32315659u);
    // The reverse table is not a mirror of the one above: NV12 and MP4A can be read as 304 and
    // 1103, although those subtypes give -1 when asked for their code.
    const std::pair<uint32_t, int32_t> read[] = { { 1, 1000 }, { 85, 1102 }, { vFourCC("NV12"), 304 },
        { vFourCC("YV12"), 300 }, { vFourCC("MPG4"), 402 }, { vFourCC("MP4A"), 1103 }, { vFourCC("XVID"), 403 } };
    for (const auto& [code, subtype] : read) {
        // Starting from 7, which no row expects, proves that the subtype was set by the call.
        VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(7);
        EXPECT_EQ(type->setSubtypeFromFourCC(code), 0);
        EXPECT_EQ(type->subtype(), subtype);
    }
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(7);
    EXPECT_EQ(type->setSubtypeFromFourCC(0), kVResultFail);
    EXPECT_EQ(type->setSubtypeFromFourCC(vFourCC("H264")), kVResultFail);
    // Both refused codes leave the earlier subtype in place.
    EXPECT_EQ(type->subtype(), 7);
}

TEST(VMediaTypeTest, BinaryFormRoundTripsEveryPropertyKind)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeAVCC);
    type->setIntForProperty(kVMediaTypeWidth, 1920);
    type->setInt64ForProperty(kVMediaTypeSize, int64_t(1) << 40);
    type->setDoubleForProperty(kVMediaTypeFrameRate, 29.97);
    type->setObjectForProperty(kVMediaTypeExtraDataAVCC, VData::dataWithBytes("\x01\x42", 2).get());
    // Text under an offset property shows that the kind of value is not tied to the property
    // number.
    type->setObjectForProperty(kVMediaTypeUVOffset, VSTR("text"));
    VSmartPtr<VMutableData> bytes = encoded(type.get());
    // Field 0 (2), field 1 (410), then the nested properties.
    EXPECT_EQ(bytes->bytes()[0], 0x00);
    // Integers appear doubled on the wire, so the major type 2 is stored as 4.
    EXPECT_EQ(bytes->bytes()[1], 0x04);
    EXPECT_EQ(bytes->bytes()[2], 0x10);

    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    ASSERT_EQ(decoder->setData(bytes->bytes(), bytes->length()), 0);
    VSmartPtr<VMediaType> back = VClassFactory::create<VMediaType>();
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->decode(decoder.get()), 0);
    EXPECT_EQ(back->majorType(), kVMediaTypeVideo);
    EXPECT_EQ(back->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(back->intForProperty(kVMediaTypeWidth), 1920);
    EXPECT_EQ(vCast<VNumber>(back->objectForProperty(kVMediaTypeWidth).get())->numberType(), VNumber::kTypeInt32);
    EXPECT_EQ(back->int64ForProperty(kVMediaTypeSize), int64_t(1) << 40);
    VSmartPtr<VNumber> rate = back->objectForProperty(kVMediaTypeFrameRate).cast<VNumber>();
    // A double is narrowed to a float when encoded, so 29.97 returns as 29.97f and the comparison
    // has to use the float value.
    EXPECT_EQ(rate->numberType(), VNumber::kTypeFloat);
    EXPECT_EQ(rate->floatValue(), 29.97f);
    EXPECT_EQ(back->dataForProperty(kVMediaTypeExtraDataAVCC)->length(), 2u);
    EXPECT_STREQ(back->stringForProperty(kVMediaTypeUVOffset)->UTF8String(), "text");
    // A typed getter answers null both for a value of another kind, as here, and for a property
    // that is absent.
    EXPECT_EQ(back->stringForProperty(kVMediaTypeWidth), nullptr);
    EXPECT_EQ(back->objectForProperty(kVMediaTypeHeight), nullptr);
    EXPECT_EQ(back->properties()->count(), 5);

    // An empty dictionary is an empty nested message.
    VSmartPtr<VMutableData> empty = encoded(VMediaType::audioType(kVMediaTypeOpus).get());
    // Traced by byte: 00 02 is field 0 with 1, 10 a4 11 is field 1 with 36 + 17 x 128 = 2212,
    // twice 1106, and 2c 00 is field 2 with length 0.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty->bytes()), empty->length()),
        std::string("\x00\x02\x10\xa4\x11\x2c\x00", 7));
}

TEST(VMediaTypeTest, DecodingFailuresKeepWhatWasRead)
{
    struct Case {
        const char* name;
        std::string bytes;
        VResult result;
    };
    // The explicit lengths matter because the data holds zero bytes, at which a plain C string
    // would end. In the fourth row 2c 02 announces a nested message of one byte, as lengths are
    // doubled as well.
    const Case cases[] = {
        { "no major type", std::string("\x10\x04", 2), kVResultNotFound },
        { "no subtype", std::string("\x00\x02", 2), kVResultNotFound },
        { "no properties", std::string("\x00\x02\x10\x04", 4), kVResultNotFound },
        { "null property", std::string("\x00\x02\x10\x04\x2c\x02\x1a", 7), kVResultNotFound },
        { "nested property message", std::string("\x00\x02\x10\x04\x2c\x04\x1c\x00", 8), kVResultFail },
    };
    for (const Case& c : cases) {
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        ASSERT_EQ(decoder->setData(c.bytes.data(), c.bytes.size()), 0) << c.name;
        VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(5);
        type->setIntForProperty(kVMediaTypeWidth, 3);
        EXPECT_EQ(type->decode(decoder.get()), c.result) << c.name;
        // Whatever point decoding reached, the width set beforehand has to survive.
        EXPECT_EQ(type->intForProperty(kVMediaTypeWidth), 3) << c.name;
    }
}

TEST(VMediaTypeTest, ComparingAndDescribing)
{
    VSmartPtr<VMutableMediaType> a = VMediaType::pcmType(2, 44100, 16)->mutableMediaType();
    VSmartPtr<VMutableMediaType> b = VMediaType::pcmType(2, 44100, 16)->mutableMediaType();
    EXPECT_TRUE(a->isEqual(b.get()));
    // The extra pitch separates the three comparisons: the format still matches, equality fails,
    // and containment holds only from the larger set to the smaller one.
    b->setIntForProperty(kVMediaTypePitch, 4);
    EXPECT_TRUE(a->isSameFormat(b.get()));
    EXPECT_FALSE(a->isEqual(b.get()));
    EXPECT_TRUE(b->containsProperties(a.get()));
    EXPECT_FALSE(a->containsProperties(b.get()));
    EXPECT_TRUE(a->containsProperties(VMediaType::audioType(kVMediaTypePCM).get()));
    // The same subtype under another major type is not contained, even with no properties to
    // compare.
    EXPECT_FALSE(a->containsProperties(VMediaType::videoType(kVMediaTypePCM).get()));
    VSmartPtr<VMediaType> other = VMediaType::pcmType(1, 44100, 16);
    EXPECT_FALSE(a->isSameFormat(other.get()));
    EXPECT_TRUE(VMediaType::videoType(400)->isSameFormat(VMediaType::videoType(400).get()));
    EXPECT_FALSE(a->isEqual(VSTR("pcm")));

    // The text puts the rate before the channels, the reverse of the argument order of pcmType.
    EXPECT_STREQ(VMediaType::pcmType(2, 44100, 16)->description()->UTF8String(), "<pcm 44100x2x16>");
    EXPECT_STREQ(VMediaType::audioType(kVMediaTypeOpus)->description()->UTF8String(), "<opus >");
    VSmartPtr<VMutableMediaType> video = VMutableMediaType::videoType(kVMediaTypeH264);
    video->setIntForProperty(kVMediaTypeWidth, 640);
    EXPECT_STREQ(video->description()->UTF8String(), "<h264 kVMediaTypeWidth: 640 >");
    VSmartPtr<VMutableMediaType> copy = video->mutableCopy().cast<VMutableMediaType>();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEqual(video.get()));
    copy->setIntForProperty(kVMediaTypeWidth, 320);
    // The copy has its own properties, so writing 320 to it leaves the source at 640.
    EXPECT_EQ(video->intForProperty(kVMediaTypeWidth), 640);
    copy->setObjectForProperty(kVMediaTypeWidth, nullptr);
    // Setting a null object removes the property instead of storing a null.
    EXPECT_FALSE(copy->hasProperty(kVMediaTypeWidth));
}

}

/*
 * Writes recorded media streams with a muxer and reads them back, also checking the result with a
 * separate Python decoder. A stream is a header message listing the media types, followed by one
 * message per sample, each preceded by a four-byte little-endian length. The muxer needs its
 * output stream before it can write, and it sends the header together with the first sample. The
 * reader takes in the header as soon as it is given a stream and then returns samples until none
 * is left. Other cases cover failed writes and damaged input.
 */
#include "media/core/VGenericMuxer.h"
#include "media/core/VMediaDemuxer.h"
#include "media/core/VVideoInFromStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Fails every write from the given one on (counting from 1).
class FailingStream : public VOutputStream {
    V_OBJECT(FailingStream, VOutputStream)
public:
    // The counter also rises on failing writes, so a test can tell how many were attempted.
    // Raising failFrom later makes the stream work again.
    VResult write(const void*, uint64_t) override { return ++writes >= failFrom ? VResult(-103) : VResult(0); }
    int writes = 0;
    int failFrom = 1;
};

// Supplies just a list of types, so that the lookups inherited from the base class can be tested
// without real media.
class ListDemuxer : public VMediaDemuxer {
    V_OBJECT(ListDemuxer, VMediaDemuxer)
public:
    VSmartPtr<VArray> mediaTypes() override { return types; }
    VSmartPtr<VMediaSample> nextSample() override { return nullptr; }
    VSmartPtr<VArray> types;
};

VSmartPtr<VMediaSample> sampleOf(const char* text, uint64_t flags, double time)
{
    // The length comes from strlen, so a payload cannot contain a zero byte, and an empty string
    // makes a sample with no data.
    return VMediaSample::sampleWithType(VMediaType::videoType(kVMediaTypeAVCC).get(), text, strlen(text), flags,
        nullptr, time);
}

VSmartPtr<VArray> twoTypes()
{
    VSmartPtr<VMutableMediaType> video = VMutableMediaType::videoType(kVMediaTypeAVCC);
    // The width gives the reading side a property to check, beyond the bare subtype.
    video->setIntForProperty(kVMediaTypeWidth, 640);
    VSmartPtr<VMutableArray> types = VMutableArray::array();
    types->addObject(video.get());
    types->addObject(VMediaType::audioType(kVMediaTypeOpus).get());
    return types;
}

// Makes a copy, so the result stays fixed when the muxer appends more to the same data.
Bytes bytesOf(const VData* data) { return Bytes(data->bytes(), data->bytes() + data->length()); }

VSmartPtr<VVideoInFromStream> reader(const Bytes& bytes, VResult* result)
{
    VSmartPtr<VVideoInFromStream> in = newObject<VVideoInFromStream>();
    *result = in->setStream(VDataInputStream::inputStreamWithData(VData::dataWithBytes(bytes.data(), bytes.size())));
    // The reader is returned even if the header was refused; callers have to look at result first.
    return in;
}

}

TEST(VRecordedMediaStreamTest, TwoTypesAndThreeSamplesReadBackAndPythonAgrees)
{
    VSmartPtr<VMutableData> out = VMutableData::data();
    VSmartPtr<VGenericMuxer> muxer = newObject<VGenericMuxer>();
    EXPECT_NE(vCast<VMediaMuxer>(muxer.get()), nullptr);
    EXPECT_EQ(muxer->setOutputStream(VDataOutputStream::outputStreamWithData(out)), 0);
    EXPECT_EQ(muxer->setTypes(twoTypes()), 0);
    EXPECT_EQ(muxer->writeSample(sampleOf("abc", 0x1, 0.5).get()), 0);
    // Header and first sample are both written by now, so the second sample's length field starts
    // at this offset.
    uint64_t afterFirst = out->length();
    EXPECT_EQ(muxer->writeSample(sampleOf("de", 0x8, 2.5).get()), 0);
    EXPECT_EQ(muxer->writeSample(sampleOf("", 0x0, -1.0).get()), 0);
    Bytes bytes = bytesOf(out.get());
    // The second sample alone: its length and message.
    uint32_t second = uint32_t(bytes[afterFirst]) | (uint32_t(bytes[afterFirst + 1]) << 8);
    // Only the two low length bytes were combined, which is enough for a message below 65536
    // bytes.
    EXPECT_GT(second, 0u);

    VResult result;
    VSmartPtr<VVideoInFromStream> in = reader(bytes, &result);
    EXPECT_EQ(result, 0);
    VSmartPtr<VArray> all = in->types();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->count(), 2);
    EXPECT_EQ(vCast<VMediaType>(all->rawObjectAtIndex(0))->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(vCast<VMediaType>(all->rawObjectAtIndex(1))->subtype(), kVMediaTypeOpus);
    VSmartPtr<VArray> types = in->outputTypes();
    ASSERT_TRUE(types);
    // types() lists both entries of the header, while outputTypes() leaves out the audio one.
    EXPECT_EQ(types->count(), 1);
    ASSERT_TRUE(in->outputType());
    EXPECT_EQ(in->outputType()->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(in->outputType()->intForProperty(kVMediaTypeWidth), 640);
    VSmartPtr<VMediaSample> first = in->readSample();
    VSmartPtr<VMediaSample> two = in->readSample();
    VSmartPtr<VMediaSample> three = in->readSample();
    ASSERT_TRUE(first && two && three);
    // A null sample marks the end, so the empty third sample has to come back as an object with a
    // zero-length buffer.
    EXPECT_FALSE(in->readSample());
    EXPECT_EQ(two->time(), 2.5);
    EXPECT_EQ(two->flags(), 0x8u);
    EXPECT_EQ(two->type()->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(two->buffer()->bytes()), two->buffer()->length()), "de");
    EXPECT_EQ(three->buffer()->length(), 0u);

    std::string path = writeTestFile("media.stream", std::string(bytes.begin(), bytes.end()));
    std::string output;
    // A second implementation reads the file, which catches a mistake that the muxer and the
    // reader share and would therefore cancel out.
    ASSERT_EQ(runTestCommand({ testPython(), MEDIA_CORE_TEST_DIR "/media_stream_check.py", "decode", path }, &output),
        0);
    // The first sample was created with flags 0x1 but is listed with 9, so it also carries bit 0x8
    // here; 0x8 and 0 come through unchanged. Payloads are in hex: 616263 is abc.
    EXPECT_EQ(output,
        "type 2 410\n"
        "type 1 1106\n"
        "sample flags 9 time 0.5 payload 616263\n"
        "sample flags 8 time 2.5 payload 6465\n"
        "sample flags 0 time -1.0 payload \n");

    // The demuxer base finds the first type of each major type.
    VSmartPtr<ListDemuxer> demuxer = newObject<ListDemuxer>();
    // The list is still null at this point, and the lookup has to cope with that.
    EXPECT_FALSE(demuxer->firstVideoType());
    demuxer->types = twoTypes();
    EXPECT_EQ(demuxer->firstVideoType()->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(demuxer->firstAudioType()->subtype(), kVMediaTypeOpus);
    EXPECT_EQ(demuxer->prepare(), 0);
}

TEST(VRecordedMediaStreamTest, WriteFailuresAreReturnedAndTheHeaderIsMarkedOnlyOnceWritten)
{
    // Write 1 and 2 are the header's length and message; 3 and 4 the sample's.
    for (int failFrom : { 1, 2, 3, 4 }) {
        SCOPED_TRACE(failFrom);
        VSmartPtr<FailingStream> stream = newObject<FailingStream>();
        stream->failFrom = failFrom;
        VSmartPtr<VGenericMuxer> muxer = newObject<VGenericMuxer>();
        (void)muxer->setOutputStream(stream);
        (void)muxer->setTypes(twoTypes());
        // The stream's own error code has to reach the caller unchanged, whichever of the four
        // writes failed.
        EXPECT_EQ(int32_t(muxer->writeSample(sampleOf("abc", 0, 1.0).get())), -103);
        // A header that failed goes out again with the next sample.
        int before = stream->writes;
        stream->failFrom = 1000;
        EXPECT_EQ(muxer->writeSample(sampleOf("abc", 0, 1.0).get()), 0);
        // After a failure in write 1 or 2 the header does not count as sent, so the retry makes 2
        // header and 2 sample writes. After 3 or 4 only the sample's 2 writes are repeated.
        EXPECT_EQ(stream->writes - before, failFrom <= 2 ? 4 : 2);
    }
}

TEST(VRecordedMediaStreamTest, EmptyShortOversizedAndMalformedStreams)
{
    VResult result;
    // A null list gives a header of length 0, and no types.
    VSmartPtr<VMutableData> out = VMutableData::data();
    VSmartPtr<VGenericMuxer> muxer = newObject<VGenericMuxer>();
    (void)muxer->setOutputStream(VDataOutputStream::outputStreamWithData(out));
    EXPECT_EQ(muxer->writeSample(sampleOf("x", 0, 1.0).get()), 0);
    Bytes bytes = bytesOf(out.get());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes { 0, 0, 0, 0 }));
    VSmartPtr<VVideoInFromStream> in = reader(bytes, &result);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(in->outputType());
    EXPECT_FALSE(in->outputTypes());
    // A sample does follow in the stream, but without any type in the header none is returned.
    EXPECT_FALSE(in->readSample());

    // A header length past the bound, a short header, a sample length past
    // the bound and a malformed sample.
    (void)reader(Bytes { 0xff, 0xff, 0xff, 0x7f }, &result);
    // The bytes spell 0x7fffffff, and such a length is refused when the stream is set.
    EXPECT_LT(result, 0);
    (void)reader(Bytes { 9, 0, 0, 0, 1 }, &result);
    // Nine bytes are announced and only one follows.
    EXPECT_LT(result, 0);
    VSmartPtr<VMutableData> good = VMutableData::data();
    VSmartPtr<VGenericMuxer> typed = newObject<VGenericMuxer>();
    (void)typed->setOutputStream(VDataOutputStream::outputStreamWithData(good));
    (void)typed->setTypes(twoTypes());
    EXPECT_EQ(typed->writeSample(sampleOf("x", 0, 1.0).get()), 0);
    Bytes header = bytesOf(good.get());
    uint32_t headerLength = uint32_t(header[0]) | (uint32_t(header[1]) << 8);
    // Keeps the four length bytes and the header message and drops the sample, giving a valid
    // start for the damaged tails.
    header.resize(4 + headerLength);
    // The first tail announces 5 << 24 = 83886080 bytes, far above the limit of 1048576 set below.
    // The second has a correct length of 2, but its message is no valid sample.
    for (const Bytes& tail : { Bytes { 0, 0, 0, 5 }, Bytes { 2, 0, 0, 0, 7, 0 } }) {
        Bytes stream = header;
        stream.insert(stream.end(), tail.begin(), tail.end());
        in = reader(stream, &result);
        EXPECT_EQ(result, 0);
        // The header has already been read, so this limit applies to the sample lengths alone.
        in->setMaxLength(1 << 20);
        EXPECT_FALSE(in->readSample());
    }
    EXPECT_NE(VClassFactory::create<VVideoInFromStream>(), nullptr);
    EXPECT_NE(VClassFactory::create<VGenericMuxer>(), nullptr);
}

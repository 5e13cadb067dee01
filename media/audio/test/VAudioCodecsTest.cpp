/*
 * Checks the Opus encoder and decoder and the AAC encoder against independent implementations:
 * libavcodec in process, and the opusenc, opusdec and ffmpeg command line tools, which must be
 * installed for these tests to pass. The helpers turn a generated PCM tone into packets, decode or
 * wrap those packets, and reduce the result to one channel of samples. The tests then compare
 * frequency, level and timing rather than exact bytes, since both codecs are lossy. Encoders and
 * decoders are driven in one order throughout: set the input type, push a sample, then pull what
 * is ready.
 */
#include "VAudioTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/AudioToolbox/fake/VHostAudioCodecFake.h"
#include "media/audio/VAudioUnitEncoder.h"
#include "media/audio/VOpusDecoder.h"
#include "media/audio/VOpusEncoder.h"
#include "media/core/VMediaType.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Builds the 19-byte Opus identification header that both libavcodec and the Ogg muxer take as
// extradata. Multi-byte fields are little-endian, so 0x80, 0xbb, 0, 0 is 48000, and the pre-skip
// sits at offsets 10 and 11, where the opusenc test reads it back.
std::vector<uint8_t> opusHead(int channels, int preSkip)
{
    std::vector<uint8_t> head = { 'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, uint8_t(channels), uint8_t(preSkip & 0xff),
        uint8_t(preSkip >> 8), 0x80, 0xbb, 0, 0, 0, 0, 0 };
    return head;
}

// Decodes packets with a libavcodec decoder into interleaved floats.
std::vector<float> avDecode(const char* name, const std::vector<std::vector<uint8_t>>& packets, int channels, int rate,
    const std::vector<uint8_t>& extradata)
{
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    // ASSERT macros need a void function, so this helper records a non-fatal failure and returns
    // an empty vector, which the callers' size checks then catch.
    EXPECT_TRUE(codec);
    if (!codec)
        return {};
    AVCodecContext* context = avcodec_alloc_context3(codec);
    av_channel_layout_default(&context->ch_layout, channels);
    context->sample_rate = rate;
    // The decoder may read past the end of its extradata, so libavcodec requires zeroed padding
    // after it. The buffer must come from the av_malloc family because avcodec_free_context frees
    // it.
    context->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = int(extradata.size());
    EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    // One packet can yield zero or more frames, so this receives until the decoder reports that it
    // needs more input or has ended. Draining after every send also keeps the next send from being
    // refused because output is still waiting.
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            for (int f = 0; f < frame->nb_samples; ++f)
                for (int c = 0; c < channels; ++c) {
                    // Planar floats keep each channel in its own data plane; the other two cases
                    // are interleaved in plane 0, so stereo frame 3, channel 1 is at index 7.
                    // Anything that is not a float format is read as 16-bit integers and scaled to
                    // the float range.
                    float v = frame->format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<float*>(frame->data[c])[f]
                        : frame->format == AV_SAMPLE_FMT_FLT      ? reinterpret_cast<float*>(frame->data[0])[f * channels + c]
                                                                  : float(reinterpret_cast<int16_t*>(frame->data[0])[f * channels + c]) / 32768;
                    out.push_back(v);
                }
        }
    };
    for (const auto& bytes : packets) {
        av_new_packet(packet, int(bytes.size()));
        std::memcpy(packet->data, bytes.data(), bytes.size());
        EXPECT_EQ(avcodec_send_packet(context, packet), 0);
        av_packet_unref(packet);
        drain();
    }
    // A null packet signals the end of the stream, so the second drain collects frames the decoder
    // was still holding.
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

// Extracts the first channel. The skip is counted in frames, not in interleaved values, and drops
// the codec's start-up; a scale of 32768 brings floats back to 16-bit units. The loop bound leaves
// out an incomplete last frame and gives an empty result when the skip exceeds the input.
std::vector<double> floatChannel(const std::vector<float>& samples, int channels, size_t skip, double scale)
{
    std::vector<double> out;
    for (size_t f = skip; (f + 1) * size_t(channels) <= samples.size(); ++f)
        out.push_back(double(samples[f * size_t(channels)]) * scale);
    return out;
}

std::vector<std::vector<uint8_t>> encodeOpus(const std::vector<int16_t>& pcm, int channels, int rate)
{
    VSmartPtr<VOpusEncoder> encoder = newObject<VOpusEncoder>();
    VSmartPtr<VMediaType> type = VMediaType::pcmType(channels, rate, 16);
    EXPECT_EQ(encoder->setInputType(type.get()), kVResultOK);
    std::vector<std::vector<uint8_t>> packets;
    // Pushes hold 512 frames while the tests expect 960-frame packets, so the encoder has to
    // buffer across pushes. For 48000 frames there are 94 pushes, the last with 384 frames, and
    // exactly 50 packets.
    size_t step = 512 * size_t(channels);
    for (size_t at = 0; at < pcm.size(); at += step) {
        size_t n = std::min(step, pcm.size() - at);
        // The vector counts 16-bit values across all channels, so the byte length is n * 2 and the
        // time divides by the channel count before the rate.
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), pcm.data() + at, n * 2, 0, nullptr,
            double(at / size_t(channels)) / rate);
        EXPECT_EQ(encoder->pushSample(sample.get(), 0), kVResultOK);
        // A push may complete no packet at all, so pulling goes on until the encoder returns null.
        while (VSmartPtr<VMediaSample> packet = encoder->pullSample())
            packets.emplace_back(packet->buffer()->bytes(), packet->buffer()->bytes() + packet->buffer()->length());
    }
    return packets;
}

// Wraps raw Opus packets in an Ogg file so that opusdec can read them. A failed ASSERT here leaves
// just this helper; the calling test carries on and fails at its next step.
void writeOgg(const std::string& path, const std::vector<std::vector<uint8_t>>& packets, int channels)
{
    mkdir(hostPath("/tmp").c_str(), 0700);
    AVFormatContext* output = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, "ogg", path.c_str()), 0);
    AVStream* stream = avformat_new_stream(output, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = AV_CODEC_ID_OPUS;
    stream->codecpar->sample_rate = 48000;
    av_channel_layout_default(&stream->codecpar->ch_layout, channels);
    // A pre-skip of 0 tells the reader to keep the output from the very first frame, including the
    // encoder's start-up.
    std::vector<uint8_t> head = opusHead(channels, 0);
    stream->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(head.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(stream->codecpar->extradata, head.data(), head.size());
    stream->codecpar->extradata_size = int(head.size());
    stream->time_base = AVRational { 1, 48000 };
    ASSERT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(output, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; i < packets.size(); ++i) {
        av_new_packet(packet, int(packets[i].size()));
        std::memcpy(packet->data, packets[i].data(), packets[i].size());
        // Timestamps count 48 kHz frames and each packet covers 960 of them, so packet 3 starts at
        // 2880.
        packet->pts = packet->dts = int64_t(i) * 960;
        packet->duration = 960;
        packet->stream_index = 0;
        packet->time_base = stream->time_base;
        // Writing the header may replace the stream's time base, so timestamps are converted from
        // 1/48000 to whatever the muxer settled on.
        av_packet_rescale_ts(packet, AVRational { 1, 48000 }, stream->time_base);
        // The muxer takes over the packet's data reference and leaves the packet blank, which is
        // why the same AVPacket can be allocated again on the next pass.
        ASSERT_GE(av_interleaved_write_frame(output, packet), 0);
    }
    // The trailer writes out buffered pages, so it has to come before the file is closed.
    av_write_trailer(output);
    av_packet_free(&packet);
    avio_closep(&output->pb);
    avformat_free_context(output);
}

// Walks the chunks of a WAVE file from offset 12, just past the RIFF header, so extra chunks
// before the data do no harm. The channel count stays 0 if there is no "fmt " chunk, which the
// callers' assertions catch.
std::vector<int16_t> readWaveSamples(const std::string& path, int* channels)
{
    std::string bytes = readTestFile(path);
    std::vector<int16_t> samples;
    size_t at = 12;
    *channels = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (!bytes.compare(at, 4, "fmt ")) {
            uint16_t count;
            std::memcpy(&count, bytes.data() + at + 10, 2);
            *channels = count;
        } else if (!bytes.compare(at, 4, "data")) {
            // A data chunk may declare more bytes than the file holds, for example when the writer
            // could not go back to fill in the size, so the size is cut to what is left.
            size = std::min<uint32_t>(size, uint32_t(bytes.size() - at - 8));
            samples.resize(size / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
        }
        // Chunks are padded to an even length, and the pad byte is not part of the declared size:
        // a 5-byte chunk advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

TEST(OpusTest, TypesAndFraming)
{
    VSmartPtr<VOpusEncoder> encoder = newObject<VOpusEncoder>();
    EXPECT_EQ(encoder->outputTypes()->count(), 1);
    // Pushing before an input type is set must fail rather than crash, even with a null sample.
    EXPECT_EQ(encoder->pushSample(nullptr, 0), kVResultFail);
    // Each of these differs from an accepted type in one respect: the rate, the channel count or
    // the bit depth.
    for (auto type : { VMediaType::pcmType(2, 44100, 16), VMediaType::pcmType(3, 48000, 16), VMediaType::pcmType(2, 48000, 32) })
        EXPECT_EQ(encoder->setInputType(type.get()), kVResultFail);
    VSmartPtr<VMediaType> type = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(encoder->setInputType(type.get()), kVResultOK);
    EXPECT_EQ(encoder->outputType()->subtype(), kVMediaTypeOpus);
    EXPECT_EQ(encoder->outputType()->intForProperty(kVMediaTypeSampleRate), 48000);
    EXPECT_EQ(encoder->setOutputType(encoder->outputType().get()), kVResultOK);
    EXPECT_EQ(encoder->setOutputType(type.get()), kVResultFail);
    EXPECT_FALSE(encoder->name());
    EXPECT_EQ(encoder->flush(), kVResultNotImplemented);

    VSmartPtr<VOpusDecoder> decoder = newObject<VOpusDecoder>();
    EXPECT_TRUE(decoder->name()->isEqual(VSTR("opus")));
    EXPECT_EQ(decoder->setOutputType(type.get()), kVResultNotImplemented);
    EXPECT_EQ(decoder->setInputType(type.get()), kVResultFail);
    ASSERT_EQ(decoder->setInputType(encoder->outputType().get()), kVResultOK);
    // The decoder derives its PCM output type from the Opus input type, and it must match what the
    // encoder was fed.
    EXPECT_TRUE(decoder->outputType()->isSameFormat(type.get()));

    std::vector<int16_t> tone = testTone(1000, 48000, 2, 4800);
    // 3840 bytes are 960 stereo frames of 16 bits, exactly one 20 ms packet, so a single push has
    // to yield a packet.
    VSmartPtr<VMediaSample> pcm = VMediaSample::sampleWithType(type.get(), tone.data(), 3840, 0, nullptr, 2.0);
    ASSERT_EQ(encoder->pushSample(pcm.get(), 0), kVResultOK);
    VSmartPtr<VMediaSample> packet = encoder->pullSample();
    ASSERT_TRUE(packet);
    ASSERT_EQ(decoder->pushSample(packet.get(), 0), kVResultOK);
    // The malformed and empty packets are pushed while a decoded sample is still waiting. Both
    // must be refused without disturbing it: the next pull returns the first packet's audio with
    // its time of 2.0, and the one after that returns nothing.
    std::vector<uint8_t> garbage = { 0xff, 0xff, 0xff };
    VSmartPtr<VMediaSample> bad = VMediaSample::sampleWithType(encoder->outputType().get(), garbage.data(), 3, 0, nullptr, 3.0);
    EXPECT_EQ(decoder->pushSample(bad.get(), 0), kVResultFail);
    VSmartPtr<VMediaSample> empty = VMediaSample::sampleWithType(encoder->outputType().get(), nullptr, 0, 0, nullptr, 3.0);
    EXPECT_EQ(decoder->pushSample(empty.get(), 0), kVResultFail);
    VSmartPtr<VMediaSample> decoded = decoder->pullSample();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->time(), 2.0);
    EXPECT_EQ(decoded->buffer()->length(), 3840u);
    EXPECT_FALSE(decoder->pullSample());
}

TEST(OpusTest, PacketsDecodeWithLibavcodecAndOpusdec)
{
    for (int channels : { 2, 1 }) {
        std::vector<int16_t> tone = testTone(1000, 48000, channels, 48000);
        std::vector<std::vector<uint8_t>> packets = encodeOpus(tone, channels, 48000);
        ASSERT_EQ(packets.size(), 50u);
        for (const auto& packet : packets) {
            EXPECT_EQ(opus_packet_get_samples_per_frame(packet.data(), 48000), 960);
            EXPECT_EQ(opus_packet_get_nb_frames(packet.data(), opus_int32(packet.size())), 1);
            EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), channels);
        }
        std::vector<float> decoded = avDecode("opus", packets, channels, 48000, opusHead(channels, 0));
        // With a pre-skip of 0 nothing is trimmed, so 50 packets of 960 frames give back all 48000
        // frames.
        EXPECT_EQ(decoded.size(), 48000u * size_t(channels));
        std::vector<double> left = floatChannel(decoded, channels, 4800, 32768);
        // A sine peaking at half of full scale has an RMS of 16383.5 / sqrt(2), about 11585 in
        // 16-bit units. The first 4800 frames, 100 ms, are left out so that codec start-up does
        // not pull the level down.
        double expected = 0.5 * 32767 / std::sqrt(2);
        EXPECT_NEAR(testPeakFrequency(left, 48000, 900, 1100, 5), 1000, 5);
        EXPECT_NEAR(testDecibels(testRMS(left) / expected), 0, 1);

        std::string ogg = hostPath("/tmp/tone.opus");
        writeOgg(ogg, packets, channels);
        std::string wav = hostPath("/tmp/tone-dec.wav");
        ASSERT_EQ(runTestCommand({ "opusdec", "--quiet", "--rate", "48000", ogg, wav }), 0);
        int wavChannels = 0;
        std::vector<int16_t> reference = readWaveSamples(wav, &wavChannels);
        ASSERT_EQ(wavChannels, channels);
        std::vector<double> refLeft = testChannel<int16_t>(reference.data(), reference.size(), channels, 0, 4800);
        EXPECT_NEAR(testPeakFrequency(refLeft, 48000, 900, 1100, 5), 1000, 5);
        EXPECT_NEAR(testDecibels(testRMS(refLeft) / expected), 0, 1);
    }
}

TEST(OpusTest, DecoderMatchesOpusdecOnAnOpusencFile)
{
    // The peaks of 0.3 and 0.2 add up to at most half of full scale, so the sum below cannot
    // overflow 16 bits.
    std::vector<int16_t> music = testTone(440, 48000, 2, 48000, 0.3);
    std::vector<int16_t> second = testTone(3000, 48000, 2, 48000, 0.2);
    for (size_t i = 0; i < music.size(); ++i)
        music[i] = int16_t(music[i] + second[i]);
    std::string input = writeTestFile("music.wav", testWave(music, 2, 48000));
    std::string opus = hostPath("/tmp/music.opus");
    ASSERT_EQ(runTestCommand({ "opusenc", "--quiet", input, opus }), 0);
    std::string reference = hostPath("/tmp/music-ref.wav");
    // Dither would add noise to the reference and spoil the sample-by-sample comparison further
    // down.
    ASSERT_EQ(runTestCommand({ "opusdec", "--quiet", "--no-dither", "--rate", "48000", opus, reference }), 0);

    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, opus.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    AVCodecParameters* parameters = format->streams[0]->codecpar;
    ASSERT_GE(parameters->extradata_size, 19);
    // The pre-skip is little-endian: bytes 0x38 and 0x01 give 56 + 256 = 312 frames. The size
    // check above guarantees that both bytes exist.
    int preSkip = parameters->extradata[10] | (parameters->extradata[11] << 8);
    VSmartPtr<VOpusDecoder> decoder = newObject<VOpusDecoder>();
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::audioType(kVMediaTypeOpus);
    type->setIntForProperty(kVMediaTypeSampleRate, 48000);
    type->setIntForProperty(kVMediaTypeChannels, 2);
    ASSERT_EQ(decoder->setInputType(type.get()), kVResultOK);
    std::vector<int16_t> ours;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) == 0) {
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), packet->data, uint64_t(packet->size), 0, nullptr, -1.0);
        EXPECT_EQ(decoder->pushSample(sample.get(), 0), kVResultOK);
        VSmartPtr<VMediaSample> pcm = decoder->pullSample();
        ASSERT_TRUE(pcm);
        const int16_t* data = reinterpret_cast<const int16_t*>(pcm->buffer()->bytes());
        ours.insert(ours.end(), data, data + pcm->buffer()->length() / 2);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    int channels = 0;
    std::vector<int16_t> theirs = readWaveSamples(reference, &channels);
    ASSERT_EQ(channels, 2);
    // The decoder under test returns the pre-skip frames while opusdec drops them, so its output
    // should be longer by that amount. The slack of 2000 values is 1000 stereo frames.
    ASSERT_GT(ours.size(), size_t(preSkip * 2) + theirs.size() - 2000);
    size_t compared = std::min(theirs.size(), ours.size() - size_t(preSkip) * 2);
    // Of the 96000 values in the source, over 90000 must be compared, so a short decode cannot
    // pass by having little to check.
    EXPECT_GT(compared, 90000u);
    int worst = 0;
    for (size_t i = 0; i < compared; ++i)
        worst = std::max(worst, std::abs(int(ours[i + size_t(preSkip) * 2]) - int(theirs[i])));
    // Both sides decode the same packets, so a difference of one step is allowed for rounding and
    // nothing more.
    EXPECT_LE(worst, 1);
}

// Builds the 7-byte ADTS header without a checksum that lets raw AAC packets be read as a stream.
// The 13-bit length includes the header and is split over three bytes: a 300-byte payload gives
// 307, stored as 0, 38 and 3. The total must therefore stay below 8192.
std::vector<uint8_t> adtsHeader(size_t payload, int frequencyIndex, int channels)
{
    size_t length = payload + 7;
    return { 0xff, 0xf1, uint8_t((1 << 6) | (frequencyIndex << 2) | (channels >> 2)),
        uint8_t(((channels & 3) << 6) | (length >> 11)), uint8_t((length >> 3) & 0xff), uint8_t(((length & 7) << 5) | 0x1f), 0xfc };
}

TEST(AACTest, TypesComponentsAndPushes)
{
    VSmartPtr<VAudioUnitEncoder> encoder = newObject<VAudioUnitEncoder>();
    EXPECT_FALSE(encoder->outputType());
    EXPECT_EQ(encoder->outputTypes()->count(), 1);
    EXPECT_EQ(encoder->flush(), kVResultNotImplemented);
    VSmartPtr<VMutableMediaType> noDepth = VMutableMediaType::audioType(kVMediaTypePCM);
    noDepth->setIntForProperty(kVMediaTypeSampleRate, 48000);
    noDepth->setIntForProperty(kVMediaTypeChannels, 2);
    EXPECT_EQ(encoder->setInputType(noDepth.get()), kVResultFail);
    VSmartPtr<VMediaType> type = VMediaType::pcmType(2, 48000, 16);
    EXPECT_EQ(encoder->pushSample(nullptr, 0), kVResultFail);

    // With a failing component placed first, setting the input type must still succeed by moving
    // on to the next one, as the name check below shows. Unregistering it right afterwards keeps
    // it out of later lookups.
    VHostAudioComponent failing = VHostAudioCodecFake::registerFailingFirst();
    ASSERT_EQ(encoder->setInputType(type.get()), kVResultOK);
    VHostAudioCodecFake::unregister(failing);
    EXPECT_TRUE(encoder->name()->isEqual(VSTR("libavcodec: AAC encoder")));
    EXPECT_EQ(encoder->outputType()->subtype(), kVMediaTypeMP4A);
    EXPECT_EQ(encoder->setOutputType(encoder->outputType().get()), kVResultOK);
    EXPECT_EQ(encoder->setOutputType(type.get()), kVResultFail);

    std::vector<int16_t> tone = testTone(1000, 48000, 2, 4096);
    // 512 frames are half of a 1024-frame AAC packet, so the push succeeds but there is nothing to
    // pull yet.
    VSmartPtr<VMediaSample> small = VMediaSample::sampleWithType(type.get(), tone.data(), 512 * 4, 0, nullptr, 0.0);
    ASSERT_EQ(encoder->pushSample(small.get(), 0), kVResultOK);
    EXPECT_FALSE(encoder->pullSample());

    // A codec that takes nothing and gives nothing ends the push with -1.
    VHostAudioComponent stalling = VHostAudioCodecFake::registerStallingFirst();
    VSmartPtr<VAudioUnitEncoder> stalled = newObject<VAudioUnitEncoder>();
    ASSERT_EQ(stalled->setInputType(type.get()), kVResultOK);
    VHostAudioCodecFake::unregister(stalling);
    EXPECT_TRUE(stalled->name()->isEqual(VSTR("Stalling encoder")));
    EXPECT_EQ(stalled->pushSample(small.get(), 0), kVResultFail);
}

TEST(AACTest, PacketsDecodeWithLibavcodecAndFfmpeg)
{
    VSmartPtr<VAudioUnitEncoder> encoder = newObject<VAudioUnitEncoder>();
    VSmartPtr<VMediaType> type = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(encoder->setInputType(type.get()), kVResultOK);
    const int frames = 48 * 1024;
    std::vector<int16_t> tone = testTone(1000, 48000, 2, frames);
    std::vector<std::vector<uint8_t>> packets;
    for (int at = 0; at < frames; at += 1024) {
        // The first sample alone asks for a codec reset, so the run also covers a reset before any
        // audio has been encoded.
        uint64_t flags = at == 0 ? uint64_t(kVMediaSampleFlagResetCodec) : uint64_t(0);
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), tone.data() + at * 2, 4096, flags,
            nullptr, double(at) / 48000);
        ASSERT_EQ(encoder->pushSample(sample.get(), 0), kVResultOK);
        // Each push carries exactly one packet's worth of frames, so one pull is enough, and the
        // packet has the time of the push it follows.
        if (VSmartPtr<VMediaSample> coded = encoder->pullSample()) {
            EXPECT_NEAR(coded->time(), double(at) / 48000, 1e-9);
            packets.emplace_back(coded->buffer()->bytes(), coded->buffer()->bytes() + coded->buffer()->length());
        }
    }
    // The encoder holds one packet's frames back (its delay).
    ASSERT_EQ(packets.size(), size_t(frames / 1024 - 1));
    // Raw AAC packets do not describe themselves, so the decoder gets the stream configuration
    // from these two bytes of extradata.
    std::vector<float> decoded = avDecode("aac", packets, 2, 48000, { 0x11, 0x90 });
    ASSERT_EQ(decoded.size(), packets.size() * 1024 * 2);
    double expected = 0.5 * 32767 / std::sqrt(2);
    std::vector<double> left = floatChannel(decoded, 2, 4096, 32768);
    EXPECT_NEAR(testPeakFrequency(left, 48000, 900, 1100, 5), 1000, 5);
    EXPECT_NEAR(testDecibels(testRMS(left) / expected), 0, 1);
    // Decoded frame n is input frame n - 1024, the encoder delay.
    double best = 0;
    int bestLag = -1;
    std::vector<double> input = testChannel<int16_t>(tone.data(), tone.size(), 2, 0);
    for (int lag = 1000; lag <= 1050; ++lag) {
        double sum = 0;
        // left starts at decoded frame 4096, hence the offset. Starting at 8192 keeps n - lag well
        // inside the input.
        for (size_t n = 8192; n < 16384; ++n)
            sum += left[n - 4096] * input[n - size_t(lag)];
        if (sum > best) {
            best = sum;
            bestLag = lag;
        }
    }
    EXPECT_NEAR(bestLag, 1024, 1);

    std::string adts;
    for (const auto& packet : packets) {
        // Index 3 is the ADTS code for 48000 Hz. Every packet needs its own header because the
        // length differs from packet to packet.
        std::vector<uint8_t> header = adtsHeader(packet.size(), 3, 2);
        adts.append(header.begin(), header.end());
        adts.append(packet.begin(), packet.end());
    }
    std::string file = writeTestFile("tone.aac", adts);
    std::string pcm;
    ASSERT_EQ(runTestCommand({ "ffmpeg", "-v", "error", "-f", "aac", "-i", file, "-f", "s16le", "-ac", "2", "-" }, &pcm), 0);
    // ffmpeg writes 16-bit stereo, 4 bytes a frame, so this size shows that it decoded all packets
    // and dropped none.
    EXPECT_EQ(pcm.size(), packets.size() * 1024 * 4);
    std::vector<double> ffLeft = testChannel<int16_t>(pcm.data(), pcm.size() / 2, 2, 0, 4096);
    EXPECT_NEAR(testPeakFrequency(ffLeft, 48000, 900, 1100, 5), 1000, 5);
    EXPECT_NEAR(testDecibels(testRMS(ffLeft) / expected), 0, 1);
}

}

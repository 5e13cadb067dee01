/*
 * Helpers for codec tests, from drawn input to checked output. VTestCapture draws on a fake
 * display and returns the captured frames, whose luma serves as the reference. The coded samples
 * are then decoded by libavcodec, by the ffmpeg tool and by VVTH264Decoder, and checkCodedClip
 * compares the results with the sources and with each other. Coded samples are expected to hold
 * NAL units with 4-byte lengths; annexBStream rewrites them with start codes for the command-line
 * tools.
 */
#pragma once

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "host/CoreGraphics/fake/VHostCGFake.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "media/apple/VMediaHelpersApple.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/capture/VVideoInCGDS.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/core/VMediaTypeConverter.h"
#include "media/videocodecs/VVTH264Decoder.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class VCaptureFrameCounter : public VObject {
    V_OBJECT(VCaptureFrameCounter, VObject)
public:
    // Atomic, because frames may be announced on another thread while nextFrame polls the count.
    std::atomic<int> count { 0 };
    void onFrame(VVideoIn*) { ++count; }
};

// Captured frames of the fake's in-memory display, each after new drawing,
// with a copy of their luma for comparisons.
class VTestCapture {
public:
    VTestCapture(int32_t subtype, int64_t width, int64_t height)
        : m_width(width)
        , m_height(height)
    {
        // The fake is installed before the input is created, and the listener is attached before
        // capture starts, so that the first frame is counted too.
        m_fake = VHostCGFake::install();
        m_input = VClassFactory::create<VVideoInCGDS>();
        m_counter = newObject<VCaptureFrameCounter>();
        m_input->frameAvailable.addMemberListener(m_counter.get(), &VCaptureFrameCounter::onFrame);
        EXPECT_EQ(m_input->setOutputType(VMediaType::videoType(subtype).get()), kVResultOK);
        EXPECT_EQ(m_input->setup(1, 0, 0, 0, 1920, 1080, 0, 0, width, height), kVResultOK);
        EXPECT_EQ(m_input->setState(1), kVResultOK);
    }
    ~VTestCapture()
    {
        (void)m_input->setState(0);
        // A plain pointer, since a second smart pointer would keep the count above 1. A count of 1
        // means that no one else holds the input any more, so it can be taken apart before the
        // fake is uninstalled.
        VVideoInCGDS* input = m_input.get();
        EXPECT_TRUE(waitUntil([&] { return input->retainCount() == 1; }));
        m_input->frameAvailable.removeTarget(m_counter.get());
        m_input = nullptr;
        m_fake = nullptr;
        VHostCGFake::uninstall();
    }

    // Draws something new (blocks of colour that differ per frame) and
    // fetches the frame that shows it; null when none came.
    VSmartPtr<VMediaSample> nextFrame()
    {
        // Read before drawing: a frame that arrives while the blocks are being filled still counts
        // as new.
        int before = m_counter->count.load();
        // Unsigned arithmetic wraps, so each frame number gives a repeatable seed; frame 1 starts
        // from 2654435761 + 12345 = 2654448106.
        uint32_t seed = uint32_t(++m_frames * 2654435761u + 12345u);
        for (int block = 0; block < 60; ++block) {
            seed = seed * 1103515245u + 12345u;
            // The shift skips the lowest bits, which repeat quickly in this kind of generator.
            // Blocks start at x 0 to 1799 and y 0 to 999 and measure 20 to 219 by 10 to 99.
            double x = double((seed >> 8) % 1800);
            seed = seed * 1103515245u + 12345u;
            double y = double((seed >> 8) % 1000);
            seed = seed * 1103515245u + 12345u;
            VHostCGDisplayFill(1, VHostCGRect { x, y, double(20 + (seed >> 24) % 200), double(10 + (seed >> 16) % 90) },
                0xFF000000u | (seed & 0xFFFFFFu));
        }
        if (!waitUntil([&] { return m_counter->count.load() > before; }, 10.0))
            return nullptr;
        VSmartPtr<VMediaSample> sample;
        bool isNew = false;
        (void)m_input->currentSample(sample, &isNew);
        return sample;
    }

    static std::vector<uint8_t> lumaOf(VMediaSample* sample)
    {
        std::vector<uint8_t> luma;
        // A buffer without the locking interface is read directly. If locking fails the result is
        // empty, which callers can tell from a real plane.
        MMediaSampleBufferLocking* locking = vCast<MMediaSampleBufferLocking>(sample->buffer().get());
        if (locking && locking->lock() != kVResultOK)
            return luma;
        int64_t width = sample->type()->int64ForProperty(kVMediaTypeWidth);
        int64_t height = sample->type()->int64ForProperty(kVMediaTypeHeight);
        int64_t pitch = sample->type()->int64ForProperty(kVMediaTypeYPitch);
        // Fetched after the lock, as the address may not be valid before it. Rows are copied
        // without padding: with width 1280 and pitch 1344, 64 bytes are skipped after each row.
        const uint8_t* base = sample->buffer()->bytes();
        for (int64_t row = 0; row < height; ++row)
            luma.insert(luma.end(), base + row * pitch, base + row * pitch + width);
        if (locking)
            (void)locking->unlock();
        return luma;
    }

    VHostCGFake* fake() { return m_fake.get(); }
    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }

private:
    int64_t m_width;
    int64_t m_height;
    int m_frames = 0;
    std::shared_ptr<VHostCGFake> m_fake;
    VSmartPtr<VVideoInCGDS> m_input;
    VSmartPtr<VCaptureFrameCounter> m_counter;
};

inline double lumaPSNR(const std::vector<uint8_t>& a, const uint8_t* b, int64_t width, int64_t height, int64_t pitch)
{
    double squares = 0;
    for (int64_t row = 0; row < height; ++row) {
        for (int64_t x = 0; x < width; ++x) {
            // The first plane is packed, so its row step is the width, while the second uses its
            // own pitch. The first must hold at least width x height bytes.
            double difference = double(a[size_t(row * width + x)]) - double(b[row * pitch + x]);
            squares += difference * difference;
        }
    }
    double mse = squares / double(width * height);
    // Equal planes would divide by zero, so they get 99 dB. A difference of 1 in every pixel gives
    // a mean square error of 1 and about 48.1 dB; 38 dB corresponds to an error of about 10.3.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The NAL units of a length-prefixed payload (4-byte lengths); false when
// the lengths do not add up to the payload.
inline bool splitLengthPrefixed(const uint8_t* bytes, uint64_t length, std::vector<std::pair<const uint8_t*, uint32_t>>* units)
{
    uint64_t offset = 0;
    while (offset < length) {
        // Comparing with the bytes left avoids an addition that could overflow. An empty payload
        // passes with no units.
        if (length - offset < 4)
            return false;
        // The length is big-endian: 00 00 00 02 65 88 is one unit of 2 bytes, and the offset moves
        // from 0 to 4 and then to 6, the end.
        uint32_t unit = uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16
            | uint32_t(bytes[offset + 2]) << 8 | uint32_t(bytes[offset + 3]);
        offset += 4;
        if (unit == 0 || unit > length - offset)
            return false;
        // Units point into the payload, which must outlive them. Those found before an error stay
        // in the list.
        units->push_back({ bytes + offset, unit });
        offset += unit;
    }
    return true;
}

// The coded frames decoded by libavcodec with the avcC record as extra data;
// answers the decoded luma planes (width x height each, packed).
inline std::vector<std::vector<uint8_t>> decodeWithLibavcodec(const VData* avcc,
    const std::vector<VSmartPtr<VMediaSample>>& coded, int* width, int* height)
{
    std::vector<std::vector<uint8_t>> pictures;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // libavcodec wants this buffer from its own allocator, with zeroed padding behind the data,
    // and avcodec_free_context frees it. The avcC record also tells the decoder that packets carry
    // lengths instead of start codes.
    context->extradata = static_cast<uint8_t*>(av_mallocz(avcc->length() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(context->extradata, avcc->bytes(), avcc->length());
    context->extradata_size = int(avcc->length());
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return pictures;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // One packet may yield no picture or several, so pictures are taken until the decoder has none
    // ready. Rows are copied one by one because linesize may be larger than the width.
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            *width = frame->width;
            *height = frame->height;
            std::vector<uint8_t> luma;
            for (int row = 0; row < frame->height; ++row)
                luma.insert(luma.end(), frame->data[0] + row * frame->linesize[0],
                    frame->data[0] + row * frame->linesize[0] + frame->width);
            pictures.push_back(std::move(luma));
        }
    };
    for (const VSmartPtr<VMediaSample>& sample : coded) {
        av_new_packet(packet, int(sample->buffer()->length()));
        memcpy(packet->data, sample->buffer()->bytes(), sample->buffer()->length());
        avcodec_send_packet(context, packet);
        // The decoder keeps its own reference to the data, so the packet can be emptied and used
        // for the next sample.
        av_packet_unref(packet);
        drain();
    }
    // A null packet marks the end of the stream and releases the pictures still held back for
    // reordering; without it the last ones could be missing.
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures;
}

// The stream in Annex B form: parameter sets, then every unit after a start code.
inline std::string annexBStream(const VData* avcc, const std::vector<VSmartPtr<VMediaSample>>& coded)
{
    int32_t nalLengthSize = 0;
    VSmartPtr<VData> sets = VMediaTypeConverter::annexBFromAVCC(avcc, &nalLengthSize);
    std::string stream;
    // Without parameter sets no decoder could read the units, so the stream stays empty.
    if (!sets)
        return stream;
    stream.append(reinterpret_cast<const char*>(sets->bytes()), sets->length());
    for (const VSmartPtr<VMediaSample>& sample : coded) {
        std::vector<std::pair<const uint8_t*, uint32_t>> units;
        splitLengthPrefixed(sample->buffer()->bytes(), sample->buffer()->length(), &units);
        for (const auto& [unit, length] : units) {
            // The length is given because the literal begins with a zero byte, where a plain
            // string append would stop at once. A unit 65 88 becomes 00 00 00 01 65 88.
            stream.append("\0\0\0\1", 4);
            stream.append(reinterpret_cast<const char*>(unit), length);
        }
    }
    return stream;
}

// What ffprobe says of a stream file: "profile=..." and "level=..." lines.
inline std::string probeProfileAndLevel(const std::string& path)
{
    std::string output;
    // The nw=1 option leaves out the section wrappers, so the output is plain key=value lines,
    // with width and height among them.
    runTestCommand({ "ffprobe", "-v", "error", "-show_entries", "stream=profile,level,width,height", "-of",
                       "default=nw=1", path },
        &output);
    return output;
}

// The rows of a decoded pixel-buffer frame without their padding, plane
// after plane (NV12), or the packed rows (4:2:2).
inline std::vector<uint8_t> decodedFrameBytes(VMediaSample* sample)
{
    std::vector<uint8_t> out;
    VHostPixelBuffer* buffer = VMediaHelpersApple::pixelBufferFromSample(sample);
    if (!buffer)
        return out;
    EXPECT_EQ(buffer->lockBaseAddress(kVHostPixelBufferLockReadOnly), 0);
    if (buffer->isPlanar()) {
        for (size_t plane = 0; plane < buffer->planeCount(); ++plane) {
            const uint8_t* base = static_cast<const uint8_t*>(buffer->baseAddressOfPlane(plane));
            // Chroma rows hold pairs of Cb and Cr for every two pixels, so an odd width is rounded
            // up: width 1279 takes 1279 bytes of luma but 1280 of chroma.
            size_t rowBytes = plane ? buffer->width() + (buffer->width() & 1) : buffer->width();
            for (size_t row = 0; row < buffer->heightOfPlane(plane); ++row) {
                const uint8_t* start = base + row * buffer->bytesPerRowOfPlane(plane);
                out.insert(out.end(), start, start + rowBytes);
            }
        }
    } else {
        const uint8_t* base = static_cast<const uint8_t*>(buffer->baseAddress());
        for (size_t row = 0; row < buffer->height(); ++row) {
            const uint8_t* start = base + row * buffer->bytesPerRow();
            // Packed 4:2:2 takes 2 bytes per pixel.
            out.insert(out.end(), start, start + buffer->width() * 2);
        }
    }
    EXPECT_EQ(buffer->unlockBaseAddress(kVHostPixelBufferLockReadOnly), 0);
    buffer->release();
    return out;
}

// The coded frames through the H.264 decoder into '420v' frames, all bytes
// one frame after the other.
inline std::vector<uint8_t> decodeWithH264Decoder(const VData* avcc, const std::vector<VSmartPtr<VMediaSample>>& coded,
    int64_t width, int64_t height, size_t* frames)
{
    std::vector<uint8_t> out;
    VSmartPtr<VVTH264Decoder> decoder = VClassFactory::create<VVTH264Decoder>();
    // The same type serves as the decoder's input type and as the type of each pushed sample, so
    // both carry the avcC record.
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeAVCC);
    type->setInt64ForProperty(kVMediaTypeWidth, width);
    type->setInt64ForProperty(kVMediaTypeHeight, height);
    type->setObjectForProperty(kVMediaTypeExtraDataAVCC, const_cast<VData*>(avcc));
    EXPECT_EQ(decoder->setOutputType(VMediaType::videoType(kVMediaType420v).get()), kVResultOK);
    EXPECT_EQ(decoder->setInputType(type.get()), kVResultOK);
    *frames = 0;
    // Runs after each push and once more after the flush, which brings out the frames the decoder
    // still holds.
    auto pullAll = [&] {
        while (VSmartPtr<VMediaSample> frame = decoder->pullSample()) {
            std::vector<uint8_t> bytes = decodedFrameBytes(frame.get());
            out.insert(out.end(), bytes.begin(), bytes.end());
            ++*frames;
        }
    };
    double time = 0;
    for (const VSmartPtr<VMediaSample>& sample : coded) {
        // The coded bytes are wrapped in new samples with the decoder's type and steadily rising
        // times of 0, 0.1, 0.2 and so on.
        VSmartPtr<VMediaSample> timed = VMediaSample::sampleWithType(type.get(), sample->buffer()->bytes(),
            sample->buffer()->length(), 0, nullptr, time);
        time += 0.1;
        EXPECT_EQ(decoder->pushSample(timed.get(), 0), kVResultOK);
        pullAll();
    }
    EXPECT_EQ(decoder->flush(), kVResultOK);
    pullAll();
    return out;
}

// Checks a coded clip against its sources: libavcodec and ffmpeg decode every
// frame at the captured size with luma PSNR >= 38 dB. Answers ffprobe's view.
inline std::string checkCodedClip(const char* name, const VData* avcc, const std::vector<std::vector<uint8_t>>& sources,
    const std::vector<VSmartPtr<VMediaSample>>& coded, int64_t width, int64_t height)
{
    int decodedWidth = 0, decodedHeight = 0;
    std::vector<std::vector<uint8_t>> pictures = decodeWithLibavcodec(avcc, coded, &decodedWidth, &decodedHeight);
    EXPECT_EQ(pictures.size(), sources.size());
    EXPECT_EQ(decodedWidth, width);
    EXPECT_EQ(decodedHeight, height);
    // Stops at the shorter list, so a missing picture shows up as a failed count above and not as
    // a read past the end.
    for (size_t index = 0; index < std::min(pictures.size(), sources.size()); ++index)
        EXPECT_GE(lumaPSNR(sources[index], pictures[index].data(), width, height, width), 38.0) << "frame " << index;

    std::string path = writeTestFile(std::string(name) + ".h264", annexBStream(avcc, coded));
    std::string luma;
    EXPECT_EQ(runTestCommand({ "ffmpeg", "-loglevel", "error", "-f", "h264", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                 "yuv420p", "-" },
                  &luma),
        0);
    // Each picture as I420: its luma first.
    size_t frameBytes = size_t(width * height * 3 / 2);
    // I420 has a full luma plane and two quarter-size chroma planes, so 1920 x 1080 takes 3110400
    // bytes per picture. This holds for even sizes.
    EXPECT_EQ(luma.size(), frameBytes * sources.size());
    // The second condition skips pictures that are not completely present when the output is too
    // short.
    for (size_t index = 0; index < sources.size() && (index + 1) * frameBytes <= luma.size(); ++index) {
        EXPECT_GE(lumaPSNR(sources[index], reinterpret_cast<const uint8_t*>(luma.data()) + index * frameBytes, width,
                      height, width),
            38.0)
            << "ffmpeg frame " << index;
    }
    // The H.264 decoder gives exactly the frames of ffmpeg's NV12 output.
    std::string nv12;
    // H.264 defines the decoded samples exactly, so two decoders can be compared byte for byte
    // here, without the tolerance that the comparison with the sources needs.
    EXPECT_EQ(runTestCommand({ "ffmpeg", "-loglevel", "error", "-f", "h264", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                 "nv12", "-" },
                  &nv12),
        0);
    size_t decodedFrames = 0;
    std::vector<uint8_t> ours = decodeWithH264Decoder(avcc, coded, width, height, &decodedFrames);
    EXPECT_EQ(decodedFrames, sources.size());
    EXPECT_EQ(ours.size(), nv12.size());
    // Compared as a bool, because a failed EXPECT_EQ would print both buffers of raw video.
    EXPECT_TRUE(std::string(ours.begin(), ours.end()) == nv12) << name;
    return probeProfileAndLevel(path);
}

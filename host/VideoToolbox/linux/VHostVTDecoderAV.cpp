/*
 * Decodes H.264 samples with libavcodec and hands each picture, converted by libswscale to the
 * session's pixel format, to the output callback. createAV makes a session and opens its decoder
 * from the "avcC" record; decodeFrame gathers a sample into one packet, receiveFrames takes out
 * the pictures that are ready, and deliver converts them. Everything runs on the calling thread,
 * so callbacks arrive from inside decodeFrame and finishDelayedFrames. The packet, frame and
 * scaler are reused from call to call without a lock, so calls must come one at a time.
 */
#include "host/VideoToolbox/VHostVTDecompressionSession.h"

#include "host/CoreMedia/VHostBlockBuffer.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/VideoToolbox/VHostVideoToolbox.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// The largest "avcC" record handed to the decoder.
constexpr size_t kMaxExtraData = 1 << 20;

// Null when the description has no atoms or no "avcC" among them. The result points into the
// description's own map and is no copy.
const std::vector<uint8_t>* avccOf(VHostFormatDescription* description)
{
    const VHostFormatDescription::Atoms* atoms = description->sampleDescriptionExtensionAtoms();
    if (!atoms)
        return nullptr;
    auto found = atoms->find("avcC");
    return found == atoms->end() ? nullptr : &found->second;
}

// Both 4:2:0 formats give NV12, which says nothing of the range; prepareScaler sets that apart.
// AV_PIX_FMT_NONE makes open() refuse the session.
AVPixelFormat destinationFormat(uint32_t pixelFormat)
{
    switch (pixelFormat) {
    case kVHostPixelFormat420VideoRange:
    case kVHostPixelFormat420FullRange:
        return AV_PIX_FMT_NV12;
    case kVHostPixelFormat422YpCbCr8:
        return AV_PIX_FMT_UYVY422;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// Holds a reference on its description from construction to destruction, because
// canAcceptFormatDescription compares against it for the whole life of the session.
class VAVDecoderSession : public VHostVTDecompressionSession {
public:
    VAVDecoderSession(VHostFormatDescription* description, const VHostVTDestinationImageAttributes& attributes,
        VHostVTDecompressionOutputCallback callback, void* refCon)
        : m_description(description)
        , m_attributes(attributes)
        , m_callback(callback)
        , m_refCon(refCon)
    {
        m_description->retain();
    }

    // Returns at the first failure without freeing anything: createAV then releases the session,
    // and the destructor frees what was made so far.
    int32_t open()
    {
        const std::vector<uint8_t>* avcc = avccOf(m_description);
        if (m_description->mediaSubType() != kVHostCMVideoCodecTypeH264 || !avcc || avcc->empty()
            || avcc->size() > kMaxExtraData || destinationFormat(m_attributes.pixelFormat) == AV_PIX_FMT_NONE)
            return kVHostVTParameterErr;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec)
            return kVHostVTCouldNotFindVideoDecoderErr;
        m_context = avcodec_alloc_context3(codec);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_context || !m_frame || !m_packet)
            return kVHostVTAllocationFailedErr;
        // The context owns this memory and frees it with av_free, so it must come from FFmpeg's
        // allocator. The zeroed padding is needed because the bitstream readers may read past the
        // end of the data.
        m_context->extradata = static_cast<uint8_t*>(av_mallocz(avcc->size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!m_context->extradata)
            return kVHostVTAllocationFailedErr;
        memcpy(m_context->extradata, avcc->data(), avcc->size());
        m_context->extradata_size = int(avcc->size());
        // One thread: every frame that needs no reordering comes back from the
        // call that decoded it.
        m_context->thread_count = 1;
        if (avcodec_open2(m_context, codec, nullptr) < 0)
            return kVHostVTCouldNotFindVideoDecoderErr;
        return kVHostVTNoErr;
    }

    // The decoder got its parameter sets from "avcC" when it was opened, so another description
    // fits only if its record is equal byte for byte. The same size with a different record needs
    // a new session.
    bool canAcceptFormatDescription(VHostFormatDescription* description) override
    {
        if (!description || description->mediaSubType() != m_description->mediaSubType()
            || description->width() != m_description->width() || description->height() != m_description->height())
            return false;
        const std::vector<uint8_t>* ours = avccOf(m_description);
        const std::vector<uint8_t>* theirs = avccOf(description);
        return ours && theirs && *ours == *theirs;
    }

    // Bad data is reported twice, through the callback and as the return value. A sample that
    // yields no picture yet returns without error and without a callback.
    int32_t decodeFrame(VHostSampleBuffer* sampleBuffer, uint32_t, void* sourceFrameRefCon,
        uint32_t* infoFlagsOut) override
    {
        if (infoFlagsOut)
            *infoFlagsOut = 0;
        if (m_invalid)
            return kVHostVTInvalidSessionErr;
        if (!sampleBuffer || !sampleBuffer->dataBuffer())
            return kVHostVTParameterErr;
        VHostBlockBuffer* block = sampleBuffer->dataBuffer();
        size_t length = block->dataLength();
        if (av_new_packet(m_packet, int(length)) < 0)
            return kVHostVTAllocationFailedErr;
        size_t offset = 0;
        // The block may consist of several pieces, while the decoder wants one. With pieces of 100
        // and 50 bytes, the first pass copies 100 bytes to offset 0, the second 50 bytes to offset
        // 100, and offset 150 ends the loop.
        while (offset < length) {
            size_t run = 0;
            const uint8_t* bytes = nullptr;
            if (block->getDataPointer(offset, &run, nullptr, &bytes) != 0 || !run)
                break;
            memcpy(m_packet->data + offset, bytes, run);
            offset += run;
        }
        VHostCMTime time = sampleBuffer->presentationTimeStamp();
        // The decoder carries the pts along with the picture through any reordering, so the bare
        // value goes in and deliver puts the timescale back. Without a valid time the packet keeps
        // AV_NOPTS_VALUE from av_new_packet.
        if (time.isValid()) {
            m_timescale = time.timescale;
            m_packet->pts = time.value;
        }
        // Set before the packet is sent, as receiveFrames passes it to the callback.
        m_sourceRefCon = sourceFrameRefCon;
        int sent = avcodec_send_packet(m_context, m_packet);
        av_packet_unref(m_packet);
        if (sent < 0) {
            m_callback(m_refCon, sourceFrameRefCon, kVHostVTVideoDecoderBadDataErr, 0, nullptr,
                VHostCMTime::invalid(), VHostCMTime::invalid());
            return kVHostVTVideoDecoderBadDataErr;
        }
        return receiveFrames();
    }

    int32_t finishDelayedFrames() override
    {
        if (m_invalid)
            return kVHostVTInvalidSessionErr;
        // A null packet starts draining: the decoder gives out the pictures it held back for
        // reordering, then AVERROR_EOF. A decoder that refuses has nothing to finish here, which
        // is no error.
        if (avcodec_send_packet(m_context, nullptr) < 0)
            return kVHostVTNoErr;
        int32_t result = receiveFrames();
        // The drained decoder takes samples again.
        avcodec_flush_buffers(m_context);
        return result;
    }

    // There is nothing to wait for, since decodeFrame has run its callbacks by the time it
    // returns.
    int32_t waitForAsynchronousFrames() override { return m_invalid ? kVHostVTInvalidSessionErr : kVHostVTNoErr; }

    // Frees nothing, so a callback may call it while receiveFrames is still using the decoder; the
    // resources stay until the destructor.
    void invalidate() override { m_invalid = true; }

protected:
    // Also runs for a session whose open() failed halfway; FFmpeg's free functions accept pointers
    // that are still null. Freeing the context frees its extradata too.
    ~VAVDecoderSession() override
    {
        if (m_scaler)
            sws_freeContext(m_scaler);
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
        m_description->release();
    }

private:
    // One packet may give no picture, one or several, so this loops until the decoder wants more
    // input (EAGAIN) or is drained (EOF). Emptying it each time leaves it ready to take the next
    // packet.
    int32_t receiveFrames()
    {
        for (;;) {
            int received = avcodec_receive_frame(m_context, m_frame);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return kVHostVTNoErr;
            if (received < 0) {
                m_callback(m_refCon, m_sourceRefCon, kVHostVTVideoDecoderBadDataErr, 0, nullptr,
                    VHostCMTime::invalid(), VHostCMTime::invalid());
                return kVHostVTVideoDecoderBadDataErr;
            }
            int32_t status = deliver();
            av_frame_unref(m_frame);
            if (status != kVHostVTNoErr)
                return status;
        }
    }

    int32_t deliver()
    {
        int width = m_frame->width;
        int height = m_frame->height;
        AVPixelFormat source = AVPixelFormat(m_frame->format);
        // YUVJ420P is YUV420P with full range built into its name. It is split into the plain
        // format and a range flag, so the scaler gets the range in one way only.
        bool sourceFull = m_frame->color_range == AVCOL_RANGE_JPEG || source == AV_PIX_FMT_YUVJ420P;
        if (source == AV_PIX_FMT_YUVJ420P)
            source = AV_PIX_FMT_YUV420P;
        bool destinationFull = m_attributes.pixelFormat == kVHostPixelFormat420FullRange;
        if (!prepareScaler(width, height, source, sourceFull, destinationFull))
            return kVHostVTAllocationFailedErr;
        VHostPixelBuffer* image = nullptr;
        if (VHostPixelBuffer::create(size_t(width), size_t(height), m_attributes.pixelFormat, &image) != 0)
            return kVHostVTAllocationFailedErr;
        (void)image->lockBaseAddress(0);
        uint8_t* planes[4] = { nullptr, nullptr, nullptr, nullptr };
        int strides[4] = { 0, 0, 0, 0 };
        // NV12 fills two entries, luma and interleaved chroma. The packed 4:2:2 format has a
        // single plane, taken from the base address below.
        for (size_t plane = 0; plane < image->planeCount() && plane < 2; ++plane) {
            planes[plane] = static_cast<uint8_t*>(image->baseAddressOfPlane(plane));
            strides[plane] = int(image->bytesPerRowOfPlane(plane));
        }
        if (!image->isPlanar()) {
            planes[0] = static_cast<uint8_t*>(image->baseAddress());
            strides[0] = int(image->bytesPerRow());
        }
        sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, height, planes, strides);
        (void)image->unlockBaseAddress(0);
        VHostCMTime time = VHostCMTime::invalid();
        // For a sample stamped 3000 at timescale 90000, 3000 comes back here and is paired with
        // 90000 again. Without a timestamp, or before any valid time was seen, the callback gets
        // an invalid time.
        int64_t pts = m_frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && m_timescale > 0)
            time = VHostCMTime::make(pts, m_timescale);
        // The image is released as soon as the callback returns, so a callback that keeps it must
        // retain it.
        m_callback(m_refCon, m_sourceRefCon, kVHostVTNoErr, 0, image, time, VHostCMTime::invalid());
        image->release();
        return kVHostVTNoErr;
    }

    // The scaler of ffmpeg's own conversions (bicubic), so that frames equal
    // what its command line writes for the same stream; the ranges are set
    // before it is initialised, so that its plain copies convert them too.
    bool prepareScaler(int width, int height, AVPixelFormat source, bool sourceFull, bool destinationFull)
    {
        // The scaler is kept while the pictures stay alike and rebuilt when size, format or range
        // changes mid-stream. The destination range is not compared, because it follows from
        // m_attributes, which is fixed for the session.
        if (m_scaler && width == m_scalerWidth && height == m_scalerHeight && source == m_scalerSource
            && sourceFull == m_scalerSourceFull)
            return true;
        if (m_scaler)
            sws_freeContext(m_scaler);
        m_scaler = sws_alloc_context();
        if (!m_scaler)
            return false;
        av_opt_set_int(m_scaler, "srcw", width, 0);
        av_opt_set_int(m_scaler, "srch", height, 0);
        av_opt_set_int(m_scaler, "src_format", source, 0);
        av_opt_set_int(m_scaler, "dstw", width, 0);
        av_opt_set_int(m_scaler, "dsth", height, 0);
        av_opt_set_int(m_scaler, "dst_format", destinationFormat(m_attributes.pixelFormat), 0);
        av_opt_set_int(m_scaler, "sws_flags", SWS_BICUBIC, 0);
        av_opt_set_int(m_scaler, "src_range", sourceFull ? 1 : 0, 0);
        av_opt_set_int(m_scaler, "dst_range", destinationFull ? 1 : 0, 0);
        // The pointer is cleared on failure, so that neither the next call nor the destructor
        // meets a freed scaler.
        if (sws_init_context(m_scaler, nullptr, nullptr) < 0) {
            sws_freeContext(m_scaler);
            m_scaler = nullptr;
            return false;
        }
        m_scalerWidth = width;
        m_scalerHeight = height;
        m_scalerSource = source;
        m_scalerSourceFull = sourceFull;
        return true;
    }

    VHostFormatDescription* m_description;
    VHostVTDestinationImageAttributes m_attributes;
    VHostVTDecompressionOutputCallback m_callback;
    void* m_refCon;
    void* m_sourceRefCon = nullptr;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_scaler = nullptr;
    // What m_scaler was built for; written only after it was initialised.
    int m_scalerWidth = 0;
    int m_scalerHeight = 0;
    AVPixelFormat m_scalerSource = AV_PIX_FMT_NONE;
    bool m_scalerSourceFull = false;
    // From the latest sample with a valid time; 0 until there is one.
    int32_t m_timescale = 0;
    bool m_invalid = false;
};

}

// Once the arguments are accepted, *out is null on every failure. With a null argument *out is
// left untouched.
int32_t VHostVTDecompressionSession::createAV(VHostFormatDescription* description,
    const VHostVTDestinationImageAttributes& attributes, VHostVTDecompressionOutputCallback callback,
    void* outputCallbackRefCon, VHostVTDecompressionSession** out)
{
    if (!out || !callback || !description)
        return kVHostVTParameterErr;
    *out = nullptr;
    auto* session = new VAVDecoderSession(description, attributes, callback, outputCallbackRefCon);
    int32_t status = session->open();
    if (status != kVHostVTNoErr) {
        session->release();
        return status;
    }
    *out = session;
    return kVHostVTNoErr;
}

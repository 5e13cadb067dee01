#include "testing/viewer/VTestViewerH264.h"

#include "testing/viewer/VTestRemoteViewer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstring>

namespace ktptest {

namespace {

constexpr int64_t kVideoChannel = 3;
constexpr int64_t kClientInfo = 2;
constexpr int64_t kDisplayInfo = 3;
constexpr int64_t kStartVideo = 4;
constexpr int64_t kMediaType = 6;
constexpr int64_t kFrameData = 7;
constexpr int64_t kVideoError = 9;
constexpr int64_t kFrameMarker = 14;
constexpr int64_t kCodecVVS = 1;
constexpr int64_t kCodecH264 = 2;
// H.264 whose media type carries its avcC record as property 17.
constexpr int64_t kSubtypeAVCC = 410;
constexpr int64_t kPropertyAVCC = 17;
constexpr int32_t kLargestH264Width = 1920;
constexpr int32_t kLargestH264Height = 1080;
// Longer parameter records than this are refused before libavcodec sees them.
constexpr size_t kMaxAVCC = 1 << 16;
constexpr int32_t kMaxSide = 16384;

using tagged::find;

// The host's error message (code, optional text) as a failure.
std::string videoError(const std::vector<tagged::Field>& fields)
{
    const tagged::Field* code = find(fields, 1);
    const tagged::Field* text = find(fields, 2);
    return "the video channel failed: " + std::to_string(code ? code->integer : 0)
        + (text ? " " + std::string(text->bytes.begin(), text->bytes.end()) : std::string());
}

Bytes pair(int64_t first, int64_t firstValue, int64_t second, int64_t secondValue)
{
    return concat({ tagged::varintField(first, firstValue), tagged::varintField(second, secondValue) });
}

}

namespace h264messages {

Bytes clientInfo()
{
    return concat({ tagged::varintField(0, kClientInfo), tagged::varintField(1, kCodecH264),
        tagged::varintField(1, kCodecVVS), pair(2, 0, 3, 0), pair(4, kLargestH264Width, 5, kLargestH264Height),
        tagged::varintField(7, 0), pair(8, 0, 9, 0), pair(10, 0, 11, 0), pair(12, 0, 13, 0) });
}

Bytes startVideo(uint32_t display, int32_t width, int32_t height)
{
    Bytes source = concat({ pair(0, 0, 1, 0), pair(2, width, 3, height) });
    Bytes size = pair(0, width, 1, height);
    return concat({ tagged::varintField(0, kStartVideo), tagged::varintField(1, display),
        tagged::nestedField(2, source), tagged::nestedField(3, size), tagged::varintField(4, 0),
        tagged::varintField(5, kCodecH264), pair(6, 0, 7, 0), pair(8, 0, 9, 0), pair(10, 0, 11, 0),
        pair(12, 0, 13, 0), pair(14, 0, 15, 0) });
}

bool parseMediaType(const Bytes& record, int64_t* subtype, Bytes* avcc)
{
    std::vector<tagged::Field> fields;
    if (!tagged::parse(record, &fields))
        return false;
    const tagged::Field* number = find(fields, 1);
    const tagged::Field* properties = find(fields, 2);
    std::vector<tagged::Field> entries;
    if (!number || number->kind != 0 || !properties || properties->kind != 6
        || !tagged::parse(properties->bytes, &entries))
        return false;
    *subtype = number->integer;
    avcc->clear();
    const tagged::Field* extra = find(entries, kPropertyAVCC);
    if (extra && extra->kind == 3)
        *avcc = extra->bytes;
    return true;
}

}

struct H264FrameDecoder::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    SwsContext* scaler = nullptr;
};

H264FrameDecoder::H264FrameDecoder(int32_t width, int32_t height)
    : m_width(width)
    , m_height(height)
{
}

H264FrameDecoder::~H264FrameDecoder() { close(); }

void H264FrameDecoder::close()
{
    if (!m_codec)
        return;
    sws_freeContext(m_codec->scaler);
    av_frame_free(&m_codec->picture);
    av_packet_free(&m_codec->packet);
    avcodec_free_context(&m_codec->context);
    m_codec.reset();
}

bool H264FrameDecoder::isOpen() const { return m_codec != nullptr; }

bool H264FrameDecoder::open(const Bytes& avcc)
{
    close();
    m_error.clear();
    if (m_width <= 0 || m_height <= 0 || m_width > kMaxSide || m_height > kMaxSide) {
        m_error = "no usable frame size";
        return false;
    }
    if (avcc.empty() || avcc.size() > kMaxAVCC) {
        m_error = "an avcC record of " + std::to_string(avcc.size()) + " bytes";
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        m_error = "libavcodec has no H.264 decoder";
        return false;
    }
    auto opened = std::make_unique<Codec>();
    opened->context = avcodec_alloc_context3(codec);
    opened->packet = av_packet_alloc();
    opened->picture = av_frame_alloc();
    m_codec = std::move(opened);
    AVCodecContext* context = m_codec->context;
    if (!context || !m_codec->packet || !m_codec->picture) {
        m_error = "out of memory";
        close();
        return false;
    }
    context->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) {
        m_error = "out of memory";
        close();
        return false;
    }
    memcpy(context->extradata, avcc.data(), avcc.size());
    context->extradata_size = int(avcc.size());
    // One picture out for each frame in: no frame threads holding pictures back.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (int result = avcodec_open2(context, codec, nullptr); result < 0) {
        m_error = "libavcodec refuses the avcC record (" + std::to_string(result) + ")";
        close();
        return false;
    }
    return true;
}

bool H264FrameDecoder::decode(const Bytes& frame)
{
    m_error.clear();
    if (!m_codec) {
        m_error = "no stream";
        return false;
    }
    if (frame.empty() || frame.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
        return false;
    AVPacket* packet = m_codec->packet;
    if (av_new_packet(packet, int(frame.size())) < 0) {
        m_error = "out of memory";
        return false;
    }
    memcpy(packet->data, frame.data(), frame.size());
    int sent = avcodec_send_packet(m_codec->context, packet);
    av_packet_unref(packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        m_error = "the frame does not decode (" + std::to_string(sent) + ")";
        return false;
    }
    bool got = false;
    while (avcodec_receive_frame(m_codec->context, m_codec->picture) == 0) {
        if (!convert()) {
            av_frame_unref(m_codec->picture);
            return false;
        }
        av_frame_unref(m_codec->picture);
        got = true;
    }
    return got;
}

bool H264FrameDecoder::convert()
{
    AVFrame* picture = m_codec->picture;
    if (picture->width <= 0 || picture->height <= 0 || picture->width > kMaxSide || picture->height > kMaxSide) {
        m_error = "a picture of " + std::to_string(picture->width) + " x " + std::to_string(picture->height);
        return false;
    }
    m_codec->scaler = sws_getCachedContext(m_codec->scaler, picture->width, picture->height,
        AVPixelFormat(picture->format), m_width, m_height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_codec->scaler) {
        m_error = "libswscale cannot convert the pictures";
        return false;
    }
    // The pictures carry no colour description: BT.601, in the range the
    // stream says. Without an alpha plane the alpha bytes come out opaque.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    int fullRange = picture->color_range == AVCOL_RANGE_JPEG || picture->format == AV_PIX_FMT_YUVJ420P;
    sws_setColorspaceDetails(m_codec->scaler, coefficients, fullRange, coefficients, 1, 0, 1 << 16, 1 << 16);
    m_pixels.resize(size_t(m_width) * size_t(m_height) * 4);
    uint8_t* planes[4] = { m_pixels.data(), nullptr, nullptr, nullptr };
    int strides[4] = { m_width * 4, 0, 0, 0 };
    if (sws_scale(m_codec->scaler, picture->data, picture->linesize, 0, picture->height, planes, strides)
        != m_height) {
        m_error = "libswscale failed on a picture";
        return false;
    }
    m_codedWidth = picture->width;
    m_codedHeight = picture->height;
    return true;
}

ViewerH264::ViewerH264(RemoteViewer& viewer)
    : m_viewer(viewer)
{
}

ViewerH264::~ViewerH264() = default;

bool ViewerH264::start(double seconds)
{
    if (!m_viewer.session() || m_viewer.width() <= 0)
        return m_viewer.fail("no video");
    if (!m_viewer.sendMessage(kVideoChannel, h264messages::clientInfo()))
        return m_viewer.fail("cannot send");
    // The host answers the new information with the displays again; frames
    // of the running video may come first and are acknowledged, or the host
    // would count them in flight for ever.
    auto begin = std::chrono::steady_clock::now();
    while (true) {
        if (secondsSince(begin) >= seconds)
            return m_viewer.fail("no display information in time");
        int64_t type = -1;
        Bytes message;
        if (!m_viewer.nextMessage(kVideoChannel, &type, &message, seconds - secondsSince(begin)))
            return false;
        std::vector<tagged::Field> fields;
        if (!tagged::parse(message, &fields))
            return m_viewer.fail("a malformed video message");
        if (type == kVideoError)
            return m_viewer.fail(videoError(fields));
        if (type == kFrameData) {
            const tagged::Field* acknowledged = find(fields, 4);
            if (acknowledged && acknowledged->integer == 1
                && !m_viewer.sendMessage(kVideoChannel, videomessages::frameAck()))
                return m_viewer.fail("cannot send");
        } else if (type == kDisplayInfo) {
            break;
        }
    }
    if (!m_viewer.sendMessage(kVideoChannel,
            h264messages::startVideo(m_viewer.displayID(), m_viewer.width(), m_viewer.height())))
        return m_viewer.fail("cannot send");
    m_decoder = std::make_unique<H264FrameDecoder>(m_viewer.width(), m_viewer.height());
    return true;
}

bool ViewerH264::restart()
{
    if (!m_decoder)
        return m_viewer.fail("no H.264 video");
    if (!m_viewer.sendMessage(kVideoChannel,
            h264messages::startVideo(m_viewer.displayID(), m_viewer.width(), m_viewer.height())))
        return m_viewer.fail("cannot send");
    // The new stream's media type opens the decoder again.
    m_decoder->close();
    return true;
}

bool ViewerH264::receiveFrame(double seconds)
{
    if (!m_decoder)
        return m_viewer.fail("no H.264 video");
    auto begin = std::chrono::steady_clock::now();
    bool decoded = false;
    while (secondsSince(begin) < seconds) {
        int64_t type = -1;
        Bytes message;
        if (!m_viewer.nextMessage(kVideoChannel, &type, &message, seconds - secondsSince(begin)))
            return false;
        std::vector<tagged::Field> fields;
        if (!tagged::parse(message, &fields))
            return m_viewer.fail("a malformed video message");
        if (type == kVideoError) {
            return m_viewer.fail(videoError(fields));
        } else if (type == kMediaType) {
            const tagged::Field* record = find(fields, 2);
            int64_t subtype = 0;
            Bytes avcc;
            if (!record || !h264messages::parseMediaType(record->bytes, &subtype, &avcc))
                return m_viewer.fail("a malformed media type");
            // Until the H.264 stream's type comes, frames are the old stream's.
            m_subtype = subtype;
            if (subtype != kSubtypeAVCC) {
                m_decoder->close();
                continue;
            }
            if (!m_decoder->open(avcc))
                return m_viewer.fail("the H.264 stream does not open: " + m_decoder->error());
        } else if (type == kFrameData) {
            const tagged::Field* acknowledged = find(fields, 4);
            if (acknowledged && acknowledged->integer == 1
                && !m_viewer.sendMessage(kVideoChannel, videomessages::frameAck()))
                return m_viewer.fail("cannot send");
            if (!m_decoder->isOpen())
                continue;
            const tagged::Field* sample = find(fields, 3);
            std::vector<tagged::Field> sampleFields;
            const tagged::Field* payload = nullptr;
            if (sample && tagged::parse(sample->bytes, &sampleFields))
                payload = find(sampleFields, 3);
            if (!payload)
                return m_viewer.fail("frame data without a payload");
            if (m_decoder->decode(payload->bytes))
                decoded = true;
            else if (!m_decoder->error().empty())
                return m_viewer.fail("the H.264 frame does not decode: " + m_decoder->error());
        } else if (type == kFrameMarker) {
            const tagged::Field* begins = find(fields, 1);
            if (decoded && (!begins || begins->integer == 0)) {
                m_frame = m_decoder->pixels();
                return true;
            }
        }
    }
    return m_viewer.fail("no whole H.264 frame in time (the last media type of subtype " + std::to_string(m_subtype)
        + ")");
}

}

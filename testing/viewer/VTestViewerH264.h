#pragma once

#include "testing/ktp/VTestKTPCoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ktptest {

class RemoteViewer;

// Decodes H.264 pictures in the host's form (an avcC record for the stream,
// then frames of NAL units each behind a 4-byte big-endian length) with
// libavcodec and turns each picture into BGRA pixels of a size of the
// caller's (scaled by libswscale when the stream is smaller than the screen).
class H264FrameDecoder {
public:
    H264FrameDecoder(int32_t width, int32_t height);
    ~H264FrameDecoder();
    H264FrameDecoder(const H264FrameDecoder&) = delete;
    H264FrameDecoder& operator=(const H264FrameDecoder&) = delete;

    // A new stream from its avcC record; false when libavcodec refuses it.
    bool open(const Bytes& avcc);
    bool isOpen() const;
    // Forgets the stream.
    void close();
    // One frame's bytes; true when a picture came out of them (then in
    // pixels()). False without a picture, with the reason in error() when
    // the bytes do not decode.
    bool decode(const Bytes& frame);
    // BGRA, rows of width * 4 bytes, alpha 255.
    const std::vector<uint8_t>& pixels() const { return m_pixels; }
    // The size of the last picture as coded.
    int32_t codedWidth() const { return m_codedWidth; }
    int32_t codedHeight() const { return m_codedHeight; }
    const std::string& error() const { return m_error; }

private:
    bool convert();

    int32_t m_width;
    int32_t m_height;
    struct Codec;
    std::unique_ptr<Codec> m_codec;
    std::vector<uint8_t> m_pixels;
    int32_t m_codedWidth = 0;
    int32_t m_codedHeight = 0;
    std::string m_error;
};

// The H.264 video of a remote viewer's session once its "VIDEO" channel is
// open (RemoteViewer::openVideo): start() tells the host that the viewer
// decodes H.264 beside VVS and starts the video again in H.264 only, and
// receiveFrame() decodes the frames that follow until one is whole. Frames
// of the stream before the switch are acknowledged and passed over. Blocking
// calls with deadlines on the caller's thread, like the viewer it serves;
// failures are kept as the viewer's (RemoteViewer::failure).
class ViewerH264 {
public:
    explicit ViewerH264(RemoteViewer& viewer);
    ~ViewerH264();
    ViewerH264(const ViewerH264&) = delete;
    ViewerH264& operator=(const ViewerH264&) = delete;

    bool start(double seconds = 60);
    bool receiveFrame(double seconds = 30);
    // Starts the H.264 video again, so that the next frame receiveFrame
    // decodes is the screen as it is now (frames of the stream before are
    // acknowledged and passed over).
    bool restart();
    // The last whole frame, BGRA at the display's size.
    const std::vector<uint8_t>& frame() const { return m_frame; }
    int32_t codedWidth() const { return m_decoder ? m_decoder->codedWidth() : 0; }
    int32_t codedHeight() const { return m_decoder ? m_decoder->codedHeight() : 0; }

private:
    RemoteViewer& m_viewer;
    // At the display's size, from the start on.
    std::unique_ptr<H264FrameDecoder> m_decoder;
    std::vector<uint8_t> m_frame;
    // Of the last media type the host sent; 0 before the first.
    int64_t m_subtype = 0;
};

// The "VIDEO" channel messages of an H.264 viewer: its information (H.264
// and VVS, 1920 x 1080 at most for H.264, no options, no cursor cache, all
// thirteen fields) and a start of video in mode 0 of the whole display at
// its size that allows H.264 only (all fifteen fields, the limits of the
// information applying).
namespace h264messages {
Bytes clientInfo();
Bytes startVideo(uint32_t display, int32_t width, int32_t height);
// The subtype and avcC record (property 17) of a media type record; false
// on a malformed record.
bool parseMediaType(const Bytes& record, int64_t* subtype, Bytes* avcc);
}

}

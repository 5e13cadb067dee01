/*
 * Declares the wire records that a remote-display host and its viewer exchange, with helpers that
 * put rectangles, sizes, bitmaps, modes and displays into such a record as nested fields. A
 * message object gets its type number at construction, is filled through its public fields and is
 * then encoded; decoding runs the other way into a fresh object. Subclasses supply their own
 * fields through the encodeFields and decodeFields hooks of one of two parallel bases. A receiver
 * has to read the type number first to know which class to create, and the order of the
 * conversation matters: the server refuses StartVideo until it has a ClientInfo.
 */
#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VGeometry.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <vector>

class KTDisplayConfig;
class KTDisplayInfo;
class KTDisplayMode;
class VBitmap;
class VMediaSample;
class VMediaType;
class VSampleWindowList;

// The messages of the "VIDEO" channel, each one record of the tagged binary
// coding whose field 0 is its type number. The host (the agent application)
// sends ServerInfo, DisplayInfo, MediaType, FrameData, the cursor, window-list
// and state messages; the viewer sends the hello, its ClientInfo, StartVideo,
// StopVideo (a record of field 0 only, without a class), FrameAck and the
// screen requests. Encoding writes field 0 and then the fields in order and
// stops at the first failing write; decoding fails with the first required
// field that fails to read (-9 when it is absent). Peer sizes and counts are
// checked before anything is allocated for them.

enum : int32_t {
    // These numbers go over the wire, so an existing one cannot be changed without breaking the
    // peer. The server reads the type as an unsigned byte, which limits a number it can receive to
    // 0 through 255. The gaps in the sequence are simply values without a constant here.
    kKTPVideoClientHello = 0,
    kKTPVideoServerInfo = 1,
    kKTPVideoClientInfo = 2,
    kKTPVideoDisplayInfo = 3,
    kKTPVideoStartVideo = 4,
    kKTPVideoStopVideo = 5,
    kKTPVideoMediaType = 6,
    kKTPVideoFrameData = 7,
    kKTPVideoFrameAck = 8,
    kKTPVideoError = 9,
    kKTPVideoWindowList = 11,
    kKTPVideoLockScreen = 12,
    kKTPVideoLockScreenStatus = 13,
    kKTPVideoFrameMarker = 14,
    kKTPVideoCursorLocation = 15,
    kKTPVideoNewCursorImage = 16,
    kKTPVideoUseCachedCursor = 17,
    kKTPVideoCursorVisibility = 18,
    kKTPVideoStateChange = 20,
    kKTPVideoSetScreenSize = 21,
    kKTPVideoRDPReconnectToken = 22,
    kKTPVideoRDPLogonError = 23,
    kKTPVideoSetDisplayMode = 30,
};

// Codec numbers of ServerInfo, ClientInfo and StartVideo.
enum : int64_t {
    // The same numbers serve the host's offer, the viewer's abilities and the choice of a single
    // start, so the server can compare them directly.
    kKTPVideoCodecVVS = 1,
    kKTPVideoCodecH264 = 2,
    kKTPVideoCodecHEVC = 5,
};

// The nested records of the channel.
namespace KTPVideoRecords {
VResult writeRect(MDataEncoder* encoder, const VIntRect& rect, int32_t field);
VResult readRect(MDataDecoder* decoder, VIntRect* rect, int32_t field);
VResult writeSize(MDataEncoder* encoder, const VIntSize& size, int32_t field);
VResult readSize(MDataDecoder* decoder, VIntSize* size, int32_t field);
// Rows without padding; the reader refuses pixels shorter than width x height
// x bytes per pixel, unknown formats and sizes beyond kMaxCursorSide.
VResult writeBitmap(MDataEncoder* encoder, VBitmap* bitmap, int32_t field);
VResult readBitmap(MDataDecoder* decoder, VSmartPtr<VBitmap>* bitmap, int32_t field);
VResult writeMode(MDataEncoder* encoder, const KTDisplayMode* mode, int32_t field);
// Modes and displays come in lists, so their readers take an occurrence besides the field number.
VResult readMode(MDataDecoder* decoder, VSmartPtr<KTDisplayMode>* mode, int32_t field, int32_t occurrence);
VResult writeDisplay(MDataEncoder* encoder, const KTDisplayInfo* display, int32_t field);
VResult readDisplay(MDataDecoder* decoder, VSmartPtr<KTDisplayInfo>* display, int32_t field, int32_t occurrence);
// Any coding object as a nested record, and one read back into an object.
VResult writeObject(MDataEncoder* encoder, MDataCoding* object, int32_t field);
VResult readObject(MDataDecoder* decoder, MDataCoding* object, int32_t field);
// Together with the bytes per pixel this caps what a peer can make the reader allocate: at 4 bytes
// per pixel, 1024 x 1024 x 4 is 4 MiB. The product also stays far inside 64 bits.
constexpr int64_t kMaxCursorSide = 1024;
}

// The base of the cursor, screen-request and state messages.
class KTPVideoMessage : public VObject, public MDataCoding {
    // The type is fixed by the subclass constructor and has no setter, so an object cannot be
    // turned into another kind of message after it is made.
    V_OBJECT(KTPVideoMessage, VObject, MDataCoding)
public:
    explicit KTPVideoMessage(int32_t type) : m_type(type) { }
    int32_t type() const { return m_type; }
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

protected:
    // The hooks handle the fields after field 0. Their defaults succeed without touching the
    // coder, so a message without fields needs no override.
    virtual VResult encodeFields(MDataEncoder*) { return kVResultOK; }
    virtual VResult decodeFields(MDataDecoder*) { return kVResultOK; }

private:
    int32_t m_type;
};

// A message class of its own, not of the base above.
class KTPVideoRecord : public VObject, public MDataCoding {
    // Has the same shape as KTPVideoMessage but no relation to it, so a pointer to one base cannot
    // hold a message of the other. Code that handles both, such as the server's sendMessage, works
    // on MDataCoding.
    V_OBJECT(KTPVideoRecord, VObject, MDataCoding)
public:
    explicit KTPVideoRecord(int32_t type) : m_type(type) { }
    int32_t type() const { return m_type; }
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

protected:
    virtual VResult encodeFields(MDataEncoder*) { return kVResultOK; }
    virtual VResult decodeFields(MDataDecoder*) { return kVResultOK; }

private:
    int32_t m_type;
};

class KTPVideoMessageClientHello : public KTPVideoRecord {
    // Opens the conversation. The server answers it with a ServerInfo and, outside direct mode,
    // with a query for the curtain state.
    V_OBJECT(KTPVideoMessageClientHello, KTPVideoRecord)
public:
    KTPVideoMessageClientHello() : KTPVideoRecord(kKTPVideoClientHello) { }
    int64_t version = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

// Tells the viewer what it may ask for. The server adds a codec after checking that it can offer
// it, in the order H.264, HEVC, VVS.
class KTPVideoMessageServerInfo : public KTPVideoMessage {
    V_OBJECT(KTPVideoMessageServerInfo, KTPVideoMessage)
public:
    KTPVideoMessageServerInfo() : KTPVideoMessage(kKTPVideoServerInfo) { }
    int64_t version = 3;
    std::vector<int64_t> codecs;
    // As the server fills it: 0 for a hardware H.264 encoder, 1 for a screen locker outside direct
    // mode, 2 for H.264 or HEVC, 3 and 4 together for VVS.
    std::vector<int64_t> features;
    // Type numbers of requests the host announces, for example 4 for StartVideo and 30 for
    // SetDisplayMode.
    std::vector<int64_t> messages;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageClientInfo : public KTPVideoMessage {
    // The server keeps the latest one and consults it at every start, so the limits and codecs
    // here outlive a single StartVideo.
    V_OBJECT(KTPVideoMessageClientInfo, KTPVideoMessage)
public:
    // Viewer options of field 6.
    enum : int64_t { kOptionNoHardwareH264 = 2, kOptionNoHardwareHEVC = 3, kOptionNoTracking = 4 };

    KTPVideoMessageClientInfo() : KTPVideoMessage(kKTPVideoClientInfo) { }
    std::vector<int64_t> codecs;
    int32_t field2 = 0;
    int32_t field3 = 0;
    // Limits used when StartVideo brings no pair of its own. Zero means no limit in that
    // dimension. The width also decides the H.264 level: up to 1920 gives 42, anything wider gives
    // 0.
    int32_t maxH264Width = 0;
    int32_t maxH264Height = 0;
    // Each option known to the server switches something off, and leaving it out of a later
    // ClientInfo does not switch it on again.
    std::vector<int64_t> options;
    // Zero or less makes the server work without a cursor cache, so each cursor image is sent in
    // full.
    int64_t cursorCacheSize = 0;
    int32_t field8 = 0;
    int32_t field9 = 0;
    int32_t maxHEVCWidth = 0;
    int32_t maxHEVCHeight = 0;
    int32_t field12 = 0;
    int32_t field13 = 0;

    bool hasCodec(int64_t codec) const;
    bool hasOption(int64_t option) const;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageDisplayInfo : public KTPVideoRecord {
    // Sent after a ClientInfo and again after each applied change of the display configuration. A
    // change also stops the video, so the viewer has to answer with a new StartVideo.
    V_OBJECT(KTPVideoMessageDisplayInfo, KTPVideoRecord)
public:
    KTPVideoMessageDisplayInfo();
    ~KTPVideoMessageDisplayInfo() override;
    // Fills the fields from a snapshot (all zero and no displays without one).
    void setConfig(const KTDisplayConfig* config);

    uint32_t mainDisplayID = 0;
    VIntRect physicalBounds;
    VIntRect logicalBounds;
    // KTDisplayInfo objects.
    VSmartPtr<VMutableArray> displays;
    // Set by the server when no shared display manager is in use; the fields above are then zero
    // and the list is empty.
    bool noDisplayManager = false;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageStartVideo : public KTPVideoRecord {
    // The server keeps the decoded object and starts from it again when an input or encoder fails,
    // without asking the viewer to repeat it.
    V_OBJECT(KTPVideoMessageStartVideo, KTPVideoRecord)
public:
    KTPVideoMessageStartVideo() : KTPVideoRecord(kKTPVideoStartVideo) { }
    uint32_t displayID = 0;
    VIntRect srcRectLogical;
    VIntSize dstSizePhysical;
    // 0 asks for H.264 with VVS as the fallback, while other values go straight to VVS unless the
    // host supplies its own input. With VVS, 2 selects quality mode 1 and the rest select 0.
    int64_t mode = -1;
    // An empty list places no restriction on H.264 or HEVC; otherwise the codec must be named both
    // here and in ClientInfo.
    std::vector<int64_t> codecs;
    int32_t h264Field6 = 0;
    int32_t h264Field7 = 0;
    // Takes effect when width and height are both positive; with one of them missing, the server
    // uses the pair from ClientInfo.
    int32_t maxH264Width = 0;
    int32_t maxH264Height = 0;
    int32_t hevcField10 = 0;
    int32_t hevcField11 = 0;
    int32_t maxHEVCWidth = 0;
    int32_t maxHEVCHeight = 0;
    // When this is zero but the size pair above is given, the server derives it from the pair:
    // 1280 x 720 / 256 = 3600 macroblocks.
    int32_t maxH264Macroblocks = 0;
    int32_t maxHEVCMacroblocks = 0;

    bool hasCodec(int64_t codec) const;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageMediaType : public KTPVideoRecord {
    // Describes the packets that follow. The server sends it ahead of the first frame and again
    // when a packet's type differs from the last one announced.
    V_OBJECT(KTPVideoMessageMediaType, KTPVideoRecord)
public:
    KTPVideoMessageMediaType();
    ~KTPVideoMessageMediaType() override;
    VSmartPtr<VMediaType> mediaType;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageFrameData : public KTPVideoRecord {
    // One encoded packet. Setting hasStatistics is what brings the second half of the fields into
    // the record.
    V_OBJECT(KTPVideoMessageFrameData, KTPVideoRecord)
public:
    KTPVideoMessageFrameData();
    ~KTPVideoMessageFrameData() override;

    uint32_t subtype = 0;
    VSmartPtr<VMediaSample> sample;
    // Tells the viewer to answer with a FrameAck. The server then counts this frame as in flight
    // until an acknowledgement takes it off.
    bool wantsAck = false;
    // Fields 5 to 12, only with statistics.
    bool hasStatistics = false;
    int64_t latency = 0;
    // The server stores the monotonic clock reading taken just before the encoder got the sample,
    // in microseconds. It is a point in time, not a duration.
    int64_t encodeTime = 0;
    // The server sets either this flag or hasBitrate, depending on whether the encoder is steered
    // by quality.
    bool hasQuality = false;
    double quality = 0;
    VSmartPtr<VString> encoderName;
    int64_t pendingFrames = 0;
    VSmartPtr<VString> inputName;
    bool hasBitrate = false;
    int64_t bitrate = 0;
    int64_t encodeTimePlusLatency = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageFrameAck : public KTPVideoRecord {
    // Names no frame. The server matches acknowledgements to frames by order alone, so the viewer
    // has to send them in the order in which the frames arrived.
    V_OBJECT(KTPVideoMessageFrameAck, KTPVideoRecord)
public:
    KTPVideoMessageFrameAck() : KTPVideoRecord(kKTPVideoFrameAck) { }
    double value1 = 0;
    double value2 = 0;
    double value3 = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageError : public KTPVideoRecord {
    V_OBJECT(KTPVideoMessageError, KTPVideoRecord)
public:
    KTPVideoMessageError() : KTPVideoRecord(kKTPVideoError) { }
    uint32_t code = 0;
    VSmartPtr<VString> text;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageWindowList : public KTPVideoRecord {
    V_OBJECT(KTPVideoMessageWindowList, KTPVideoRecord)
public:
    KTPVideoMessageWindowList();
    ~KTPVideoMessageWindowList() override;
    VSmartPtr<VSampleWindowList> windowList;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoLockScreen : public KTPVideoMessage {
    V_OBJECT(KTPVideoLockScreen, KTPVideoMessage)
public:
    KTPVideoLockScreen() : KTPVideoMessage(kKTPVideoLockScreen) { }
    // An integer rather than a flag: the server treats exactly 1 as a request to lock and any
    // other value as a request to unlock.
    int64_t lock = 0;
    VSmartPtr<VString> text;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoLockScreenStatus : public KTPVideoMessage {
    V_OBJECT(KTPVideoLockScreenStatus, KTPVideoMessage)
public:
    KTPVideoLockScreenStatus() : KTPVideoMessage(kKTPVideoLockScreenStatus) { }
    bool locked = false;
    bool available = false;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageFrameMarker : public KTPVideoRecord {
    // Sent twice around each packet, first with begins true and then with begins false, so the
    // viewer can tell which messages belong together.
    V_OBJECT(KTPVideoMessageFrameMarker, KTPVideoRecord)
public:
    KTPVideoMessageFrameMarker() : KTPVideoRecord(kKTPVideoFrameMarker) { }
    bool begins = false;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageCursorLocation : public KTPVideoMessage {
    V_OBJECT(KTPVideoMessageCursorLocation, KTPVideoMessage)
public:
    KTPVideoMessageCursorLocation() : KTPVideoMessage(kKTPVideoCursorLocation) { }
    double x = 0;
    double y = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageNewCursorImage : public KTPVideoMessage {
    V_OBJECT(KTPVideoMessageNewCursorImage, KTPVideoMessage)
public:
    KTPVideoMessageNewCursorImage();
    ~KTPVideoMessageNewCursorImage() override;
    VSmartPtr<VBitmap> bitmap;
    int32_t hotspotX = 0;
    int32_t hotspotY = 0;
    // The slot under which the viewer should keep this image, so that a later UseCachedCursor can
    // name it. -1 means that it is not cached.
    int32_t cacheIndex = -1;
    double scale = 1.0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageUseCachedCursor : public KTPVideoMessage {
    V_OBJECT(KTPVideoMessageUseCachedCursor, KTPVideoMessage)
public:
    KTPVideoMessageUseCachedCursor() : KTPVideoMessage(kKTPVideoUseCachedCursor) { }
    int32_t cacheIndex = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageCursorVisibility : public KTPVideoMessage {
    V_OBJECT(KTPVideoMessageCursorVisibility, KTPVideoMessage)
public:
    KTPVideoMessageCursorVisibility() : KTPVideoMessage(kKTPVideoCursorVisibility) { }
    bool visible = true;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoStateChange : public KTPVideoMessage {
    V_OBJECT(KTPVideoStateChange, KTPVideoMessage)
public:
    KTPVideoStateChange() : KTPVideoMessage(kKTPVideoStateChange) { }
    bool state = false;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoSetScreenSize : public KTPVideoMessage {
    V_OBJECT(KTPVideoSetScreenSize, KTPVideoMessage)
public:
    KTPVideoSetScreenSize() : KTPVideoMessage(kKTPVideoSetScreenSize) { }
    int64_t width = 0;
    int64_t height = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoRDPReconnectToken : public KTPVideoMessage {
    V_OBJECT(KTPVideoRDPReconnectToken, KTPVideoMessage)
public:
    KTPVideoRDPReconnectToken() : KTPVideoMessage(kKTPVideoRDPReconnectToken) { }
    // The server holds on to it and passes it to RDP inputs it chooses afterwards; an input that
    // is already running does not receive it.
    VSmartPtr<VData> token;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoRDPLogonError : public KTPVideoMessage {
    V_OBJECT(KTPVideoRDPLogonError, KTPVideoMessage)
public:
    KTPVideoRDPLogonError() : KTPVideoMessage(kKTPVideoRDPLogonError) { }
    // Carries a negative signed code in unsigned form: -5 travels as 4294967291 and must be cast
    // back to be compared.
    uint32_t code = 0;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

class KTPVideoMessageSetDisplayMode : public KTPVideoRecord {
    // The two identifiers are looked up together in the current display configuration, so a mode
    // number is meaningful only for the display it was listed under.
    V_OBJECT(KTPVideoMessageSetDisplayMode, KTPVideoRecord)
public:
    KTPVideoMessageSetDisplayMode() : KTPVideoRecord(kKTPVideoSetDisplayMode) { }
    uint32_t displayID = 0;
    uint32_t modeID = 0;
    double field3 = 0;
    VIntSize field4;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;
    VResult decodeFields(MDataDecoder* decoder) override;
};

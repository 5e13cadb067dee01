#pragma once

#include "Engine/KTP/KTPRecordingClock.h"
#include "Engine/KTP/KTPTransportChannelInfo.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <vector>

class KTPTransportDest;
class MKTPTransportCallback;
class MMultichannelSource;
class VInputStream;
class VMutableArray;
class VMutableData;
class VSocket;
class VThread;
struct KTPPacketHeader;
class KTPVersionHeader;

// The receiving half of one KTP connection, read on a thread of its own
// ("KTPTransportSrc"). In the direct phase it reads control records straight
// off the stream, in the connection's record framing; in the multiplexed
// phase it reads packets, reassembles the control-record stream of channel 0,
// hands every other channel's bytes to the handler registered for it, and
// turns each KTPC control packet into a signal. It answers ack requests with
// flight records through the send side of the same connection. A socket that
// delivers whole channel packets by itself is read through its own
// multichannel source.
//
// Every field is guarded by the transport's recursive mutex (its own, or one
// that the creator shares). The reader thread holds it except while it blocks
// in the stream, waits on the condition, calls a channel handler or raises
// a signal: the packet signal, the KTPC signals and the reader failure fire
// on the reader thread with the mutex let go, so a listener may take a lock
// of its own under which it calls into this transport; listeners must not
// wait for the reader thread, and are added before startReading or at any
// time from another thread (a removal waits for a call in progress).
// Pause, resume, drop and cancel may come from any thread. The reader thread
// keeps the transport alive until it ends.
class KTPTransportSrc : public VObject, public MCancellable {
    V_OBJECT(KTPTransportSrc, VObject, MCancellable)
public:
    enum : int32_t {
        kStatePaused = 0,
        kStateRunning = 1,
        kStateDropped = 2,
        kStateCancelled = 3,
    };

    static constexpr double kReadStepTimeout = 60.0;
    static constexpr uint64_t kReadLength = 8192;
    // Ack requests ask for at least this interval in microseconds: a shorter
    // one would make the reader wake and send without pause.
    static constexpr int64_t kMinAckInterval = 10000;
    // A playback file that is no recording, and a trailer not tagged 2.
    static constexpr int32_t kResultBadPlaybackInfo = -10143;
    static constexpr int32_t kResultBadTrailerTag = -10127;
    static constexpr int64_t kDefaultMaxTrailerLength = int64_t(16) << 20;
    // The longest step of a playback wait, so that a change of speed or a
    // pause acts within it, and how far a replay may fall behind before its
    // clock restarts at the late packet.
    static constexpr double kPlaybackWaitStep = 0.1;
    static constexpr int64_t kPlaybackMaxLag = 100000;

    KTPTransportSrc(const VSmartPtr<KTPTransportDest>& dest, const VSmartPtr<VMutex>& mutex,
        const VSmartPtr<VCondition>& condition);
    ~KTPTransportSrc() override;

    // Cancels the input stream and ends the reader for good.
    void cancel() override;

    void replaceStreams(const VSmartPtr<VInputStream>& input);
    void setVarintFraming();
    void setMultiplexed();
    // The longest varint-framed control record accepted (1 MiB unless set).
    void setMaxRecordLength(int64_t length);
    void startReading();
    void pause();
    void resume();
    bool isPaused();
    void dropStream();

    void addChannelHandler(int64_t channel, MKTPTransportCallback* handler, VObject* owner);
    void removeChannelHandler(MKTPTransportCallback* handler);
    void removeChannelHandler(int64_t channel);
    void removeAllChannelHandlers();
    // The registration of the channel, or null.
    VSmartPtr<KTPTransportChannelInfo> channelInfo(int64_t channel);

    int64_t lastDataTime();
    int64_t bytesReceived();
    int32_t state();
    bool isAcking();
    int64_t ackInterval();
    bool usesVarintFraming();
    bool isMultiplexed();
    // One read step under the mutex, for callers that drive the transport
    // without the thread.
    VResult readOnce(double timeout);

    // Playback of a recording (KTPRecording). openPlayback reads the version
    // header and the trailer of a seekable stream, installs it and switches
    // to multiplexed mode; only a transport opened so paces recorded packets
    // by their timestamps and acts on recorded opens, closes, markers and the
    // end. -10143 after "bad playback info" when the file is not a recording.
    VResult openPlayback(const VSmartPtr<VInputStream>& input, KTPVersionHeader* version,
        VSmartPtr<VDictionary>* trailer);
    // The longest trailer openPlayback reads (16 MiB unless set).
    void setMaxTrailerLength(int64_t length);
    // The speed of the playback clock; -1 for a numerator or denominator that
    // is not positive (pause stops the clock).
    VResult setPlaybackSpeed(int64_t numerator, int64_t denominator);
    // The playback clock in microseconds.
    int64_t playbackClock();
    bool isPlayback();
    // The time source of the playback clock and of its waits; before
    // startReading.
    void setClockSource(const VSmartPtr<KTPClockSource>& source);

    VMutex* mutex() { return m_mutex.get(); }

    // Control records: type, body, body length.
    VCallback<int32_t, const uint8_t*, uint64_t> packetSignal;
    VCallback<int64_t> netInfoRequestSignal;
    VCallback<int32_t, VSmartPtr<VDictionary>> credentialsSignal;
    VCallback<int32_t> askAuthResultSignal;
    VCallback<int64_t, int32_t> channelPrioritySignal;
    VCallback<> sasRequestSignal;
    VCallback<bool, VSmartPtr<VString>> stateChangeSignal;
    VCallback<bool, bool, int32_t> curtainStatusSignal;
    VCallback<> queryCurtainStatusSignal;
    VCallback<VSmartPtr<VDictionary>> peerInfoSignal;
    VCallback<int32_t> readerFailureSignal;
    VCallback<int64_t, VSmartPtr<VData>> recordedChannelOpenSignal;
    VCallback<int64_t> recordedChannelCloseSignal;
    VCallback<> recordedMarkerSignal;
    VCallback<> recordingEndSignal;

private:
    void readerBody();
    bool isStopped() const { return m_state == kStateDropped || m_state == kStateCancelled; }
    void waitWhilePaused();
    VResult readStep(double timeout);
    VResult readRecordDirect(double timeout);
    VResult readCompactRecord(const VSmartPtr<VInputStream>& input);
    VResult readVarintRecord(const VSmartPtr<VInputStream>& input);
    VResult readRecordBody(const VSmartPtr<VInputStream>& input, int64_t length);
    VResult readPacketsFromSource(double timeout);
    VResult readPacketsFromStream(double timeout);
    VResult parsePacketBuffer();
    VResult handlePacket(const KTPPacketHeader& header, const uint8_t* payload);
    VResult handleChannelData(int64_t channel, const uint8_t* bytes, uint64_t length);
    VResult handleControlPacket(const KTPPacketHeader& header, const uint8_t* payload);
    template <class Signal, class... Args> void raise(Signal& signal, const Args&... arguments);
    VResult splitControlRecords();
    void raisePacket(int32_t type, const uint8_t* body, uint64_t length);
    VResult readPlaybackInfo(VInputStream* input, KTPVersionHeader* version, VSmartPtr<VDictionary>* trailer);
    VResult pacePacket(int64_t timestamp);
    VResult handleRecordedPacket(const KTPPacketHeader& header, const uint8_t* payload);

    VSmartPtr<VMutex> m_mutex;
    VSmartPtr<VCondition> m_condition;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<KTPTransportDest> m_dest;
    VSmartPtr<VSocket> m_sourceSocket;
    MMultichannelSource* m_source = nullptr;
    // Received bytes not yet parsed in the multiplexed phase: the first
    // m_packetLength bytes of the storage.
    std::vector<uint8_t> m_packetBuffer;
    uint64_t m_packetLength = 0;
    VSmartPtr<VMutableData> m_recordBuffer;
    VSmartPtr<VMutableData> m_recordBody;
    VSmartPtr<VMutableArray> m_handlers;
    VSmartPtr<VThread> m_thread;
    bool m_varintFraming = false;
    bool m_multiplexed = false;
    bool m_acking = false;
    bool m_endOfRecording = false;
    // The last stream read filled its whole length, so more is likely
    // waiting and the next step reads without waiting first.
    bool m_readFilled = false;
    int64_t m_ackInterval = 0;
    int64_t m_bytesReceived = 0;
    int64_t m_lastDataTime = 0;
    int64_t m_lastFlightRecordTime = 0;
    int64_t m_maxRecordLength;
    int32_t m_state = kStateRunning;
    bool m_playback = false;
    VSmartPtr<KTPClockSource> m_clockSource;
    KTPRecordingClock m_playbackClock;
    int64_t m_lastRecordedTimestamp = 0;
    int64_t m_maxTrailerLength;
    // The bytes of a record header read so far, kept across read steps that
    // time out in the middle of it.
    uint8_t m_header[16];
    uint64_t m_headerCount = 0;
};

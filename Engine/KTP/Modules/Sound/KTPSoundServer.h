#pragma once

#include "Engine/KTP/Server/KTPServerModule.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <deque>
#include <functional>

class KTPChannelParams;
class KTPServerParams;
class KTPSoundMessageSample;
class KTPSplitterAudioIn;
class MDataCoding;
class VAudioEncoder;
class VAudioIn;
class VBinaryEncoder;
class VMediaSample;
class VMediaSamplesBuffer;
class VMediaType;
class VMutableArray;
class VMutableData;
class VPCMConverter;
class VString;
class VThread;

// How one offered format is made: what the audio input delivers, what the PCM
// converter makes of it (or null) and what the encoder makes of that (or
// null). The last of the three that is set is the offered format.
class KTPSoundPipeInfo : public VObject {
    V_OBJECT(KTPSoundPipeInfo, VObject)
public:
    KTPSoundPipeInfo(const VSmartPtr<VMediaType>& source, const VSmartPtr<VMediaType>& converted,
        const VSmartPtr<VMediaType>& encoded);
    ~KTPSoundPipeInfo() override;

    const VSmartPtr<VMediaType>& sourceType() const { return m_source; }
    const VSmartPtr<VMediaType>& convertedType() const { return m_converted; }
    const VSmartPtr<VMediaType>& encodedType() const { return m_encoded; }
    VSmartPtr<VMediaType> finalType() const;

private:
    VSmartPtr<VMediaType> m_source;
    VSmartPtr<VMediaType> m_converted;
    VSmartPtr<VMediaType> m_encoded;
};

// Between the audio input's signals (on the capture thread) and the sound
// module's sample thread: a queue of captured samples and the last status
// code, under a lock of its own; each arrival wakes the module's condition.
// The queue keeps about the last two seconds of sound; older samples are
// dropped (a viewer that stops reading loses sound rather than memory).
class KTPAudioInProxy : public VObject {
    V_OBJECT(KTPAudioInProxy, VObject)
public:
    static constexpr double kMaximumQueuedSeconds = 2.0;

    explicit KTPAudioInProxy(VConditionInline* condition);
    ~KTPAudioInProxy() override;

    void onSample(VAudioIn* input, VMediaSample* sample);
    void onStatus(VAudioIn* input, int32_t code);
    // The oldest queued sample (or null) and the status.
    VSmartPtr<VMediaSample> takeSample(int32_t* status);
    int64_t queuedCount();
    int64_t droppedCount();

private:
    VMutexInlineRec m_lock;
    VConditionInline* m_condition;
    std::deque<std::pair<VSmartPtr<VMediaSample>, double>> m_queue;
    double m_queuedSeconds = 0;
    int32_t m_status = 0;
    int64_t m_dropped = 0;
    bool m_dropping = false;
};

// The "SOUND" channel module of the agent application: it offers the viewer
// the formats it can deliver from the shared loopback capture, sets up the
// chosen one (PCM converter and AAC or Opus encoder as needed) and streams
// every captured unit as a Sample from its sample thread "KTPSoundServer".
// The viewer's acknowledgements drive the flow control (a viewer holding more
// than two seconds of sound gets nothing until it has played it down); more
// than five seconds of silence are not sent; a change of the capture rate
// restarts the pipeline for viewers of version 2 or later.
//
// Everything is guarded by the module lock: handleMessage, start and stop run
// under it on the session's threads, the sample thread holds it except while
// waiting for a sample, and a restart runs under it on the main thread. The
// capture thread never takes it (samples reach the sample thread through the
// proxy). Under the module lock the module calls only into its own parts (the
// capture's signal lock, the encoders, its stream), none of which calls back
// into it: the order is module lock, then part. Its failure signal goes to the
// session server, which only posts it to its run loop. The clock
// (microseconds, monotonic) can be replaced by tests.
class KTPSoundServer : public KTPServerModule {
    V_OBJECT(KTPSoundServer, KTPServerModule)
public:
    using Clock = std::function<int64_t()>;

    static constexpr int64_t kSilenceSentMicroseconds = 5000001;
    static constexpr int64_t kMaximumClientBufferMicroseconds = 2000001;
    static constexpr size_t kMaximumAckHistory = 1024;
    static constexpr int64_t kNoSilence = -1000000;

    KTPSoundServer();
    ~KTPSoundServer() override;

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override;
    bool requiresAuth() override;
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    void start(const VSmartPtr<KTPChannelParams>& params) override;
    void stop() override;

    void setClock(Clock clock);

    // For tests.
    int32_t state();
    int64_t formatIndex();
    int64_t ackHistoryCount();
    int64_t silentSamplesDropped();
    int64_t flowSamplesDropped();
    int64_t samplesSent();
    bool hasAudioIn();

private:
    struct AckEntry {
        double time;
        int64_t sentAt;
    };

    VResult sendSoundMessage(MDataCoding* message);
    void sendError(int32_t code, const char* text);
    void sendServerFormats();
    bool setUpAudioIn();
    bool hasEncoderForSubtype(int32_t subtype);
    VResult startWithClientFormats();
    VResult setUpPipeline();
    void threadMain();
    VResult pumpSamples();
    void restart();
    VResult processSample(VMediaSample* sample);
    void handleAck(double time, int64_t buffered);
    void shutdown(bool closeStream, bool keepAudioIn = false);
    void unsubscribeProxy();
    int64_t now();

    int64_t m_channelID = -1;
    VSmartPtr<KTPServerParams> m_serverParams;
    VSmartPtr<VMutableData> m_outputBuffer;
    VSmartPtr<VBinaryEncoder> m_encoder;
    VSmartPtr<KTPSoundMessageSample> m_sampleMessage;
    int32_t m_state = 0;
    VSmartPtr<KTPSplitterAudioIn> m_audioIn;
    VSmartPtr<VAudioEncoder> m_audioEncoder;
    VSmartPtr<VString> m_codecName;
    VSmartPtr<VMutableArray> m_serverFormats;
    VSmartPtr<VMutableArray> m_pipes;
    int64_t m_clientVersion = 0;
    VSmartPtr<VMutableArray> m_clientFormats;
    int64_t m_formatIndex = -1;
    VSmartPtr<VThread> m_sampleThread;
    VSmartPtr<KTPAudioInProxy> m_proxy;
    VSmartPtr<VPCMConverter> m_converter;
    VConditionInline m_condition;
    std::deque<AckEntry> m_ackHistory;
    int64_t m_clientBuffer = 0;
    int64_t m_lastAckTime = 0;
    int64_t m_silenceStart = kNoSilence;
    bool m_silenceSkipping = false;
    bool m_stopped = false;
    bool m_historyFull = false;
    Clock m_clock;
    int64_t m_silentDropped = 0;
    int64_t m_flowDropped = 0;
    int64_t m_samplesSent = 0;
};

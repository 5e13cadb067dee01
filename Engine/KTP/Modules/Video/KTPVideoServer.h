#pragma once

#include "Engine/KTP/Server/KTPServerModule.h"
#include "foundation/threads/VCondition.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class KTDisplayConfig;
class KTDisplayManager;
class KTPChannelParams;
class KTPServerParams;
class KTPTransportDest;
class KTPTransportSrc;
class KTPVideoMessageClientInfo;
class KTPVideoMessageStartVideo;
class KTPVideoServerCursorCache;
class MEncoderQualityControl;
class MEncoderRateControl;
class MDataCoding;
class MH264EncoderParams;
class MKTPEncoderFrameInfo;
class MMouseEventsMonitor;
class MVideoInScreenCapture;
class VBitmap;
class VData;
class VMediaSample;
class VMediaType;
class VMutableArray;
class VRunLoop;
class VThread;
class VVideoEncoder;
class VVideoIn;

// Carries a video input's signals to the module's thread: each only stores
// its code under the proxy's lock and wakes the thread. Cleared when the
// video stops, after which it wakes nobody.
class KTPVideoInProxy : public VObject {
    V_OBJECT(KTPVideoInProxy, VObject)
public:
    KTPVideoInProxy(VMutexInlineRec* moduleLock, VConditionInline* wake);
    ~KTPVideoInProxy() override;

    void frameAvailable(VVideoIn* input);
    void failed(VVideoIn* input, int32_t code);
    void logonError(int32_t code);
    void clear();
    // The failure code and the logon error (which taking clears).
    void take(int32_t* failure, int32_t* logonError);

private:
    void wake();

    VMutexInlineRec m_lock;
    VMutexInlineRec* m_moduleLock;
    VConditionInline* m_wake;
    int32_t m_failure = 0;
    int32_t m_logonError = 0;
};

// The module of the "VIDEO" channel in the agent application: the viewer's
// handshake, the description of the displays, the start of the video with its
// choice of input and encoder (H.264 hardware first, then software, VVS as the
// fallback), the frame loop that sends encoded frames with flow control and
// adapts quality or bitrate to the viewer's acknowledgements, the cursor with
// its cache, display-mode changes and the screen lock request.
//
// handleMessage only queues; one thread of the module, "video server", does
// all message handling and encoding while holding the module lock, which it
// leaves while it waits on the wake condition, while an encoder takes a frame
// and while the hardware search sleeps. Capture, cursor, display and curtain
// callbacks store their event under the lock and wake the thread. The
// failure signal is raised on the session's run loop, with no module lock
// held; the display manager's signal comes under the manager's lock and is
// posted to the module's loop, so the order is module lock, then its parts
// (inputs, encoders, display manager), never the other way. A part whose
// removal of our listeners waits for a call under way (the cursor monitor,
// the display manager, the transport's curtain signal) is let go of with the
// module lock released, since that call may be waiting for the lock. stop
// ends the thread (it releases the lock while it joins) and, once it has let
// go of the lock, restores the display modes that the viewer changed.
class KTPVideoServer : public KTPServerModule {
    V_OBJECT(KTPVideoServer, KTPServerModule)
public:
    KTPVideoServer();
    ~KTPVideoServer() override;

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override;
    bool requiresAuth() override { return true; }
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    void start(const VSmartPtr<KTPChannelParams>& params) override;
    void stop() override;

    // The frame size within the largest width and height (an even height).
    static void resolutionLimit(int64_t width, int64_t height, int64_t maxWidth, int64_t maxHeight, int64_t* outWidth,
        int64_t* outHeight);
    // The frame size within the largest macroblock count.
    static void macroblockLimit(int64_t width, int64_t height, int64_t maxMacroblocks, int64_t* outWidth,
        int64_t* outHeight);

    // The clock of the rate adaptation (monotonic microseconds) and the waits
    // of the video-input retry rule; null restores the real ones.
    static void setClockForTesting(std::function<uint64_t()> clock);
    static void setRetryWaitForTesting(std::function<void(double seconds)> wait);

    // One message handled at once on the calling thread, as the module's
    // thread would (for the fuzz target).
    VResult dispatchForTesting(const uint8_t* bytes, uint64_t length);

    // State the tests look at (under the lock).
    double qualityForTesting();
    int64_t framesInFlightForTesting();
    int32_t videoStateForTesting();

    // Listeners of the display manager, the curtain status, the input's state
    // and the cursor monitor.
    void displayConfigChanged(VSmartPtr<KTDisplayManager> manager);
    void handleDisplayConfigChanged(VSmartPtr<KTPVideoServer> protectedThis);
    void curtainStatus(bool locked, bool available, int32_t code);
    void videoInChangedState(VVideoIn* input);
    void cursorPosition(double x, double y);
    void cursorImage(VSmartPtr<VBitmap> bitmap, int64_t hotspotX, int64_t hotspotY, double scale);
    void cursorVisibility(bool visible);

private:
    struct FrameInFlight {
        double sampleTime = 0;
        double sendTime = 0;
        int64_t length = 0;
    };

    void threadMain();
    void processQueue();
    VResult dispatch(VData* message);
    VResult sendMessage(MDataCoding* message);
    void reportFailure(int32_t code, const char* text);
    void raiseFailure(VSmartPtr<KTPVideoServer> protectedThis, int32_t code, VSmartPtr<VString> text);

    void sendServerInfo();
    VResult applyClientInfo();
    void sendDisplayInfo();
    void applyPendingDisplayConfig();

    // Video start (the module lock held).
    VResult startVideoFromPending();
    VResult startVideoOnce();
    VResult chooseSmooth(int32_t sourceSubtype);
    VResult setUpSmoothEncoder(int64_t codec, int32_t sourceSubtype, int64_t maxWidth, int64_t maxHeight,
        int64_t maxMacroblocks);
    VSmartPtr<VVideoEncoder> searchEncoder(bool hardware, int32_t sourceSubtype, int64_t viewerWidth,
        int64_t viewerHeight, int64_t viewerMacroblocks, int64_t* frameWidth, int64_t* frameHeight);
    VResult chooseVVS();
    VSmartPtr<VVideoIn> chooseInput(int32_t subtype);
    bool retryInput();
    void stopVideo();
    void releaseEncoder();
    void setMonitor(const VSmartPtr<VObject>& monitor);
    // Stops the monitors that setMonitor replaced and removes this module's
    // listeners from them, with the lock let go for the calls.
    void detachRetiredMonitors(VMutexLocker& locker);

    // Frame loop.
    VResult frameLoop();
    void flowControlCheck();
    void adapt();
    VResult sendEncoderOutput(VVideoEncoder* encoder, int64_t latency, int64_t encodeTime);
    VResult sendFrame(VMediaSample* packet, int64_t latency, int64_t encodeTime, bool wantsAck);
    void acknowledge();

    // Cursor.
    void sendPendingCursor();
    void sendCursorImage(VBitmap* bitmap, int32_t hotspotX, int32_t hotspotY, double scale);
    void sendInitialCursor();

    uint64_t now();
    // Waits on the wake condition; the lock must be held once.
    void waitForWake(double seconds);

    VConditionInline m_wake;
    VSmartPtr<KTPServerParams> m_serverParams;
    VSmartPtr<KTPTransportSrc> m_src;
    VSmartPtr<KTPTransportDest> m_dest;
    VSmartPtr<VRunLoop> m_runLoop;
    bool m_started = false;
    bool m_stopping = false;
    bool m_failureReported = false;
    std::deque<VSmartPtr<VData>> m_queue;
    VSmartPtr<VThread> m_thread;
    VSmartPtr<KTPVideoMessageClientInfo> m_clientInfo;
    VSmartPtr<KTPVideoMessageStartVideo> m_pendingStart;
    std::vector<int64_t> m_hostCodecs;
    bool m_hasH264 = true;
    bool m_hasHEVC = false;
    bool m_hardwareH264Allowed = true;
    bool m_hardwareHEVCAllowed = true;
    bool m_openCLAllowed = true;
    bool m_noTracking = false;
    int32_t m_videoState = 0;
    VSmartPtr<KTDisplayManager> m_displayManager;
    VSmartPtr<KTDisplayConfig> m_displayConfig;
    VSmartPtr<KTDisplayConfig> m_pendingDisplayConfig;
    int64_t m_currentDisplayMode = -1;
    VSmartPtr<VData> m_reconnectToken;
    bool m_videoInState = false;
    bool m_videoInChanged = false;
    bool m_curtainConnected = false;

    // Video start.
    VSmartPtr<VVideoIn> m_videoIn;
    VSmartPtr<KTPVideoInProxy> m_proxy;
    VSmartPtr<VVideoEncoder> m_encoder;
    MEncoderRateControl* m_rateControl = nullptr;
    MEncoderQualityControl* m_qualityControl = nullptr;
    MH264EncoderParams* m_h264Params = nullptr;
    MKTPEncoderFrameInfo* m_frameInfo = nullptr;
    int32_t m_inputIndex = 0;
    int32_t m_inputFailures = 0;
    int32_t m_vvsInputSubtype = 201;
    bool m_encoderIsHardware = false;

    // Frame loop.
    bool m_ready = false;
    std::deque<FrameInFlight> m_framesInFlight;
    int64_t m_bytesInFlight = 0;
    int64_t m_maxInFlight = 3;
    int64_t m_congestion = 0;
    uint64_t m_lastAdaptation = 0;
    int64_t m_adaptationInterval = 500000;
    double m_baseRoundTrip = 0;
    double m_queuingDelay = 0;
    VSmartPtr<VMediaSample> m_lastFrame;
    int32_t m_repeatCount = 0;
    int32_t m_maxRepeatCount = 3;
    VSmartPtr<VMediaType> m_lastMediaType;
    int64_t m_lastLatency = 0;
    int64_t m_lastEncodeTime = 0;
    double m_quality = 0.5;
    double m_minQuality = 0.5;
    int64_t m_bitrate = 0;
    int64_t m_minBitrate = 0;
    int64_t m_maxBitrate = 0;

    // Cursor.
    VSmartPtr<VObject> m_monitorObject;
    // Monitors replaced under the lock, detached after it (see setMonitor).
    std::vector<VSmartPtr<VObject>> m_retiredMonitors;
    MMouseEventsMonitor* m_monitor = nullptr;
    VSmartPtr<KTPVideoServerCursorCache> m_cursorCache;
    double m_lastX = 0;
    double m_lastY = 0;
    bool m_pendingPosition = false;
    double m_pendingX = 0;
    double m_pendingY = 0;
    VSmartPtr<VBitmap> m_pendingImage;
    int32_t m_pendingHotspotX = 0;
    int32_t m_pendingHotspotY = 0;
    double m_pendingScale = 1.0;
    bool m_pendingVisibility = false;
    bool m_pendingVisible = true;
};

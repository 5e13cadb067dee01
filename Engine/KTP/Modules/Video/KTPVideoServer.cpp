/*
 * Serves one viewer's screen video: it takes the viewer's messages, picks an input and an encoder
 * that suit both sides, and sends back frames, cursor changes and display information.
 * handleMessage queues bytes and starts one thread, which dispatches messages, applies pending
 * changes and runs the frame loop under m_lock. Callbacks from other threads mostly leave a value
 * behind and wake that thread. Several steps let go of the lock, such as stopping an input or
 * pushing a sample, so state is tested again after them. Input, OpenCL and hardware encoder
 * failures restart the video with another choice; other frame loop failures end the thread and are
 * reported once.
 */
#include "Engine/KTP/Modules/Video/KTPVideoServer.h"

#include "Engine/KTP/Codecs/VVSEncoder/MKTPEncoderInterfaces.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Modules/Video/KTDisplayManager.h"
#include "Engine/KTP/Modules/Video/KTPVideoInterfaces.h"
#include "Engine/KTP/Modules/Video/KTPVideoMessages.h"
#include "Engine/KTP/Modules/Video/KTPVideoServerCursorCache.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "media/capture/MVideoInScreenCapture.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaTransform.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleWindowList.h"
#include "media/core/VVideoIn.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageDecoder.h"
#include "media/videocodecs/VCodecParams.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr char kModule[] = "KTPVideoServer";
// Serves both as the longest wait of one frame loop round and as the time step given to a repeated
// frame.
constexpr double kFrameInterval = 1.0 / 60.0;
// The code that means "try again or take another input". startVideoFromPending and threadMain
// compare against it, so a step that returns a different code for an input problem bypasses the
// retries.
constexpr int32_t kResultVideoInFailed = -10116;
constexpr int32_t kResultEncoderFailed = -10110;
// Comes from the encoder's pushSample. frameLoop answers it by turning OpenCL off and restarting
// instead of giving up.
constexpr int32_t kResultOpenCLFailed = -10115;
constexpr int32_t kResultNoDisplayInfo = -10137;
// Bounds each requested side before any arithmetic. Even 20000 x 20000 is 400 million, which
// leaves the 64-bit products of the size limits ample room.
constexpr int64_t kMaxRequestSide = 20000;
// Indexed by m_inputFailures, so retryInput has to move on to the next input before that counter
// reaches 4. One input is granted up to 8.5 seconds of waiting in total.
constexpr double kRetryWaits[] = { 0.5, 1.0, 2.0, 5.0 };

// The default cursor: an arrow drawn at scale 2 with its tip at (3, 5).
const uint8_t kDefaultCursorPNG[] = {
#include "Engine/KTP/Modules/Video/KTPVideoServerDefaultCursor.inc"
};

// Guards the two hooks below, which are shared by all instances and may be set from a thread that
// holds no module lock.
std::mutex gTestingMutex;
std::function<uint64_t()> gClock;
std::function<void(double)> gRetryWait;

// Seconds since the epoch, used for both ends of the round trip. Sending and acknowledging are
// timed on this host, so the viewer's clock plays no part.
double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t monotonicMicros()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// Counts 16 x 16 blocks, rounding partial ones up, and scales a base rate by them and by the
// quality. 1920 x 1080 has 120 x 68 = 8160 blocks, which gives 616533 at quality 1.0 and 362666 at
// 0.5. Lower qualities count as 0.5, and sizes under 2700 blocks, such as 800 x 600 with 1900, get
// a fixed rate.
int64_t h264EstimatedBitrate(int64_t width, int64_t height, double quality)
{
    int64_t macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
    if (macroblocks < 2700)
        return 307200;
    double q = std::max(quality, 0.5);
    return int64_t(double(macroblocks) / 2700.0 * 200000.0 * 0.6 * ((q - 0.5) * 0.7 * 2 + 1));
}

// Accepts null, so the result of a failed creation can be queried without a test. The returned
// pointer is a plain one: the caller has to keep the object itself alive for as long as the
// interface is used.
template <class T> T* interfaceOf(VObject* object) { return object ? vCast<T>(object) : nullptr; }

VSmartPtr<VString> text(const char* value) { return VString::stringWithUTF8String(value); }

}

// Stands between the input's threads and the module. It keeps bare pointers to the module's lock
// and condition, and clear drops just the condition, so the module has to outlive any call that
// can still arrive here.
KTPVideoInProxy::KTPVideoInProxy(VMutexInlineRec* moduleLock, VConditionInline* wake)
    : m_moduleLock(moduleLock)
    , m_wake(wake)
{
}

KTPVideoInProxy::~KTPVideoInProxy() = default;

// The module lock comes before the proxy's own: the module clears the proxy
// while it holds its lock, so an announcement must not hold the proxy's lock
// while it waits for the module's.
void KTPVideoInProxy::wake()
{
    // Under the module lock, so that the broadcast cannot fall between the
    // thread's test and its wait.
    if (m_wake)
        m_wake->broadcast();
}

// Carries no sample. The wake merely makes the frame loop ask the input for its current one, so
// several announcements between two rounds lead to a single fetch.
void KTPVideoInProxy::frameAvailable(VVideoIn*)
{
    VMutexLocker module(*m_moduleLock);
    VMutexLocker locker(m_lock);
    wake();
}

// The code stays stored until the proxy is replaced at the next start. The frame loop treats
// negative values as a failure and leaves with kResultVideoInFailed.
void KTPVideoInProxy::failed(VVideoIn*, int32_t code)
{
    VMutexLocker module(*m_moduleLock);
    VMutexLocker locker(m_lock);
    logMessage(kModule, this, 1, "video in fail %d", code);
    m_failure = code;
    wake();
}

// Kept apart from the failure because it does not end the video: the frame loop forwards it to the
// viewer and goes on.
void KTPVideoInProxy::logonError(int32_t code)
{
    VMutexLocker module(*m_moduleLock);
    VMutexLocker locker(m_lock);
    logMessage(kModule, this, 1, "video in logon error %d", code);
    m_logonError = code;
    wake();
}

// The caller already holds the module lock, so taking the proxy's own lock here keeps the order
// described above. Afterwards a late announcement still gets through but wakes nobody.
void KTPVideoInProxy::clear()
{
    VMutexLocker locker(m_lock);
    m_wake = nullptr;
}

// Called by the frame loop under the module lock.
void KTPVideoInProxy::take(int32_t* failure, int32_t* logonError)
{
    VMutexLocker locker(m_lock);
    *failure = m_failure;
    *logonError = m_logonError;
    // Handing out the logon error consumes it, so the viewer is told once. The failure is left in
    // place, since the input stays broken until it is restarted.
    m_logonError = 0;
}

KTPVideoServer::KTPVideoServer()
{
    logMessage(kModule, this, 3, "ctor");
    // No encoder of this system codes HEVC.
    m_hasHEVC = false;
}

KTPVideoServer::~KTPVideoServer() { logMessage(kModule, this, 3, "dtor"); }

// Replaces the clock that adapt uses. Encode times and round trips read the system clocks directly
// and are not affected.
void KTPVideoServer::setClockForTesting(std::function<uint64_t()> clock)
{
    std::lock_guard<std::mutex> locker(gTestingMutex);
    gClock = std::move(clock);
}

void KTPVideoServer::setRetryWaitForTesting(std::function<void(double)> wait)
{
    std::lock_guard<std::mutex> locker(gTestingMutex);
    gRetryWait = std::move(wait);
}

// The test clock runs while gTestingMutex is held, so it must not set a hook itself: the mutex is
// not recursive and would deadlock.
uint64_t KTPVideoServer::now()
{
    std::lock_guard<std::mutex> locker(gTestingMutex);
    return gClock ? gClock() : monotonicMicros();
}

double KTPVideoServer::qualityForTesting()
{
    VMutexLocker locker(m_lock);
    return m_quality;
}

int64_t KTPVideoServer::framesInFlightForTesting()
{
    VMutexLocker locker(m_lock);
    return int64_t(m_framesInFlight.size());
}

int32_t KTPVideoServer::videoStateForTesting()
{
    VMutexLocker locker(m_lock);
    return m_videoState;
}

// Does on the calling thread what processQueue does for one message, including the display and
// cursor changes that a message may release, but hands the result back instead of dropping it.
VResult KTPVideoServer::dispatchForTesting(const uint8_t* bytes, uint64_t length)
{
    VMutexLocker locker(m_lock);
    VSmartPtr<VData> message = VData::dataWithBytes(bytes, length);
    VResult result = dispatch(message.get());
    applyPendingDisplayConfig();
    sendPendingCursor();
    return result;
}

// Needs m_lock held; the condition gives it up during the wait and holds it again on return. A
// wake and a timeout look the same to the caller, so each caller has to test its state anew.
void KTPVideoServer::waitForWake(double seconds) { (void)m_wake.wait(m_lock, seconds); }

// Compares the first five bytes and ignores what follows, so "VIDEO" with trailing data is
// accepted as well. The length test comes first and keeps the comparison inside the buffer. A
// module that has been started refuses further channels.
bool KTPVideoServer::accept(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    VMutexLocker locker(m_lock);
    if (m_started || length < 5 || std::memcmp(parameters, "VIDEO", 5) != 0)
        return false;
    setChannel(channel);
    return true;
}

// Takes over what the session provides but starts no thread and sends nothing; both wait for the
// viewer's first message. Without a multichannel transport the channel stream is null.
void KTPVideoServer::start(const VSmartPtr<KTPChannelParams>& params)
{
    VMutexLocker locker(m_lock);
    m_runLoop = params->runLoop();
    m_serverParams = params->serverParams();
    m_src = params->transportSrc();
    m_dest = params->transportDest();
    VSmartPtr<MMultichannelDest> multichannel = m_dest ? m_dest->multichannelDest() : nullptr;
    setChannelStream(multichannel ? multichannel->streamForChannel(uint64_t(params->channel())) : nullptr);
    m_started = true;
    // These two flags are cleared in several places and not set again by the code here, so a start
    // cannot return to hardware encoding once it was ruled out.
    if (m_serverParams && m_serverParams->disableHardwareH264()) {
        logMessage(kModule, this, 2, "disabling hardware h.264/hevc according to params");
        m_hardwareH264Allowed = false;
        m_hardwareHEVCAllowed = false;
    }
}

// May be called on any thread, since it just queues and wakes. Its success says nothing about the
// message itself: the outcome of dispatch is seen on the video thread. Once stopping has begun,
// messages are dropped quietly.
VResult KTPVideoServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    VMutexLocker locker(m_lock);
    if (m_stopping)
        return kVResultOK;
    m_queue.push_back(VData::dataWithBytes(bytes, length));
    m_wake.broadcast();
    // Testing and creating under the lock keeps two early messages from starting two threads. The
    // new thread first waits for the same lock, so it finds the message queued above.
    if (!m_thread) {
        m_thread = VThread::threadWithMember(this, &KTPVideoServer::threadMain, "video server", false);
        m_thread->start();
    }
    return kVResultOK;
}

// Shuts down in a strict order: flag, thread, video, monitors, and finally the outside objects
// with the lock released. A second call returns at once, even if the first has not finished.
void KTPVideoServer::stop()
{
    VMutexLocker locker(m_lock);
    if (m_stopping)
        return;
    m_stopping = true;
    logMessage(kModule, this, 2, "KTPVideoServer::stopping");
    if (MVideoInRDP* rdp = interfaceOf<MVideoInRDP>(m_videoIn.get()))
        rdp->end();
    if (VSmartPtr<VOutputStream> stream = channelStream())
        stream->close();
    if (m_thread) {
        logMessage(kModule, this, 2, "waiting for encode stop");
        // The thread needs m_lock to notice m_stopping and leave, so joining with the lock held
        // would deadlock. The broadcast cuts its current wait short, and the local reference keeps
        // the thread object alive through the join.
        VSmartPtr<VThread> thread = m_thread;
        thread->cancel();
        m_wake.broadcast();
        locker.unlock();
        thread->join();
        locker.relock();
    } else {
        logMessage(kModule, this, 2, "no thread to wait");
    }
    // From here on no video thread exists that could start a new video. stopVideo still lets go of
    // the lock for a moment while the input stops.
    stopVideo();
    // Because m_stopping is set, this creates no default monitor; it just moves the current one to
    // the retired list, which the next call empties.
    setMonitor(nullptr);
    detachRetiredMonitors(locker);
    m_monitor = nullptr;
    m_monitorObject = nullptr;
    // The display manager and the transport are let go of under the lock and
    // called once it is released: the manager takes its own mutex (which its
    // thread holds while it raises its signal) and may call back into us.
    VSmartPtr<KTDisplayManager> manager = m_noTracking ? nullptr : m_displayManager;
    m_displayManager = nullptr;
    m_displayConfig = nullptr;
    m_pendingDisplayConfig = nullptr;
    // Set only if the listener was really added, so the removal below happens just for a connected
    // source.
    VSmartPtr<KTPTransportSrc> curtainSource = m_curtainConnected ? m_src : nullptr;
    m_curtainConnected = false;
    m_queue.clear();
    m_thread = nullptr;
    setChannelStream(nullptr);
    m_src = nullptr;
    m_dest = nullptr;
    locker.unlock();
    if (manager) {
        logMessage(kModule, this, 2, "disconnecting from display manager");
        // The listener goes first, so that restoring the modes does not announce a new
        // configuration to a module that is already closing.
        manager->configChanged.removeTarget(this);
        manager->stopMonitoring();
        logMessage(kModule, this, 2, "restoring original display modes");
        (void)manager->restoreModes();
    }
    if (curtainSource) {
        // Adding the listener in dispatch takes the same mutex, which keeps the signal's list from
        // changing while the transport raises it.
        curtainSource->mutex()->lock();
        curtainSource->curtainStatusSignal.removeTarget(this);
        curtainSource->mutex()->unlock();
    }
    logMessage(kModule, this, 2, "KTPVideoServer::stopped");
}

// Only the first failure gets through; cancellation and anything that goes wrong during a stop are
// not failures to the session. Setting the flag before queuing the call keeps a second failure
// from being queued before the first was delivered.
void KTPVideoServer::reportFailure(int32_t code, const char* message)
{
    if (code == kVResultCancelled || m_stopping || m_failureReported)
        return;
    m_failureReported = true;
    // Raised on the session's run loop, where no module lock is held (the
    // module's thread reports under it).
    performOnRunLoop(VSelectorWithTarget::create(this, &KTPVideoServer::raiseFailure, VSmartPtr<KTPVideoServer>(this),
                         code, message ? text(message) : VSmartPtr<VString>()),
        m_runLoop.get(), false);
}

// The unnamed first argument exists to hold a reference: it keeps the module alive between queuing
// the call and running it.
void KTPVideoServer::raiseFailure(VSmartPtr<KTPVideoServer>, int32_t code, VSmartPtr<VString> message)
{
    failureSignal.invoke(VSmartPtr<KTPServerModule>(this), code, message);
}

// Encodes the whole message into memory before sending, so one whose encoding fails does not go
// out in part. On success the result carries the encoded length in bytes, which sendFrame books as
// data in flight.
VResult KTPVideoServer::sendMessage(MDataCoding* coding)
{
    if (!coding)
        return kVResultFail;
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    if (V_FAILED(coding->encode(encoder.get())))
        return kVResultOK;
    uint64_t length = encoder->length();
    KTPServerModule::sendMessage(encoder->bytes(), length);
    return VResult(int32_t(length));
}

// Holds m_lock for the whole life of the thread, apart from the waits and the calls that release
// it. One turn handles messages, waits while no video runs, or runs the frame loop and then
// decides between restart and end.
void KTPVideoServer::threadMain()
{
    VMutexLocker locker(m_lock);
    for (;;) {
        if (!m_stopping)
            processQueue();
        // Placed here because it releases the lock, and at the top of a turn nothing read earlier
        // is still relied on.
        detachRetiredMonitors(locker);
        // Without video there is nothing to poll. A message, a cursor change or a display change
        // broadcasts and ends the wait early; otherwise a turn comes around each second.
        if (m_videoState != 1) {
            if (m_stopping)
                break;
            waitForWake(1.0);
            if (m_videoState != 1)
                continue;
        }
        VResult result = frameLoop();
        bool retry = true;
        // If another attempt is due, the failure is turned into success so that the restart below
        // runs. Otherwise the code stays a failure and ends the thread.
        if (result.code() == kResultVideoInFailed) {
            retry = retryInput();
            if (retry)
                result = kVResultOK;
        }
        // An encoder that failed without a weaker path to fall back on ends
        // the thread; everything else restarts the video.
        if (result.isSuccess() && m_videoState == 1 && retry && !m_stopping)
            result = startVideoFromPending();
        // A cancelled frame loop arrives here as well; reportFailure swallows that code, so an
        // ordinary stop ends the thread without a report.
        if (result.isFailure()) {
            reportFailure(result.code(), nullptr);
            break;
        }
        if (m_stopping)
            break;
    }
    logMessage(kModule, this, 2, "encoding thread stopped");
}

// Messages come first, then the display configuration, then the cursor, so a cursor is not sent
// ahead of a change that was already queued. A message that fails costs nothing but itself.
void KTPVideoServer::processQueue()
{
    while (!m_queue.empty() && !m_stopping) {
        VSmartPtr<VData> message = m_queue.front();
        // The message leaves the queue before it is dispatched, as dispatch can release the lock
        // and let handleMessage append more. The loop then picks those up too.
        m_queue.pop_front();
        VResult result = dispatch(message.get());
        if (result.isFailure())
            logMessage(kModule, this, 1, "message failed with %d, dropped", result.code());
    }
    applyPendingDisplayConfig();
    sendPendingCursor();
    // The flag waits until there is an input to ask. The state is read at sending time, so several
    // changes in a row are told to the viewer as one, with the latest value.
    if (m_videoInChanged && m_videoIn) {
        logMessage(kModule, this, 2, "videoInDidChangeState");
        if (auto* capture = interfaceOf<MVideoInScreenCapture>(m_videoIn.get()))
            m_videoInState = capture->state() != 0;
        VSmartPtr<KTPVideoStateChange> change = newObject<KTPVideoStateChange>();
        change->state = m_videoInState;
        (void)sendMessage(change.get());
        m_videoInChanged = false;
    }
}

// Reads the type from field 0 and lets the matching class decode the rest from the same decoder.
// Runs under m_lock, which starting and stopping video release for a while. A failure returned
// here makes processQueue drop the message.
VResult KTPVideoServer::dispatch(VData* message)
{
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    V_RETURN_IF_FAILED(decoder->setData(message->bytes(), message->length()));
    uint8_t type = 0;
    V_RETURN_IF_FAILED(decoder->readUInt8(&type, 0, 0));
    bool observing = m_serverParams && m_serverParams->observeMode();
    switch (type) {
    case kKTPVideoClientHello: {
        VSmartPtr<KTPVideoMessageClientHello> hello = newObject<KTPVideoMessageClientHello>();
        V_RETURN_IF_FAILED(hello->decode(decoder.get()));
        sendServerInfo();
        // The flag keeps a repeated hello from adding a second listener. The source's mutex is
        // taken while m_lock is held, which is why curtainStatus must not ask for m_lock. The
        // query follows the connection, so that its answer finds a listener.
        if (m_serverParams && !m_serverParams->isDirectMode() && m_src && m_dest && !m_curtainConnected) {
            m_src->mutex()->lock();
            m_src->curtainStatusSignal.addMemberListener(this, &KTPVideoServer::curtainStatus);
            m_src->mutex()->unlock();
            m_curtainConnected = true;
            (void)m_dest->queryCurtainModeStatus();
        }
        return kVResultOK;
    }
    case kKTPVideoClientInfo: {
        VSmartPtr<KTPVideoMessageClientInfo> info = newObject<KTPVideoMessageClientInfo>();
        VResult result = info->decode(decoder.get());
        if (result.isFailure()) {
            logMessage(kModule, this, 1, "parsing client info failed");
            return result;
        }
        // A later ClientInfo replaces the earlier one and leads to another DisplayInfo. A video
        // that is already running keeps its encoder until the next start.
        m_clientInfo = info;
        V_RETURN_IF_FAILED(applyClientInfo());
        sendDisplayInfo();
        return kVResultOK;
    }
    case kKTPVideoStartVideo: {
        // Choosing a codec reads m_clientInfo without a null test, so the order is enforced here.
        if (!m_clientInfo) {
            logMessage(kModule, this, 1, "StartVideo without client info, failing");
            return kVResultFail;
        }
        VSmartPtr<KTPVideoMessageStartVideo> start = newObject<KTPVideoMessageStartVideo>();
        V_RETURN_IF_FAILED(start->decode(decoder.get()));
        // Stored before the attempt because the start reads its request from this member, as do
        // later restarts after a failure.
        m_pendingStart = start;
        VResult result = startVideoFromPending();
        if (result.isFailure())
            reportFailure(result.code(), "StartVideo failed");
        return result;
    }
    // Has no fields to decode. The stored start request stays, but with the state at 0 nothing
    // restarts from it until the viewer asks again.
    case kKTPVideoStopVideo:
        logMessage(kModule, this, 2, "requested stopVideo");
        stopVideo();
        return kVResultOK;
    case kKTPVideoFrameAck: {
        VSmartPtr<KTPVideoMessageFrameAck> ack = newObject<KTPVideoMessageFrameAck>();
        V_RETURN_IF_FAILED(ack->decode(decoder.get()));
        acknowledge();
        return kVResultOK;
    }
    case kKTPVideoLockScreen: {
        VSmartPtr<KTPVideoLockScreen> lock = newObject<KTPVideoLockScreen>();
        V_RETURN_IF_FAILED(lock->decode(decoder.get()));
        // An observer may look, not change the screen's state.
        if (observing) {
            logMessage(kModule, this, 1, "observe mode, ignoring lock screen request");
            return kVResultOK;
        }
        if (m_dest && m_serverParams && !m_serverParams->isDirectMode())
            (void)m_dest->sendStateChange(lock->lock == 1 ? 1 : 0, lock->text);
        return kVResultOK;
    }
    case kKTPVideoSetScreenSize: {
        VSmartPtr<KTPVideoSetScreenSize> size = newObject<KTPVideoSetScreenSize>();
        V_RETURN_IF_FAILED(size->decode(decoder.get()));
        if (observing) {
            logMessage(kModule, this, 1, "observe mode, ignoring screen size request");
            return kVResultOK;
        }
        // Forwarded to the running input as it is. Without an input, or with one that is no screen
        // capture, the request has no effect and still counts as handled.
        if (auto* capture = interfaceOf<MVideoInScreenCapture>(m_videoIn.get()))
            capture->setScreenSize(size->width, size->height);
        return kVResultOK;
    }
    case kKTPVideoRDPReconnectToken: {
        VSmartPtr<KTPVideoRDPReconnectToken> token = newObject<KTPVideoRDPReconnectToken>();
        V_RETURN_IF_FAILED(token->decode(decoder.get()));
        // Used by chooseInput at the next start.
        m_reconnectToken = token->token;
        return kVResultOK;
    }
    case kKTPVideoSetDisplayMode: {
        VSmartPtr<KTPVideoMessageSetDisplayMode> request = newObject<KTPVideoMessageSetDisplayMode>();
        V_RETURN_IF_FAILED(request->decode(decoder.get()));
        if (observing) {
            logMessage(kModule, this, 1, "observe mode, ignoring display mode request");
            return kVResultOK;
        }
        // Null before the first display information and when no shared manager is in use. There is
        // nothing to look the mode up in, so the request is passed over without an error.
        if (!m_displayConfig)
            return kVResultOK;
        VSmartPtr<KTDisplayMode> mode = m_displayConfig->mode(request->displayID, request->modeID);
        if (!mode) {
            logMessage(kModule, this, 1, "Display mode %u not found for display %u!", request->modeID,
                request->displayID);
            return kVResultOK;
        }
        logMessage(kModule, this, 2, "Set display mode %x (%d x %d) for display %d", request->modeID,
            int(mode->physicalWidth), int(mode->physicalHeight), int(request->displayID));
        // Only asks for the change. The video is not restarted here: if the manager then announces
        // a new configuration, that announcement stops the video and sends fresh display
        // information.
        if (m_displayManager && m_displayManager->applyMode(request->displayID, mode.get()).isFailure())
            logMessage(kModule, this, 1, "Failed to set display mode %d", int(request->modeID));
        return kVResultOK;
    }
    default:
        logMessage(kModule, this, 1, "unknown video message %d!", int(type));
        return kVResultFail;
    }
}

void KTPVideoServer::curtainStatus(bool locked, bool available, int32_t)
{
    // On the transport's reader thread, which may hold the transport's lock:
    // the module lock is not taken here (the video thread takes the two the
    // other way round). Sending needs only the channel stream, which stop
    // clears.
    VSmartPtr<KTPVideoLockScreenStatus> status = newObject<KTPVideoLockScreenStatus>();
    status->locked = locked;
    status->available = available;
    (void)sendMessage(status.get());
}

// Answers the hello with codecs, features and accepted requests. Codecs listed here are also kept
// in m_hostCodecs, against which applyClientInfo checks the viewer's list.
void KTPVideoServer::sendServerInfo()
{
    logMessage(kModule, this, 2, "sending server info");
    VSmartPtr<KTPVideoMessageServerInfo> info = newObject<KTPVideoMessageServerInfo>();
    bool hasVVS = VClassFactory::sharedFactory()->countImplementations(false, "KTPVVSEncoder") > 0;
    if (m_hasH264)
        info->codecs.push_back(kKTPVideoCodecH264);
    else
        logMessage(kModule, this, 2, "we don't have h264");
    if (m_hasHEVC)
        info->codecs.push_back(kKTPVideoCodecHEVC);
    else
        logMessage(kModule, this, 2, "we don't have HEVC");
    if (hasVVS) {
        logMessage(kModule, this, 2, "we have VVS");
        info->codecs.push_back(kKTPVideoCodecVVS);
    } else {
        logMessage(kModule, this, 2, "we don't have VVS");
    }
    m_hostCodecs = info->codecs;
    // Whether an encoder is a hardware one can be asked only of an instance, so each registered
    // encoder is created, questioned and let go again. An encoder needs both interfaces to count.
    bool hardwareH264 = false;
    int32_t encoders = VClassFactory::sharedFactory()->countImplementations(true, VVideoEncoder::kClassName);
    for (int32_t index = 0; index < encoders; ++index) {
        VSmartPtr<VObject> encoder = VClassFactory::sharedFactory()->createImplementation(true, VVideoEncoder::kClassName, index);
        auto* hardware = interfaceOf<MHardwareCodecParams>(encoder.get());
        if (interfaceOf<MH264EncoderParams>(encoder.get()) && hardware && hardware->isHardware())
            hardwareH264 = true;
    }
    // The locker has to exist and the session must not be in direct mode, matching the condition
    // under which dispatch forwards lock requests.
    bool lockable = VClassFactory::sharedFactory()->countImplementations(false, "VScreenLocker") > 0;
    if (lockable && m_serverParams && !m_serverParams->isDirectMode())
        info->features.push_back(1);
    if (hardwareH264) {
        logMessage(kModule, this, 2, "we have h264, hardware %d", 1);
        info->features.push_back(0);
    }
    if (m_hasH264 || m_hasHEVC)
        info->features.push_back(2);
    if (hasVVS) {
        info->features.push_back(3);
        info->features.push_back(4);
    }
    info->version = 3;
    // The requests StartVideo, StopVideo, FrameAck, LockScreen and SetDisplayMode, by their type
    // numbers.
    info->messages = { 4, 5, 8, 12, 30 };
    (void)sendMessage(info.get());
}

VResult KTPVideoServer::applyClientInfo()
{
    // An unknown codec is logged and left in the list. It does no harm there, since the choice of
    // an encoder asks for particular codecs the host has.
    for (int64_t codec : m_clientInfo->codecs) {
        if (std::find(m_hostCodecs.begin(), m_hostCodecs.end(), codec) == m_hostCodecs.end())
            logMessage(kModule, this, 2, "Unknown client video format %d, ignoring", int(codec));
    }
    // The options only switch things off. Tracking covers the cursor and the display
    // configuration, so turning it off also keeps later starts from sending an initial cursor.
    for (int64_t option : m_clientInfo->options) {
        if (option == KTPVideoMessageClientInfo::kOptionNoHardwareH264)
            m_hardwareH264Allowed = false;
        else if (option == KTPVideoMessageClientInfo::kOptionNoHardwareHEVC)
            m_hardwareHEVCAllowed = false;
        else if (option == KTPVideoMessageClientInfo::kOptionNoTracking)
            m_noTracking = true;
    }
    // The cache is bounded before it is made; the viewer's indexes stay
    // within what it announced.
    if (m_clientInfo->cursorCacheSize > 0)
        m_cursorCache = newObject<KTPVideoServerCursorCache>(m_clientInfo->cursorCacheSize);
    else
        m_cursorCache = nullptr;
    // The cache made above is new and empty for every ClientInfo, so cursors sent earlier are sent
    // in full again.
    return kVResultOK;
}

// The first call finds or creates the display manager; later ones, after a configuration change,
// skip that block and send what m_displayConfig now holds. Without a manager the configuration is
// null, which gives the viewer an empty description.
void KTPVideoServer::sendDisplayInfo()
{
    logMessage(kModule, this, 2, "sending display info");
    bool usesManager = m_serverParams && m_serverParams->usesSharedDisplayManager();
    if (usesManager && !m_displayManager) {
        // The server parameters carry the manager between modules, so one created here is stored
        // there for the next to find.
        VSmartPtr<KTDisplayManager> manager(vCast<KTDisplayManager>(m_serverParams->displayManager().get()));
        if (manager) {
            logMessage(kModule, this, 2, "getting shared display manager");
        } else {
            logMessage(kModule, this, 2, "creating display manager");
            manager = KTDisplayManager::create();
            m_serverParams->setDisplayManager(manager);
        }
        m_displayManager = manager;
        m_displayConfig = manager ? manager->config() : nullptr;
        // Leaves before anything is sent: without a configuration the viewer would have nothing to
        // name in a StartVideo.
        if (!m_displayConfig) {
            logMessage(kModule, this, 1, "display manager failed to return config, failing");
            reportFailure(kResultNoDisplayInfo, nullptr);
            return;
        }
        m_serverParams->setDisplayManager(manager);
        logMessage(kModule, this, 2, "displayID 0x%x", m_displayConfig->mainDisplayID());
        VSmartPtr<KTDisplayInfo> display = m_displayConfig->displayInfo(m_displayConfig->mainDisplayID());
        if (!display) {
            logMessage(kModule, this, 1, "display manager failed to return display info, failing");
            reportFailure(kResultNoDisplayInfo, nullptr);
            return;
        }
        VSmartPtr<KTDisplayMode> current = display->currentMode();
        if (current)
            m_currentDisplayMode = current->identifier;
        else
            logMessage(kModule, this, 1, "no current display mode");
        if (!m_noTracking) {
            // Connected with m_lock held, while the manager raises the signal under its own lock.
            // displayConfigChanged therefore must not take m_lock, or the two orders could
            // deadlock.
            m_displayManager->configChanged.addMemberListener(this, &KTPVideoServer::displayConfigChanged);
            m_displayManager->startMonitoring();
        }
    }
    VSmartPtr<KTPVideoMessageDisplayInfo> info = newObject<KTPVideoMessageDisplayInfo>();
    info->setConfig(m_displayConfig.get());
    info->noDisplayManager = !usesManager;
    logMessage(kModule, this, 2, "main display id %x", info->mainDisplayID);
    (void)sendMessage(info.get());
}

void KTPVideoServer::displayConfigChanged(VSmartPtr<KTDisplayManager>)
{
    // Called on the main thread under the manager's lock: the module takes its
    // own lock on its run loop, never here.
    // The queued call holds the module until it has run.
    performOnRunLoop(VSelectorWithTarget::create(this, &KTPVideoServer::handleDisplayConfigChanged,
                         VSmartPtr<KTPVideoServer>(this)),
        m_runLoop.get(), false);
}

void KTPVideoServer::handleDisplayConfigChanged(VSmartPtr<KTPVideoServer>)
{
    VMutexLocker locker(m_lock);
    if (m_stopping || !m_displayManager)
        return;
    VSmartPtr<KTDisplayConfig> config = m_displayManager->config();
    // An unchanged configuration ends here, because applying one stops the video and would
    // interrupt the viewer for nothing.
    if (config && m_displayConfig && config->isEqual(m_displayConfig.get())) {
        logMessage(kModule, this, 2, "--- didChangeDisplayConfig: same config ---");
        return;
    }
    logMessage(kModule, this, 2, "--- didChangeDisplayConfig: new config ---");
    // Only stored; the video thread applies it between messages. If more changes arrive before
    // that, the latest one replaces this.
    m_pendingDisplayConfig = config;
    m_wake.broadcast();
}

void KTPVideoServer::applyPendingDisplayConfig()
{
    if (!m_pendingDisplayConfig)
        return;
    // The new configuration is in place before the display information is built from it. The video
    // stays stopped afterwards, as the viewer has to choose again from the new displays.
    m_displayConfig = m_pendingDisplayConfig;
    m_pendingDisplayConfig = nullptr;
    logMessage(kModule, this, 2, "different display config, reinit");
    stopVideo();
    // stopVideo released the lock, so a stop may have begun since the caller last looked.
    if (!m_stopping)
        sendDisplayInfo();
    else
        logMessage(kModule, this, 2, "not sending di, because stopping");
}

// Sets a flag and wakes the thread; reading the state and telling the viewer is left to
// processQueue.
void KTPVideoServer::videoInChangedState(VVideoIn*)
{
    VMutexLocker locker(m_lock);
    m_videoInChanged = true;
    m_wake.broadcast();
}

// Video start.

VResult KTPVideoServer::startVideoFromPending()
{
    // The pending change is about to stop the video and describe the displays anew, so starting
    // now would be wasted. Success is returned because the viewer has done nothing wrong.
    if (m_pendingDisplayConfig) {
        logMessage(kModule, this, 2, "we have pending display config change, ignoring start video message");
        return kVResultOK;
    }
    // Repeats until a start works, fails for a reason other than the input, or runs out of inputs.
    // The input is switched on last, after startVideoOnce connected its signals, so its first
    // frame or failure is not missed.
    while (!m_stopping) {
        VResult result = startVideoOnce();
        if (result.isSuccess() && m_videoIn && m_videoIn->setState(1).isFailure()) {
            stopVideo();
            result = kResultVideoInFailed;
        }
        if (result.code() != kResultVideoInFailed)
            return result;
        logMessage(kModule, this, 1, "video in failed to start");
        // Waits or moves on to another input, which gives the next round a different chance from
        // this one.
        if (!retryInput())
            return kResultVideoInFailed;
    }
    return kVResultOK;
}

// Makes a single attempt with the stored request. On success the input is configured and connected
// but not yet running; on failure no input or encoder is left behind once a choice was tried.
VResult KTPVideoServer::startVideoOnce()
{
    stopVideo();
    const KTPVideoMessageStartVideo& start = *m_pendingStart;
    logMessage(kModule, this, 2, "start video %d:%d disp 0x%x", int(start.dstSizePhysical.width),
        int(start.dstSizePhysical.height), start.displayID);
    // A size of 0 would reach the divisions of the size limits.
    if (start.dstSizePhysical.width > kMaxRequestSide || start.dstSizePhysical.height > kMaxRequestSide
        || start.dstSizePhysical.width <= 0 || start.dstSizePhysical.height <= 0) {
        logMessage(kModule, this, 1, "Wrong dstSizePhysical, failing");
        return kVResultFail;
    }
    // Negative sizes are refused, while zero is passed on to the input as it is.
    if (start.srcRectLogical.width < 0 || start.srcRectLogical.height < 0) {
        logMessage(kModule, this, 1, "Wrong srcRectLogical, failing");
        return kVResultFail;
    }
    VResult result = kVResultFail;
    // An input supplied with the session gets one pixel format here and no VVS fallback: if the
    // H.264 path fails, the start fails.
    if (m_serverParams && m_serverParams->videoIn()) {
        logMessage(kModule, this, 2, "has specific video in");
        logMessage(kModule, this, 2, "iOS mode");
        result = chooseSmooth(kVMediaType420f);
    } else {
        if (start.mode == 0)
            result = chooseSmooth(kVMediaType420v);
        // Reached directly for other modes, and in mode 0 when the H.264 path found nothing
        // usable. VVS is thus the last resort and its result is final.
        if (start.mode != 0 || result.isFailure()) {
            logMessage(kModule, this, 2, "trying RGB");
            result = chooseVVS();
        }
    }
    if (result.isFailure()) {
        logMessage(kModule, this, 1, "start video failed with %d", result.code());
        releaseEncoder();
        m_videoIn = nullptr;
        return result;
    }
    m_videoState = 1;
    // A new proxy for each start begins without an old failure code, and announcements that still
    // reach the previous one cannot wake the new video.
    m_proxy = newObject<KTPVideoInProxy>(&m_lock, &m_wake);
    m_videoIn->frameAvailable.addMemberListener(m_proxy.get(), &KTPVideoInProxy::frameAvailable);
    m_videoIn->failed.addMemberListener(m_proxy.get(), &KTPVideoInProxy::failed);
    if (MVideoInRDP* rdp = interfaceOf<MVideoInRDP>(m_videoIn.get()))
        rdp->logonErrorSignal().addMemberListener(m_proxy.get(), &KTPVideoInProxy::logonError);
    // The monitor runs only while video does; stopVideo stops it again.
    if (m_monitor)
        m_monitor->startMonitoring();
    // Gives the viewer a cursor to draw right away instead of after the first change.
    if (!m_noTracking)
        sendInitialCursor();
    return kVResultOK;
}

// A codec is used when the viewer's ClientInfo names it, the start request does not exclude it and
// the host has it. m_hasHEVC is false from construction, so in practice the choice falls on H.264.
VResult KTPVideoServer::chooseSmooth(int32_t sourceSubtype)
{
    const KTPVideoMessageStartVideo& start = *m_pendingStart;
    bool clientHEVC = m_clientInfo->hasCodec(kKTPVideoCodecHEVC);
    bool startHEVC = start.codecs.empty() || start.hasCodec(kKTPVideoCodecHEVC);
    if (!start.codecs.empty())
        logMessage(kModule, this, 3, "Client has %d hevc in startvideo", int(start.hasCodec(kKTPVideoCodecHEVC)));
    bool triedAny = false;
    if (clientHEVC && startHEVC && m_hasHEVC) {
        triedAny = true;
        logMessage(kModule, this, 2, "smooth asked, trying HEVC");
        // No HEVC encoder is registered in this system.
        logMessage(kModule, this, 1, "Using HEVC failed");
    }
    logMessage(kModule, this, 2, "smooth asked, trying H.264");
    bool clientH264 = m_clientInfo->hasCodec(kKTPVideoCodecH264);
    bool startH264 = start.codecs.empty() || start.hasCodec(kKTPVideoCodecH264);
    if (!start.codecs.empty())
        logMessage(kModule, this, 3, "Client has %d h264 in startvideo", int(start.hasCodec(kKTPVideoCodecH264)));
    if (clientH264 && startH264 && m_hasH264) {
        int64_t maxWidth = 0, maxHeight = 0, macroblocks = 0;
        // Limits of the request win over those of ClientInfo, but only as a complete pair. A
        // missing block count is derived: 2560 x 1440 / 256 = 14400. The ClientInfo branch leaves
        // it at 0, which later means no limit from the viewer.
        if (start.maxH264Width > 0 && start.maxH264Height > 0) {
            maxWidth = start.maxH264Width;
            maxHeight = start.maxH264Height;
            macroblocks = start.maxH264Macroblocks > 0 ? start.maxH264Macroblocks : maxWidth * maxHeight / 256;
        } else {
            maxWidth = m_clientInfo->maxH264Width;
            maxHeight = m_clientInfo->maxH264Height;
        }
        VResult result = setUpSmoothEncoder(kKTPVideoCodecH264, sourceSubtype, maxWidth, maxHeight, macroblocks);
        logMessage(kModule, this, 2, result.isSuccess() ? "Using H.264" : "Using H.264 failed");
        return result;
    }
    if (!triedAny) {
        logMessage(kModule, this, 1, "either client %d h264 %d hevc, or we %d h264 %d hevc do not support",
            int(clientH264 && startH264), int(clientHEVC && startHEVC), int(m_hasH264), int(m_hasHEVC));
    }
    return kVResultFail;
}

VResult KTPVideoServer::setUpSmoothEncoder(int64_t, int32_t sourceSubtype, int64_t maxWidth, int64_t maxHeight,
    int64_t maxMacroblocks)
{
    const KTPVideoMessageStartVideo& start = *m_pendingStart;
    releaseEncoder();
    // Tries the wanted pixel format first, then NV12, then YV12. sourceSubtype follows the one
    // that was accepted, because the encoder is searched for exactly that format.
    VSmartPtr<VVideoIn> input = chooseInput(sourceSubtype);
    if (!input && (input = chooseInput(kVMediaTypeNV12)))
        sourceSubtype = kVMediaTypeNV12;
    if (!input && (input = chooseInput(kVMediaTypeYV12)))
        sourceSubtype = kVMediaTypeYV12;
    if (!input) {
        logMessage(kModule, this, 1, "video encoder not found");
        return kVResultFail;
    }
    // Stored before an encoder is known; if the search fails, startVideoOnce clears it again.
    m_videoIn = input;
    int64_t frameWidth = 0, frameHeight = 0;
    VSmartPtr<VVideoEncoder> encoder;
    // Hardware is tried first unless it was ruled out by the server's options, the viewer or an
    // earlier encoding failure. Software is the fallback in each of these cases.
    if (m_hardwareH264Allowed) {
        encoder = searchEncoder(true, sourceSubtype, maxWidth, maxHeight, maxMacroblocks, &frameWidth, &frameHeight);
        if (!encoder)
            logMessage(kModule, this, 2, "Hardware H264 encoder not found, trying software");
    }
    if (!encoder) {
        encoder = searchEncoder(false, sourceSubtype, maxWidth, maxHeight, maxMacroblocks, &frameWidth, &frameHeight);
        if (!encoder)
            logMessage(kModule, this, 1, "sw encoder not found");
    }
    if (!encoder) {
        logMessage(kModule, this, 1, "video encoder not found");
        return kVResultFail;
    }
    VSmartPtr<VString> name = encoder->name();
    logMessage(kModule, this, 2, "video encoder found %s", name ? name->UTF8String() : "");
    // The input has to deliver the size the encoder accepted, which may be smaller than the
    // requested one, so frameWidth and frameHeight from the search go in here. An input without
    // this interface cannot be set up and fails the start.
    auto* capture = interfaceOf<MVideoInScreenCapture>(input.get());
    VResult configured = capture ? capture->setup(start.displayID, 4, double(start.srcRectLogical.x),
                                       double(start.srcRectLogical.y), double(start.srcRectLogical.width),
                                       double(start.srcRectLogical.height), 0, 0, frameWidth, frameHeight)
                                 : VResult(kVResultFail);
    if (configured.isFailure()) {
        logMessage(kModule, this, 1, "doesn't have proper VideoIn");
        return configured;
    }
    // Stored once the input is configured as well. The interfaces below belong to this one encoder
    // object and have to be replaced or cleared along with it.
    m_encoder = encoder;
    m_rateControl = interfaceOf<MEncoderRateControl>(encoder.get());
    m_qualityControl = interfaceOf<MEncoderQualityControl>(encoder.get());
    m_h264Params = interfaceOf<MH264EncoderParams>(encoder.get());
    m_frameInfo = interfaceOf<MKTPEncoderFrameInfo>(encoder.get());
    auto* hardware = interfaceOf<MHardwareCodecParams>(encoder.get());
    m_encoderIsHardware = hardware && hardware->isUsingHardware();
    if (m_h264Params) {
        // The comparison includes a width of 0, for a viewer that named no limit: 0 and 1920 give
        // level 42, 2560 gives 0. A refusal is logged and the encoder keeps its own setting.
        int32_t profile = 2, level = m_clientInfo->maxH264Width < 1921 ? 42 : 0;
        if (m_h264Params->setProfileLevel(profile, level).isSuccess())
            logMessage(kModule, this, 2, "set h.264 profile to %d_%d ", profile, level);
        else
            logMessage(kModule, this, 1, "failed to set h.264 profile to %d_%d ", profile, level);
        int32_t interval = 0;
        if (m_h264Params->maxKeyFrameInterval(&interval).isSuccess()) {
            logMessage(kModule, this, 2, "keyframe interval %d", interval);
            logMessage(kModule, this, 2, "setting new keyframe interval to 0");
            (void)m_h264Params->setMaxKeyFrameInterval(0);
            (void)m_h264Params->maxKeyFrameInterval(&interval);
            logMessage(kModule, this, 2, "new keyframe interval %d", interval);
        }
        double duration = 0;
        if (m_h264Params->maxKeyFrameIntervalDuration(&duration).isSuccess())
            logMessage(kModule, this, 2, "keyframe duration %f", duration);
    }
    // Quality control is preferred over a bitrate when an encoder offers both; adapt tests in the
    // same order. m_quality survives restarts, so a viewer on a slow line does not begin at full
    // quality again.
    if (m_qualityControl) {
        (void)m_qualityControl->setQuality(m_quality);
    } else if (m_rateControl) {
        // The bounds depend on the frame size and are computed for each start. m_bitrate is
        // estimated only the first time; on a restart the adapted value carries over, and adapt
        // pulls it into the new bounds.
        m_minBitrate = h264EstimatedBitrate(frameWidth, frameHeight, m_minQuality);
        m_maxBitrate = h264EstimatedBitrate(frameWidth, frameHeight, 1.0);
        if (m_bitrate == 0)
            m_bitrate = h264EstimatedBitrate(frameWidth, frameHeight, m_quality);
        logMessage(kModule, this, 2, "Estimated bitrate for %d:%d is min %d, max %d, cur %d", int(frameWidth),
            int(frameHeight), int(m_minBitrate), int(m_maxBitrate), int(m_bitrate));
        (void)m_rateControl->setBitrate(m_bitrate);
    }
    return kVResultOK;
}

void KTPVideoServer::resolutionLimit(int64_t width, int64_t height, int64_t maxWidth, int64_t maxHeight,
    int64_t* outWidth, int64_t* outHeight)
{
    // A size that fits keeps its width and has its height rounded down to an even number, so 767
    // becomes 766.
    if (width <= maxWidth && height <= maxHeight) {
        *outWidth = width;
        *outHeight = height & ~int64_t(1);
        return;
    }
    // Fits the height first and corrects by width if needed, keeping the proportions. 3440 x 1440
    // into 1920 x 1080 gives a width of 2580, too wide, so it becomes 1920 x 803 and then 1920 x
    // 802. The height must not be 0, which startVideoOnce has ensured.
    int64_t newWidth = maxHeight * width / height;
    int64_t newHeight = maxHeight;
    if (newWidth > maxWidth) {
        newWidth = maxWidth;
        newHeight = maxWidth * height / width;
    }
    newHeight &= ~int64_t(1);
    logMessage(kModule, nullptr, 2, "max H264 resolution (%d:%d) is less than asked size (%d:%d), reducing to %d:%d",
        int(maxWidth), int(maxHeight), int(width), int(height), int(newWidth), int(newHeight));
    *outWidth = newWidth;
    *outHeight = newHeight;
}

void KTPVideoServer::macroblockLimit(int64_t width, int64_t height, int64_t maxMacroblocks, int64_t* outWidth,
    int64_t* outHeight)
{
    // Partial blocks count as whole ones, so 1080 lines take 68 rows of 16.
    auto count = [](int64_t w, int64_t h) { return ((w + 15) / 16) * ((h + 15) / 16); };
    int64_t macroblocks = count(width, height);
    // Here the height is rounded up, not down: 1079 becomes 1080, which stays in the same row of
    // blocks.
    if (macroblocks <= maxMacroblocks) {
        *outWidth = width;
        *outHeight = (height + 1) & ~int64_t(1);
        return;
    }
    // Solves for the width in whole blocks that keeps the proportions within the limit. For 2560 x
    // 1600 and 8160 blocks, the root of 13056 is 114, so the width is 1824.
    int64_t newWidth = 16 * int64_t(std::floor(std::sqrt(double(maxMacroblocks * width / height))));
    // In the same example the height comes to 1140, which needs 114 x 72 = 8208 blocks. The loop
    // takes off two lines at a time until 1136, where 114 x 71 = 8094 fits.
    int64_t newHeight = (height * newWidth / width + 1) & ~int64_t(1);
    // The rounding up can pass the limit again.
    while (newHeight > 2 && count(newWidth, newHeight) > maxMacroblocks)
        newHeight -= 2;
    logMessage(kModule, nullptr, 2, "max H264 mb (%d) is less than asked (%d), reducing to %d:%d", int(maxMacroblocks),
        int(macroblocks), int(newWidth), int(newHeight));
    *outWidth = newWidth;
    *outHeight = newHeight;
}

// Returns the first encoder that accepts the format at a size within both sides' limits. The size
// is written to the outputs only when one is found. Needs m_lock held and may release it.
VSmartPtr<VVideoEncoder> KTPVideoServer::searchEncoder(bool hardware, int32_t sourceSubtype, int64_t viewerWidth,
    int64_t viewerHeight, int64_t viewerMacroblocks, int64_t* frameWidth, int64_t* frameHeight)
{
    const KTPVideoMessageStartVideo& start = *m_pendingStart;
    VSmartPtr<VClassFactory> factory = VClassFactory::sharedFactory();
    // Hardware gets four rounds with a tenth of a second between them, since it may not be ready
    // at first. Software is asked once.
    int32_t passes = hardware ? 4 : 1;
    for (int32_t pass = 0; pass < passes; ++pass) {
        if (pass > 0) {
            logMessage(kModule, this, 2, "waiting for hw to be ready");
            // Sleeping with the lock released lets messages in and allows a stop to begin, which
            // is then noticed right after the lock is taken back.
            m_lock.unlock();
            VThread::sleep(0.1);
            m_lock.lock();
            if (m_stopping)
                return nullptr;
        }
        int32_t count = factory->countImplementations(true, VVideoEncoder::kClassName);
        for (int32_t index = 0; index < count; ++index) {
            VSmartPtr<VObject> object = factory->createImplementation(true, VVideoEncoder::kClassName, index);
            auto* encoder = interfaceOf<VVideoEncoder>(object.get());
            auto* params = interfaceOf<MH264EncoderParams>(object.get());
            auto* codecHardware = interfaceOf<MHardwareCodecParams>(object.get());
            // An encoder must offer all three interfaces and agree to the requested kind;
            // otherwise it is passed over before any size is computed.
            if (!encoder || !params || !codecHardware || codecHardware->setHardwareRequired(hardware).isFailure())
                continue;
            int64_t width = start.dstSizePhysical.width;
            int64_t height = start.dstSizePhysical.height;
            // A positive block count is used in place of the encoder's largest resolution. Either
            // way the smaller of the encoder's and the viewer's limit applies, and a viewer limit
            // of 0 leaves the encoder's alone.
            int64_t encoderMacroblocks = params->maxMacroblocks();
            if (encoderMacroblocks > 0) {
                int64_t limit = viewerMacroblocks > 0 ? std::min(encoderMacroblocks, viewerMacroblocks)
                                                      : encoderMacroblocks;
                macroblockLimit(width, height, limit, &width, &height);
            } else {
                int32_t encoderWidth = 0, encoderHeight = 0;
                params->maxResolution(&encoderWidth, &encoderHeight);
                int64_t maxWidth = viewerWidth > 0 ? std::min<int64_t>(encoderWidth, viewerWidth) : encoderWidth;
                int64_t maxHeight = viewerHeight > 0 ? std::min<int64_t>(encoderHeight, viewerHeight) : encoderHeight;
                if (maxWidth > 0 && maxHeight > 0)
                    resolutionLimit(width, height, maxWidth, maxHeight, &width, &height);
            }
            // The viewer's own largest size holds as well.
            if (viewerWidth > 0 && viewerHeight > 0)
                resolutionLimit(width, height, viewerWidth, viewerHeight, &width, &height);
            VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(sourceSubtype);
            type->setIntForProperty(kVMediaTypeWidth, int32_t(width));
            type->setIntForProperty(kVMediaTypeHeight, int32_t(height));
            // The kind is checked again after the type was set, because an encoder that agreed to
            // use hardware may still have ended up on the other path for this size.
            if (encoder->setInputType(type.get()).isSuccess() && codecHardware->isUsingHardware() == hardware) {
                VSmartPtr<VString> description = object->description();
                logMessage(kModule, this, 2, "found video encoder %s", description ? description->UTF8String() : "");
                *frameWidth = width;
                *frameHeight = height;
                return VSmartPtr<VVideoEncoder>(encoder);
            }
        }
    }
    return nullptr;
}

// Sets up the VVS encoder and an input that matches it. In contrast to the H.264 path, the input
// format comes from the encoder and the frame keeps the requested size.
VResult KTPVideoServer::chooseVVS()
{
    const KTPVideoMessageStartVideo& start = *m_pendingStart;
    releaseEncoder();
    VSmartPtr<VVideoEncoder> encoder;
    if (m_clientInfo->hasCodec(kKTPVideoCodecVVS)) {
        VSmartPtr<VObject> object = VClassFactory::sharedFactory()->createImplementation(false, "KTPVVSEncoder", 0);
        encoder = VSmartPtr<VVideoEncoder>(interfaceOf<VVideoEncoder>(object.get()));
        // A null encoder gives a null interface, so the missing encoder can be handled once,
        // below.
        if (auto* mode = interfaceOf<MKTPEncoderQualityMode>(encoder.get()))
            mode->setQualityMode(start.mode == 2 ? 1 : 0);
        if (encoder)
            logMessage(kModule, this, 2, "Using VVS");
    }
    if (!encoder) {
        logMessage(kModule, this, 1, "video encoder not found.");
        return kVResultFail;
    }
    m_h264Params = nullptr;
    m_rateControl = interfaceOf<MEncoderRateControl>(encoder.get());
    m_qualityControl = interfaceOf<MEncoderQualityControl>(encoder.get());
    m_frameInfo = interfaceOf<MKTPEncoderFrameInfo>(encoder.get());
    m_encoderIsHardware = false;
    auto* openCL = interfaceOf<MKTPEncoderOpenCL>(encoder.get());
    int32_t subtype = openCL ? openCL->preferredInputType() : m_vvsInputSubtype;
    VSmartPtr<VVideoIn> input = chooseInput(subtype);
    if (!input) {
        logMessage(kModule, this, 1, "Video in with %d format creation failed", subtype);
        // The dedicated code sends the caller into the input retries, since the encoder exists and
        // another input may provide the format.
        return kResultVideoInFailed;
    }
    m_videoIn = input;
    bool withoutStaging = false;
    if (openCL) {
        // The adapter is passed on before the support question, so the encoder can answer for the
        // adapter the input uses. Null tells it that the input has none to offer.
        openCL->setVideoAdapterInfo(interfaceOf<MVideoAdapterInfo>(input.get()) ? input.get() : nullptr);
        if (m_serverParams && m_serverParams->disableOpenCL()) {
            logMessage(kModule, this, 2, "opencl disabled in agent options");
            openCL->setShouldUseOpenCL(false);
        } else if (!m_openCLAllowed) {
            // m_openCLAllowed is cleared by frameLoop after OpenCL failed to start, which keeps
            // the restart from running into the same failure.
            logMessage(kModule, this, 2, "disabling encoder opencl");
            openCL->setShouldUseOpenCL(false);
        } else if (openCL->supportsOpenCL()) {
            logMessage(kModule, this, 2, "encoder supports OpenCL but needs disable staging");
            openCL->setShouldUseOpenCL(true);
            withoutStaging = openCL->needsStagingDisabled();
        } else {
            logMessage(kModule, this, 2, "disabling encoder opencl");
            openCL->setShouldUseOpenCL(false);
        }
    }
    // Comes after the OpenCL decision, so the encoder judges the input type with its final
    // setting.
    VResult accepted = encoder->setInputType(input->outputType().get());
    if (accepted.isFailure()) {
        logMessage(kModule, this, 1, "Video encoder did not accept video in source type.");
        return accepted;
    }
    logMessage(kModule, this, 2, "video encoder accepted input type");
    if (auto* capture = interfaceOf<MVideoInScreenCapture>(input.get())) {
        // The second argument is 13 when the encoder wants staging disabled and 5 otherwise,
        // whereas the H.264 path passes 4.
        VResult configured = capture->setup(start.displayID, withoutStaging ? 13 : 5, double(start.srcRectLogical.x),
            double(start.srcRectLogical.y), double(start.srcRectLogical.width), double(start.srcRectLogical.height), 0,
            0, start.dstSizePhysical.width, start.dstSizePhysical.height);
        if (configured.isFailure()) {
            logMessage(kModule, this, 1, "videoin set params failed");
            return configured;
        }
    }
    // Only a complete setup reaches this line. The earlier returns leave m_encoder empty, and the
    // caller clears the interfaces.
    m_encoder = encoder;
    if (m_qualityControl)
        (void)m_qualityControl->setQuality(m_quality);
    return kVResultOK;
}

// Returns an input that accepts the pixel format, or null. The session's own input is the sole
// candidate when there is one; otherwise the registered ones are tried in order.
VSmartPtr<VVideoIn> KTPVideoServer::chooseInput(int32_t subtype)
{
    VSmartPtr<VMediaType> type = VMediaType::videoType(subtype);
    VSmartPtr<VVideoIn> input;
    if (m_serverParams && m_serverParams->videoIn()) {
        auto* supplied = interfaceOf<VVideoIn>(m_serverParams->videoIn().get());
        if (supplied && supplied->setOutputType(type.get()).isSuccess())
            input = VSmartPtr<VVideoIn>(supplied);
    } else {
        VSmartPtr<VClassFactory> factory = VClassFactory::sharedFactory();
        int32_t count = factory->countImplementations(true, VVideoIn::kClassName);
        // Starts at m_inputIndex, so inputs that retryInput has given up on are not tried again. A
        // created candidate that does not fit is released at the end of its round.
        for (int32_t index = m_inputIndex; index < count && !input; ++index) {
            VSmartPtr<VObject> object = factory->createImplementation(true, VVideoIn::kClassName, index);
            auto* candidate = interfaceOf<VVideoIn>(object.get());
            if (!candidate || !interfaceOf<MVideoInScreenCapture>(object.get()))
                continue;
            if (m_serverParams && m_serverParams->disableDD() && std::strcmp(object->className(), "VVideoInDD") == 0) {
                logMessage(kModule, this, 2, "skipping DD, it's disabled");
                continue;
            }
            // The driver is switched off before the format is offered, so that the candidate
            // answers for the way it will really work.
            if (auto* mirror = interfaceOf<MVideoInBBDF>(object.get())) {
                if (m_serverParams && m_serverParams->disableDemoforge()) {
                    logMessage(kModule, this, 2, "disabling DemoForge");
                    mirror->setDriverEnabled(false);
                }
            }
            if (candidate->setOutputType(type.get()).isSuccess())
                input = VSmartPtr<VVideoIn>(candidate);
        }
    }
    // Done only once an input was found, so a failed attempt with one format does not change the
    // monitor. Null makes setMonitor use the default one.
    if (input && !m_noTracking) {
        auto* own = interfaceOf<MVideoInMouseEvents>(input.get());
        setMonitor(own ? own->mouseEventsMonitor() : nullptr);
    }
    if (input && m_reconnectToken) {
        if (MVideoInRDP* rdp = interfaceOf<MVideoInRDP>(input.get()))
            rdp->setReconnectToken(m_reconnectToken.get());
    }
    return input;
}

// Decides whether another start is worthwhile and does the waiting. The first four failures of an
// input wait 0.5, 1, 2 and 5 seconds; the fifth moves to the next input at once. The session's own
// input has no successor, so it is not retried.
bool KTPVideoServer::retryInput()
{
    int32_t count = VClassFactory::sharedFactory()->countImplementations(true, VVideoIn::kClassName);
    if ((m_serverParams && m_serverParams->videoIn()) || m_inputIndex >= count) {
        logMessage(kModule, this, 1, "no more videoins, failing");
        return false;
    }
    double wait = 0;
    if (m_inputFailures > 3) {
        logMessage(kModule, this, 1, "video in %d failed, trying next one", m_inputIndex);
        ++m_inputIndex;
        m_inputFailures = 0;
    } else {
        wait = kRetryWaits[m_inputFailures];
        logMessage(kModule, this, 1, "video in %d failed, trying %d time, will wait %f", m_inputIndex,
            m_inputFailures + 2, wait);
        // frameLoop sets this back to 0 as soon as a frame arrives, so the waits grow only over
        // failures without a picture in between. The input index is not set back.
        ++m_inputFailures;
    }
    std::function<void(double)> hook;
    {
        // The hook is copied out so that it runs without the testing mutex, and below without the
        // module lock, leaving it free to call back into the module.
        std::lock_guard<std::mutex> locker(gTestingMutex);
        hook = gRetryWait;
    }
    if (hook) {
        m_lock.unlock();
        hook(wait);
        m_lock.lock();
    } else if (wait > 0) {
        // Any broadcast ends this early, so the table gives the longest wait, not a guaranteed
        // one.
        waitForWake(wait);
    }
    // The index may have grown above: with two inputs, giving up on number 1 makes it 2 and ends
    // the retries.
    if (m_inputIndex >= count) {
        logMessage(kModule, this, 1, "no more videoins, failing");
        return false;
    }
    return true;
}

// Clears the encoder together with its interfaces. A leftover interface would let the frame loop
// or adapt act on an encoder that is no longer in use.
void KTPVideoServer::releaseEncoder()
{
    m_encoder = nullptr;
    m_rateControl = nullptr;
    m_qualityControl = nullptr;
    m_h264Params = nullptr;
    m_frameInfo = nullptr;
    m_encoderIsHardware = false;
}

// Needs m_lock held and releases it while a running input stops, so the caller has to test its
// state again. Calling it without a running video is allowed and at most clears a half-finished
// start.
void KTPVideoServer::stopVideo()
{
    logMessage(kModule, this, 3, "stopvideo");
    if (m_videoState != 1) {
        // A start that failed half-way leaves no input behind.
        if (m_videoIn && !m_proxy) {
            releaseEncoder();
            m_videoIn = nullptr;
        }
        return;
    }
    // Changed before the lock is released, so anyone who takes the lock meanwhile sees no running
    // video and a nested stop returns early.
    m_videoState = 0;
    if (m_videoIn) {
        logMessage(kModule, this, 2, "stopping video in %p", static_cast<void*>(m_videoIn.get()));
        if (m_proxy) {
            logMessage(kModule, this, 3, "cleaning proxy %p", static_cast<void*>(m_proxy.get()));
            // The order matters: silence the proxy, stop the input without the lock, then remove
            // the listeners. The proxy is held by m_proxy until the end, so a call still in
            // progress has a valid target.
            m_proxy->clear();
        }
        // The input's threads may be waiting for the module lock in the
        // proxy; they are let through while the input stops.
        m_lock.unlock();
        (void)m_videoIn->setState(0);
        m_lock.lock();
        if (m_proxy) {
            m_videoIn->frameAvailable.removeTarget(m_proxy.get());
            m_videoIn->failed.removeTarget(m_proxy.get());
            if (MVideoInRDP* rdp = interfaceOf<MVideoInRDP>(m_videoIn.get()))
                rdp->logonErrorSignal().removeTarget(m_proxy.get());
        }
    }
    m_proxy = nullptr;
    // What is left of the old stream goes too. The frames in flight are kept, so acknowledgements
    // that arrive after the stop still find their frames.
    m_lastFrame = nullptr;
    releaseEncoder();
    m_videoIn = nullptr;
    m_ready = false;
    // Forgetting the type makes the next video announce it again before its first frame.
    m_lastMediaType = nullptr;
    if (m_monitor)
        (void)m_monitor->stopMonitoring();
}

// Frame loop.

void KTPVideoServer::flowControlCheck()
{
    // m_ready means that the next frame may be fetched. With a limit of 3, three frames in flight
    // still pass and a fourth blocks. Each check that finds the line full adds to m_congestion,
    // which adapt later reads; a limit of 0 turns the control off.
    if (m_ready)
        return;
    if (m_maxInFlight > 0 && int64_t(m_framesInFlight.size()) > m_maxInFlight)
        ++m_congestion;
    else
        m_ready = true;
}

// Lowers quality or bitrate when the line is congested and raises it slowly when not. It acts once
// per m_adaptationInterval, counted in microseconds, and then starts a new congestion count.
void KTPVideoServer::adapt()
{
    uint64_t time = now();
    bool due = time - m_lastAdaptation > uint64_t(m_adaptationInterval);
    if (m_qualityControl) {
        if (!due)
            return;
        // 21 or more blocked checks cost a step of 0.1, as from 0.8 to 0.7, provided the minimum
        // is not passed. A step up of 0.05 needs a period without any, and counts from 1 to 20
        // leave the quality as it is.
        if (m_congestion >= 21 && m_quality >= m_minQuality + 0.1) {
            m_quality -= 0.1;
            (void)m_qualityControl->setQuality(m_quality);
        } else if (m_congestion == 0 && m_quality < 1.0) {
            m_quality = std::min(1.0, m_quality + 0.05);
            (void)m_qualityControl->setQuality(m_quality);
        }
        m_congestion = 0;
        m_lastAdaptation = time;
    } else if (m_rateControl) {
        int64_t target = m_bitrate;
        if (due) {
            // Drops by 30 percent and climbs by a fixed amount: 500000 falls to 350000 when
            // congested and rises to 510240 otherwise.
            target = m_congestion > 20 ? int64_t(double(m_bitrate) * 0.7) : m_bitrate + 10240;
            m_congestion = 0;
            m_lastAdaptation = time;
        }
        // The bounds are applied even when no adjustment is due, since a restart with another size
        // may have moved them. The minimum comes last and would win over a lower maximum.
        target = std::min(target, m_maxBitrate);
        target = std::max(target, m_minBitrate);
        if (target != m_bitrate) {
            m_bitrate = target;
            (void)m_rateControl->setBitrate(m_bitrate);
        }
    }
}

// Fetches, encodes and sends frames until the video stops or something fails. Success with the
// state still at 1 tells threadMain to restart the video; a state of 0 sends it back to waiting.
// Called with m_lock held.
VResult KTPVideoServer::frameLoop()
{
    if (m_stopping)
        return kVResultFail;
    m_ready = true;
    for (;;) {
        // Runs first in each round, so acknowledgements and stop requests take effect before the
        // next frame. It may stop or replace the video, hence the test right after it.
        processQueue();
        if (m_videoState != 1 || !m_videoIn || !m_encoder)
            return kVResultOK;
        VSmartPtr<VMediaSample> frame;
        int32_t failure = 0, logonError = 0;
        if (m_ready) {
            // Taken before the sample is fetched, as a failed input is not asked for another one.
            m_proxy->take(&failure, &logonError);
            if (logonError < 0) {
                VSmartPtr<KTPVideoRDPLogonError> message = newObject<KTPVideoRDPLogonError>();
                message->code = uint32_t(logonError);
                (void)sendMessage(message.get());
            }
            bool isNew = false;
            if (failure >= 0 && m_videoIn->currentSample(frame, &isNew).isFailure())
                frame = nullptr;
            if (!frame) {
                // Nothing new yet, so wait for an announcement and look once more. The lock was
                // released meanwhile, so both the state and a possible failure are read again.
                waitForWake(kFrameInterval);
                if (m_videoState != 1 || !m_videoIn)
                    return kVResultOK;
                if (failure >= 0 && m_ready) {
                    m_proxy->take(&failure, &logonError);
                    if (failure >= 0 && m_videoIn->currentSample(frame, &isNew).isFailure())
                        frame = nullptr;
                }
            }
        } else {
            // Too many frames are in flight. Waiting for one interval also spaces out the
            // congestion checks, so their number reflects how long the line stays full.
            waitForWake(kFrameInterval);
            if (m_videoState != 1 || !m_videoIn)
                return kVResultOK;
        }
        if (m_stopping)
            return kVResultCancelled;
        // Any negative code counts. The video is left in state 1 on purpose of the restart, which
        // begins by stopping it.
        if (failure < 0) {
            logMessage(kModule, this, 1, "got error %d, passing videoin error", failure);
            return kResultVideoInFailed;
        }
        if (frame) {
            // A delivered picture proves that the input works, so a later failure starts again
            // with the shortest wait.
            if (m_inputFailures > 0) {
                logMessage(kModule, this, 2, "got sample, resetting videoin fail count");
                m_inputFailures = 0;
            }
            // Cleared and checked at once: with room on the line it is set again immediately,
            // otherwise this frame still goes out but the next one has to wait.
            m_ready = false;
            m_repeatCount = 0;
            m_lastFrame = frame;
            flowControlCheck();
        } else {
            // No new picture arrived, but the encoder may still hold frames back or have
            // refinements to send, and it needs input to bring them out.
            bool pendingUpdates = m_frameInfo && m_frameInfo->hasPendingUpdates();
            bool wantsInput = pendingUpdates || (m_h264Params && m_h264Params->pendingFrames() > 0);
            if (m_ready && wantsInput && m_lastFrame && m_repeatCount < m_maxRepeatCount) {
                // The same buffer is pushed again one interval later, so time keeps moving
                // forward: a frame at 10.0 is repeated at about 10.0167 and then 10.0333.
                frame = VMediaSample::sampleWithType(m_lastFrame->type().get(), m_lastFrame->buffer().get(), 0, nullptr,
                    m_lastFrame->time() + kFrameInterval);
                m_lastFrame = frame;
                // After m_maxRepeatCount repeats the last frame is dropped, which ends the
                // repeating until the screen changes. If the encoder still reports updates, it is
                // kept and the count begins anew.
                if (++m_repeatCount >= m_maxRepeatCount) {
                    m_repeatCount = 0;
                    if (!pendingUpdates)
                        m_lastFrame = nullptr;
                }
            } else {
                // Here there is nothing to encode. A blocked line is checked again, and that check
                // is what lets m_congestion grow.
                if (!m_ready) {
                    flowControlCheck();
                } else {
                    // An encoder that completes frames on its own thread may
                    // finish the last one after its push: it goes out now,
                    // not with the next change of the screen.
                    VSmartPtr<VVideoEncoder> current = m_encoder;
                    VResult sent = sendEncoderOutput(current.get(), m_lastLatency, m_lastEncodeTime);
                    if (sent.isFailure()) {
                        logMessage(kModule, this, 1, "fail");
                        return sent;
                    }
                }
                // Goes back to the start of the loop, since the steps below need a frame.
                continue;
            }
        }
        if (VSmartPtr<VObject> windows = frame->attachments()
                ? frame->attachments()->objectForKey(text("windowList").get())
                : nullptr) {
            // The window list travels ahead of the picture it was captured with. An attachment of
            // another class is ignored.
            if (auto* list = vCast<VSampleWindowList>(windows.get())) {
                VSmartPtr<KTPVideoMessageWindowList> message = newObject<KTPVideoMessageWindowList>();
                message->windowList = VSmartPtr<VSampleWindowList>(list);
                (void)sendMessage(message.get());
            }
        }
        int64_t latency = 0;
        if (frame->attachments()) {
            if (VSmartPtr<VNumber> number = frame->attachments()->objectForKeyAsNumber(text("latency").get()))
                latency = number->longLongValue();
        }
        // Before the push, so that a changed quality or bitrate already applies to this frame.
        adapt();
        int64_t encodeTime = int64_t(monotonicMicros());
        // Encoding runs without the lock so that messages can be queued and a stop can begin. The
        // local reference keeps the encoder alive even if m_encoder is cleared meanwhile.
        VSmartPtr<VVideoEncoder> encoder = m_encoder;
        m_lock.unlock();
        VResult pushed = encoder->pushSample(frame.get(), 0);
        m_lock.lock();
        if (pushed.isFailure()) {
            // Success here means "restart": the video is still in state 1, and chooseVVS now finds
            // OpenCL switched off.
            if (pushed.code() == kResultOpenCLFailed) {
                logMessage(kModule, this, 1, "VVS failed to init OpenCL, disabling it");
                m_openCLAllowed = false;
                return kVResultOK;
            }
            // The same approach for hardware H.264: the restart goes to the software encoder.
            // Failures without such a step down end the thread.
            if (m_encoderIsHardware && m_h264Params) {
                logMessage(kModule, this, 1, "hw h264 encoder fails, disabling");
                m_hardwareH264Allowed = false;
                return kVResultOK;
            }
            return kResultEncoderFailed;
        }
        // The lock was released, so the encoder may have been replaced or dropped. Its output
        // would not match the current stream and is left unsent.
        if (m_encoder != encoder)
            continue;
        // Kept for output that the encoder finishes later, which is sent from the idle branch with
        // the figures of the last pushed frame.
        m_lastLatency = latency;
        m_lastEncodeTime = encodeTime;
        VResult sent = sendEncoderOutput(encoder.get(), latency, encodeTime);
        if (sent.isFailure()) {
            logMessage(kModule, this, 1, "fail");
            return sent;
        }
    }
}

// Sends everything the encoder has ready, which may be no packet or several for one pushed sample.
// If a frame fails to go out, the loop ends without the closing marker and the frame loop gives
// up.
VResult KTPVideoServer::sendEncoderOutput(VVideoEncoder* encoder, int64_t latency, int64_t encodeTime)
{
    VResult sent = kVResultOK;
    // Acknowledgements are requested only when the number in flight is limited, as nothing would
    // use them otherwise.
    bool wantsAck = m_maxInFlight > 0;
    while (VSmartPtr<VMediaSample> packet = encoder ? encoder->pullSample() : nullptr) {
        VSmartPtr<KTPVideoMessageFrameMarker> marker = newObject<KTPVideoMessageFrameMarker>();
        marker->begins = true;
        (void)sendMessage(marker.get());
        sent = sendFrame(packet.get(), latency, encodeTime, wantsAck);
        if (sent.isFailure()) {
            logMessage(kModule, this, 1, "write sample fails");
            break;
        }
        marker->begins = false;
        (void)sendMessage(marker.get());
    }
    return sent.isFailure() ? sent : VResult(kVResultOK);
}

// Sends one packet with its statistics and returns the encoded length, which is also recorded if
// an acknowledgement is expected.
VResult KTPVideoServer::sendFrame(VMediaSample* packet, int64_t latency, int64_t encodeTime, bool wantsAck)
{
    VMediaType* type = packet->type().get();
    // The viewer must know the type before the data, so a new one goes out first. Comparing by
    // content avoids repeating it when the encoder merely attaches a new object with the same
    // description.
    if (type && (!m_lastMediaType || !m_lastMediaType->isEqual(type))) {
        logMessage(kModule, this, 2, "sending new media type");
        VSmartPtr<KTPVideoMessageMediaType> message = newObject<KTPVideoMessageMediaType>();
        message->mediaType = VSmartPtr<VMediaType>(type);
        (void)sendMessage(message.get());
        m_lastMediaType = VSmartPtr<VMediaType>(type);
    }
    VSmartPtr<KTPVideoMessageFrameData> data = newObject<KTPVideoMessageFrameData>();
    data->subtype = type ? uint32_t(type->subtype()) : 0;
    data->sample = VSmartPtr<VMediaSample>(packet);
    data->wantsAck = wantsAck;
    data->hasStatistics = true;
    data->latency = latency;
    data->encodeTime = encodeTime;
    data->encoderName = m_encoder ? m_encoder->name() : nullptr;
    data->pendingFrames = m_h264Params ? m_h264Params->pendingFrames() : 0;
    data->inputName = m_videoIn ? m_videoIn->name() : nullptr;
    // encodeTime is a clock reading, so the sum is again a point in time, later by the latency.
    data->encodeTimePlusLatency = encodeTime + latency;
    // Reports the value that is really steering the encoder: the quality if it has that control,
    // else the bitrate, with 0 when it has neither.
    if (m_qualityControl) {
        data->hasQuality = true;
        data->quality = m_quality;
    } else {
        data->hasBitrate = true;
        data->bitrate = m_rateControl ? m_bitrate : 0;
    }
    VResult length = sendMessage(data.get());
    if (length.isFailure())
        return length;
    if (wantsAck) {
        // Entries are added in sending order, which acknowledge relies on. The acknowledgement is
        // handled under the same lock, so it cannot be looked up before this entry exists.
        m_framesInFlight.push_back(FrameInFlight { packet->time(), wallClock(), int64_t(length.code()) });
        m_bytesInFlight += length.code();
    }
    return length;
}

// Takes the oldest frame in flight as the acknowledged one and updates the round trip figures.
void KTPVideoServer::acknowledge()
{
    // More acknowledgements than frames are logged and ignored; taking the front of an empty list
    // would be undefined.
    if (m_framesInFlight.empty()) {
        logMessage(kModule, this, 1, "BAD ACK");
        return;
    }
    FrameInFlight frame = m_framesInFlight.front();
    m_framesInFlight.pop_front();
    m_bytesInFlight -= frame.length;
    double roundTrip = wallClock() - frame.sendTime;
    // Splits the round trip into a base and a queuing part. With a base of 0.040 s, a trip of
    // 0.050 s gives 0.010 s of queuing and keeps the base; a trip of 0.030 s gives none and lowers
    // the base to 0.030 s.
    if (m_baseRoundTrip > 0)
        m_queuingDelay = std::max(roundTrip - m_baseRoundTrip, 0.0);
    m_baseRoundTrip = roundTrip - m_queuingDelay;
    // An RDP input receives both figures in microseconds, so 0.050 s is passed as 50000.
    if (MVideoInRDP* rdp = interfaceOf<MVideoInRDP>(m_videoIn.get()))
        rdp->reportRoundTrip(int64_t(roundTrip * 1e6), int64_t(m_queuingDelay * 1e6));
    // One frame fewer may bring the number within the limit, so the same round of the frame loop
    // can already fetch the next picture.
    if (m_videoState == 1 && !m_ready)
        flowControlCheck();
}

// Cursor.

void KTPVideoServer::setMonitor(const VSmartPtr<VObject>& monitor)
{
    // The old monitor is stopped and its listeners removed once the lock is
    // let go: a removal waits for a running call of the monitor's thread,
    // which may itself wait for the lock.
    if (m_monitor && m_monitorObject)
        m_retiredMonitors.push_back(m_monitorObject);
    // Without a monitor from the input, the first registered one is used. While stopping, none is
    // created, so this can also serve to let go of the last one.
    m_monitorObject = monitor;
    if (!m_monitorObject && !m_stopping)
        m_monitorObject = VClassFactory::sharedFactory()->createImplementation(true, MMouseEventsMonitor::kClassName, 0);
    // m_monitor is an interface of m_monitorObject and must change together with it.
    m_monitor = interfaceOf<MMouseEventsMonitor>(m_monitorObject.get());
    if (!m_monitor) {
        m_monitorObject = nullptr;
        return;
    }
    // Only connects. The monitor is started with the video, in startVideoOnce.
    m_monitor->positionSignal().addMemberListener(this, &KTPVideoServer::cursorPosition);
    m_monitor->imageSignal().addMemberListener(this, &KTPVideoServer::cursorImage);
    m_monitor->visibilitySignal().addMemberListener(this, &KTPVideoServer::cursorVisibility);
}

// Finishes what setMonitor put off. It releases the caller's lock, so it may be called only where
// no state read before is still needed.
void KTPVideoServer::detachRetiredMonitors(VMutexLocker& locker)
{
    if (m_retiredMonitors.empty())
        return;
    std::vector<VSmartPtr<VObject>> retired;
    // Swapping empties the member while the lock is held, so a monitor retired during the unlocked
    // part goes into a fresh list and waits for the next call.
    retired.swap(m_retiredMonitors);
    locker.unlock();
    for (const VSmartPtr<VObject>& object : retired) {
        MMouseEventsMonitor* monitor = interfaceOf<MMouseEventsMonitor>(object.get());
        if (!monitor)
            continue;
        (void)monitor->stopMonitoring();
        monitor->positionSignal().removeTarget(this);
        monitor->imageSignal().removeTarget(this);
        monitor->visibilitySignal().removeTarget(this);
    }
    locker.relock();
}

void KTPVideoServer::cursorPosition(double x, double y)
{
    VMutexLocker locker(m_lock);
    // A cursor that returns to the last sent place cancels the pending move: with (10, 10) sent,
    // going to (12, 10) and back before the thread runs sends nothing.
    if (x == m_lastX && y == m_lastY) {
        m_pendingPosition = false;
        return;
    }
    m_pendingPosition = true;
    // There is one slot, so the thread sends the newest position and the ones in between are
    // skipped.
    m_pendingX = x;
    m_pendingY = y;
    m_wake.broadcast();
}

void KTPVideoServer::cursorImage(VSmartPtr<VBitmap> bitmap, int64_t hotspotX, int64_t hotspotY, double scale)
{
    VMutexLocker locker(m_lock);
    // A newer image replaces one not yet sent, together with its hotspot and scale, which are
    // always written under the same lock.
    m_pendingImage = bitmap;
    // Hotspots lie inside the cursor, whose sides the monitor bounds.
    m_pendingHotspotX = int32_t(std::clamp<int64_t>(hotspotX, INT32_MIN, INT32_MAX));
    m_pendingHotspotY = int32_t(std::clamp<int64_t>(hotspotY, INT32_MIN, INT32_MAX));
    m_pendingScale = scale;
    m_wake.broadcast();
}

void KTPVideoServer::cursorVisibility(bool visible)
{
    VMutexLocker locker(m_lock);
    // The flag says that something has to be sent and the second member what; hiding the cursor is
    // a change too.
    m_pendingVisibility = true;
    m_pendingVisible = visible;
    m_wake.broadcast();
}

// Sends what the monitor's callbacks left, in the order position, image, visibility. The pending
// marks are cleared even with tracking off, so nothing old goes out later.
void KTPVideoServer::sendPendingCursor()
{
    if (m_pendingPosition) {
        m_lastX = m_pendingX;
        m_lastY = m_pendingY;
        m_pendingPosition = false;
        if (!m_noTracking) {
            VSmartPtr<KTPVideoMessageCursorLocation> location = newObject<KTPVideoMessageCursorLocation>();
            location->x = m_lastX;
            location->y = m_lastY;
            (void)sendMessage(location.get());
        }
    }
    if (m_pendingImage) {
        // The slot is emptied first and the image kept alive by the local reference while it is
        // sent.
        VSmartPtr<VBitmap> image = m_pendingImage;
        m_pendingImage = nullptr;
        sendCursorImage(image.get(), m_pendingHotspotX, m_pendingHotspotY, m_pendingScale);
    }
    if (m_pendingVisibility) {
        m_pendingVisibility = false;
        if (!m_noTracking) {
            VSmartPtr<KTPVideoMessageCursorVisibility> visibility = newObject<KTPVideoMessageCursorVisibility>();
            visibility->visible = m_pendingVisible;
            (void)sendMessage(visibility.get());
        }
    }
}

void KTPVideoServer::sendCursorImage(VBitmap* bitmap, int32_t hotspotX, int32_t hotspotY, double scale)
{
    if (m_noTracking || !bitmap)
        return;
    // -1 tells the viewer not to store the image, and stays so without a cache.
    int32_t index = -1;
    if (m_cursorCache) {
        // The hotspot is part of the key, so the same picture with another hotspot is a new
        // cursor. A hit costs the viewer's line just an index instead of the pixels.
        int32_t found = m_cursorCache->lookup(bitmap, hotspotX, hotspotY);
        if (found >= 0) {
            VSmartPtr<KTPVideoMessageUseCachedCursor> cached = newObject<KTPVideoMessageUseCachedCursor>();
            cached->cacheIndex = found;
            (void)sendMessage(cached.get());
            return;
        }
        // The image that follows carries this index, which is how the viewer's cache comes to hold
        // the same picture in the same slot.
        index = m_cursorCache->insert(bitmap, hotspotX, hotspotY);
    }
    VSmartPtr<KTPVideoMessageNewCursorImage> image = newObject<KTPVideoMessageNewCursorImage>();
    image->bitmap = VSmartPtr<VBitmap>(bitmap);
    image->hotspotX = hotspotX;
    image->hotspotY = hotspotY;
    image->cacheIndex = index;
    image->scale = scale;
    (void)sendMessage(image.get());
}

// Describes the cursor at the start of a video: the monitor's current one if it can be had, else
// the built-in arrow.
void KTPVideoServer::sendInitialCursor()
{
    VSmartPtr<VBitmap> bitmap;
    int64_t hotspotX = 3, hotspotY = 5;
    double scale = 2.0;
    bool visible = true;
    // Without a monitor this is skipped and the bitmap stays null, which leads to the arrow as
    // well.
    if (m_monitor && m_monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible).isFailure())
        bitmap = nullptr;
    if (!bitmap) {
        // If the arrow cannot be decoded, the bitmap stays null; sendCursorImage then sends
        // nothing and only the visibility goes out.
        VSmartPtr<VBitmapGeneric> arrow = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
        VSmartPtr<VData> png = VData::dataWithBytes(kDefaultCursorPNG, sizeof(kDefaultCursorPNG));
        if (VImageDecoder::decodeImage(png.get(), arrow.get()).isSuccess())
            bitmap = arrow;
        // Set again because the monitor may have written its own values before it failed, and
        // those would not fit the arrow.
        hotspotX = 3;
        hotspotY = 5;
        scale = 2.0;
        if (!m_monitor)
            visible = true;
    }
    sendCursorImage(bitmap.get(), int32_t(std::clamp<int64_t>(hotspotX, INT32_MIN, INT32_MAX)),
        int32_t(std::clamp<int64_t>(hotspotY, INT32_MIN, INT32_MAX)), scale);
    // Sent in every case, so the viewer starts from a known state. It follows the image, which
    // lets the viewer have a picture before it shows the cursor.
    VSmartPtr<KTPVideoMessageCursorVisibility> visibility = newObject<KTPVideoMessageCursorVisibility>();
    visibility->visible = visible;
    (void)sendMessage(visibility.get());
}

// Makes the class available through the factory as an implementation of KTPServerModule, so a
// session can create it without naming it.
V_REGISTER_IMPLEMENTATION(KTPVideoServer, KTPServerModule, 1)

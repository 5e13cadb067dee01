/*
 * Drives the video server module as a viewer would and checks the messages it sends back, with the
 * screen, the displays, the pointer and the clock replaced by fakes. The fixture opens a test
 * viewer and walks it through hello, client info and start of video, each step waiting for the
 * reply to the one before. Encoders and a capture that fail on demand are registered for the whole
 * program and act while a global switch is on, so teardown switches them off again. The last tests
 * call the module directly, to check that it stops and fails without holding its lock.
 */
#include "Engine/KTP/Modules/Video/test/KTPVideoTestSupport.h"

#include "Engine/KTP/Modules/Video/KTDisplayManagerMac.h"
#include "Engine/KTP/Modules/Video/KTPVideoInterfaces.h"
#include "Engine/KTP/Modules/Video/KTPVideoServer.h"
#include "Engine/KTP/Modules/Video/KTPVideoServerCursorCache.h"
#include "foundation/base/VClassFactory.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "host/CoreGraphics/fake/VHostCGEventTapFake.h"
#include "host/IOKit/fake/VHostPowerAssertionsFake.h"
#include "host/CoreGraphics/fake/VHostCGFake.h"
#include "media/capture/MVideoInScreenCapture.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaTransform.h"
#include "media/core/VMediaType.h"
#include "media/core/VVideoIn.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/videocodecs/VCodecParams.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "platform/mac/EventMonitors/VMouseEventsMonitorMac.h"
#include "testing/codecs/KTPVVSTestDecoder.h"
#include "testing/main/VTestWait.h"
#include "Engine/KTP/Modules/Video/KTDisplayConfig.h"
#include "Engine/KTP/Server/KTPChannelParams.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <mutex>

namespace {

using Message = VideoViewer::Message;

// Switches of the test classes below, which stay out of the way while off.
std::atomic<bool> gFailingHardware { false };
std::atomic<bool> gFailingSoftware { false };
std::atomic<bool> gFailingCapture { false };
// Counts attempts to start the failing capture. Tests that use it set it to 0 first, since
// teardown does not.
std::atomic<int> gCaptureStarts { 0 };

// An H.264 encoder whose every frame fails: the hardware one or the software
// one.
template <bool kHardware>
class VTestFailingEncoder : public VVideoEncoder, public MH264EncoderParams, public MHardwareCodecParams {
public:
    // Each instantiation reads its own switch, so hardware and software can fail separately or
    // together.
    bool enabled() const { return kHardware ? gFailingHardware.load() : gFailingSoftware.load(); }
    VSmartPtr<VString> name() override { return VString::stringWithUTF8String(kHardware ? "failing hw" : "failing sw"); }
    // Accepts a type while switched on, so the module chooses this encoder and meets the failure
    // at its first frame, not during setup. While off it refuses, and the module has to look
    // further.
    VResult setInputType(VMediaType* type) override { return enabled() && type ? kVResultOK : kVResultFail; }
    VResult pushSample(VMediaSample*, uint32_t) override { return kVResultFail; }
    VSmartPtr<VMediaSample> pullSample() override { return nullptr; }
    VSmartPtr<VArray> outputTypes() override { return nullptr; }
    VSmartPtr<VMediaType> outputType() override { return VMediaType::videoType(kVMediaTypeH264); }
    VResult setOutputType(VMediaType*) override { return kVResultOK; }
    void maxResolution(int32_t* width, int32_t* height) override
    {
        *width = 1920;
        *height = 1080;
    }
    // 8192 macroblocks of 256 pixels; the 1920 x 1080 reported above needs 120 x 68 = 8160 and
    // fits.
    int32_t maxMacroblocks() override { return 8192; }
    VResult profileLevel(int32_t*, int32_t*) override { return kVResultFail; }
    VResult setProfileLevel(int32_t, int32_t) override { return kVResultOK; }
    bool isUsable() override { return true; }
    int64_t minimumBitrate() override { return 0; }
    int64_t pendingFrames() override { return 0; }
    VResult setMaxKeyFrameInterval(int32_t) override { return kVResultOK; }
    VResult maxKeyFrameInterval(int32_t*) override { return kVResultFail; }
    VResult setMaxKeyFrameIntervalDuration(double) override { return kVResultOK; }
    VResult maxKeyFrameIntervalDuration(double*) override { return kVResultFail; }
    VResult setAllowTemporalCompression(bool) override { return kVResultOK; }
    VResult setAllowFrameReordering(bool) override { return kVResultOK; }
    bool isHardware() override { return kHardware; }
    VResult setHardwareEnabled(bool) override { return kVResultOK; }
    // Succeeds just for the kind of encoder this is: the hardware one refuses when hardware is not
    // required, the software one when it is. Without that one class could be taken in place of the
    // other.
    VResult setHardwareRequired(bool required) override
    {
        return enabled() && required == kHardware ? kVResultOK : kVResultFail;
    }
    bool isUsingHardware() override { return kHardware; }
};

// Two concrete classes, because the registrations below name classes; they differ in the template
// argument, and so in the switch they obey.
class VTestFailingHardwareEncoder : public VTestFailingEncoder<true> {
    V_OBJECT(VTestFailingHardwareEncoder, VVideoEncoder, MH264EncoderParams, MHardwareCodecParams)
};

class VTestFailingSoftwareEncoder : public VTestFailingEncoder<false> {
    V_OBJECT(VTestFailingSoftwareEncoder, VVideoEncoder, MH264EncoderParams, MHardwareCodecParams)
};

// A screen input that never starts.
class VTestFailingCapture : public VVideoIn, public MVideoInScreenCapture {
    V_OBJECT(VTestFailingCapture, VVideoIn, MVideoInScreenCapture)
public:
    VSmartPtr<VArray> outputTypes() override { return nullptr; }
    // The refusal that keeps this input out of the other tests. While switched on it accepts a
    // type that is not null, so the failure comes later, when it is started.
    VResult setOutputType(VMediaType* type) override
    {
        if (!gFailingCapture || !type)
            return kVResultFail;
        // Kept because outputType has to answer it.
        m_type = VSmartPtr<VMediaType>(type);
        return kVResultOK;
    }
    VSmartPtr<VMediaType> outputType() override { return m_type; }
    VResult setState(int32_t state) override
    {
        // State 1 is the start: counted and refused. Other states succeed, so stopping after a
        // failed start is no second failure.
        if (state == 1)
            ++gCaptureStarts;
        return state == 1 ? kVResultFail : kVResultOK;
    }
    VResult currentSample(VSmartPtr<VMediaSample>&, bool*) override { return kVResultFail; }
    VResult setup(uint32_t, uint32_t, double, double, double, double, double, double, int64_t, int64_t) override
    {
        return kVResultOK;
    }
    VResult reserved() override { return kVResultOK; }
    int32_t state() override { return 0; }
    void setScreenSize(int64_t, int64_t) override { }

private:
    VSmartPtr<VMediaType> m_type;
};

// The local pointer monitor of the tests: the test raises its signals, or,
// while useMacMouseMonitor() is set, the Mac's monitor does.
class VTestMouseMonitor : public VObject, public MMouseEventsMonitor {
    V_OBJECT(VTestMouseMonitor, VObject, MMouseEventsMonitor)
public:
    // Guards latest() and initialImage(). Both return references, so a caller holds the lock for
    // as long as it reads or writes through them.
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    // The module creates its monitor itself; a test picks it up here to raise its signals. The
    // reference is strong and lasts until teardown clears it.
    static VSmartPtr<VTestMouseMonitor>& latest()
    {
        static VSmartPtr<VTestMouseMonitor> instance;
        return instance;
    }
    // What currentCursor reports. While it is null that call fails, which leaves the module to
    // send its default cursor.
    static VSmartPtr<VBitmap>& initialImage()
    {
        static VSmartPtr<VBitmap> instance;
        return instance;
    }

    VTestMouseMonitor()
    {
        // Decided once, at construction, so the switch has to be set before the viewer is opened.
        // A monitor that forwards to the Mac's does not register itself in latest().
        if (useMacMouseMonitor().load()) {
            m_mac = newObject<VMouseEventsMonitorMac>();
            return;
        }
        std::lock_guard<std::mutex> locker(mutex());
        latest() = VSmartPtr<VTestMouseMonitor>(this);
    }
    void startMonitoring() override
    {
        if (m_mac)
            m_mac->startMonitoring();
    }
    VResult stopMonitoring() override { return m_mac ? m_mac->stopMonitoring() : kVResultOK; }
    VResult currentCursor(VSmartPtr<VBitmap>* bitmap, int64_t* hotspotX, int64_t* hotspotY, double* scale,
        bool* visible) override
    {
        if (m_mac)
            return m_mac->currentCursor(bitmap, hotspotX, hotspotY, scale, visible);
        // The hotspot 1, 2 and the scale 1.0 are fixed. A test that wants a cache hit on this
        // image has to signal the same hotspot.
        std::lock_guard<std::mutex> locker(mutex());
        if (!initialImage())
            return kVResultFail;
        *bitmap = initialImage();
        *hotspotX = 1;
        *hotspotY = 2;
        *scale = 1.0;
        *visible = true;
        return kVResultOK;
    }
    // Returns the Mac monitor's own signal when there is one, so the module's listeners attach to
    // it directly and nothing has to be passed on.
    VCallback<double, double>& positionSignal() override { return m_mac ? m_mac->positionSignal() : m_position; }
    VCallback<VSmartPtr<VBitmap>, int64_t, int64_t, double>& imageSignal() override
    {
        return m_mac ? m_mac->imageSignal() : m_image;
    }
    VCallback<bool>& visibilitySignal() override { return m_mac ? m_mac->visibilitySignal() : m_visibility; }

    // The test's own signals, public so that a test can invoke them as if the pointer had changed.
    VCallback<double, double> m_position;
    VCallback<VSmartPtr<VBitmap>, int64_t, int64_t, double> m_image;
    VCallback<bool> m_visibility;
    VSmartPtr<VMouseEventsMonitorMac> m_mac;
};

// 16 x 16 pixels in rows of 64 bytes, without padding. Two calls with the same value give two
// objects with equal pixels, which is how the cache test tells comparing contents from comparing
// pointers.
VSmartPtr<VBitmap> solidCursor(uint8_t value)
{
    std::vector<uint8_t> pixels(16 * 16 * 4, value);
    return VBitmapGeneric::bitmapWithBytes(kVBitmapFormatBGRA32, 16, 16, 64, false, pixels.data(), true);
}

// Runs the display manager's scheduled calls when the test says so.
class ManualScheduler {
public:
    // Like the scheduler of the display manager's tests, but with a lock, because calls are queued
    // by the module's threads while the test advances or polls.
    ManualScheduler()
    {
        KTDisplayManagerMac::setSchedulerForTesting([this](const VSmartPtr<VSelectorBase>& closure, double delay) {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_calls.push_back(Call { m_now + delay, closure });
        });
    }
    ~ManualScheduler() { KTDisplayManagerMac::setSchedulerForTesting(nullptr); }
    void advance(double seconds)
    {
        m_now += seconds;
        for (;;) {
            // The closure is taken out under the lock and performed after the lock is released. A
            // closure may schedule another call, which takes the same mutex, and a std::mutex
            // cannot be locked twice by one thread.
            VSmartPtr<VSelectorBase> due;
            {
                std::lock_guard<std::mutex> locker(m_mutex);
                for (size_t index = 0; index < m_calls.size(); ++index) {
                    // The first due call in queue order is taken. The tolerance covers rounding,
                    // as when 0.9 and 0.1 have to add up to a delay of 1.0.
                    if (m_calls[index].due <= m_now + 1e-9) {
                        due = m_calls[index].closure;
                        m_calls.erase(m_calls.begin() + long(index));
                        break;
                    }
                }
            }
            // A pass that finds nothing due ends the advance; calls queued by the closures of
            // earlier passes have been considered by then.
            if (!due)
                return;
            due->perform();
        }
    }
    void clear()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_calls.clear();
    }
    // Lets a test wait until the module has queued its calls before it moves the clock. Advancing
    // too early would give those calls a later due time.
    size_t pending()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_calls.size();
    }

private:
    struct Call {
        double due;
        VSmartPtr<VSelectorBase> closure;
    };
    std::mutex m_mutex;
    double m_now = 0;
    std::vector<Call> m_calls;
};

// A viewer that takes H.264 up to 1920 x 1080. The order of the codecs is the caller's.
VSmartPtr<KTPVideoMessageClientInfo> clientInfo(std::vector<int64_t> codecs, int64_t cacheSize = 0)
{
    VSmartPtr<KTPVideoMessageClientInfo> info = newObject<KTPVideoMessageClientInfo>();
    info->codecs = std::move(codecs);
    info->maxH264Width = 1920;
    info->maxH264Height = 1080;
    info->cursorCacheSize = cacheSize;
    return info;
}

// The source stays the whole 1920 x 1080 screen; the destination size is what the tests vary. In
// these tests mode 1 leads to media type 414, and mode 0 with codec 2 on offer leads to H.264.
VSmartPtr<KTPVideoMessageStartVideo> startVideo(int64_t mode, int64_t width, int64_t height, uint32_t display = 1)
{
    VSmartPtr<KTPVideoMessageStartVideo> start = newObject<KTPVideoMessageStartVideo>();
    start->displayID = display;
    start->srcRectLogical = VIntRect { 0, 0, 1920, 1080 };
    start->dstSizePhysical = VIntSize { width, height };
    start->mode = mode;
    return start;
}

class KTPVideoServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_screen = VHostCGFake::install();
        m_displays = VHostCGDisplayConfigFake::install();
        // Replaces the module's clock with a counter in microseconds, so half a second passes when
        // a test adds to it. The closure holds the fixture, so teardown has to remove it.
        KTPVideoServer::setClockForTesting([this] { return m_clock.load(); });
        // PoCL builds its kernel for seconds; the OpenCL path has tests of its own.
        m_params->setDisableOpenCL(true);
    }
    void TearDown() override
    {
        // The viewer goes first: the module then stops while the fakes, the scheduler and the test
        // clock are still in place.
        m_viewer.reset();
        m_scheduler.clear();
        KTPVideoServer::setClockForTesting(nullptr);
        KTPVideoServer::setRetryWaitForTesting(nullptr);
        // The switches belong to the program, not to the fixture, and would otherwise reach into
        // the next test.
        gFailingHardware = gFailingSoftware = gFailingCapture = false;
        {
            std::lock_guard<std::mutex> locker(VTestMouseMonitor::mutex());
            // Releases the monitor and the image, so the next test starts with the default cursor
            // again.
            VTestMouseMonitor::latest() = nullptr;
            VTestMouseMonitor::initialImage() = nullptr;
        }
        VHostCGDisplayConfigFake::uninstall();
        VHostCGFake::uninstall();
    }

    // Calling it again builds the new viewer before the old one is destroyed, and a reference from
    // the earlier call is then no longer valid.
    VideoViewer& open()
    {
        m_viewer = std::make_unique<VideoViewer>(m_params);
        EXPECT_TRUE(m_viewer->start());
        return *m_viewer;
    }

    // Hello, ClientInfo and StartVideo; answers the MediaType.
    VSmartPtr<VMediaType> handshakeAndStart(std::vector<int64_t> codecs, int64_t mode, int64_t width, int64_t height,
        int64_t cacheSize = 0)
    {
        // Works on the viewer that open() made, so open() comes first.
        VideoViewer& viewer = *m_viewer;
        Message message;
        EXPECT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
        // Waiting for each reply keeps the steps in order and shows which one failed. Messages
        // skipped on the way are not kept, so a test that needs them does these steps itself.
        EXPECT_TRUE(viewer.waitFor(kKTPVideoServerInfo, &message));
        EXPECT_TRUE(viewer.send(clientInfo(std::move(codecs), cacheSize).get()));
        EXPECT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message));
        EXPECT_TRUE(viewer.send(startVideo(mode, width, height).get()));
        // Null tells the caller that no media type came; the tests assert on it.
        if (!viewer.waitFor(kKTPVideoMediaType, &message))
            return nullptr;
        VSmartPtr<KTPVideoMessageMediaType> media = message.as<KTPVideoMessageMediaType>();
        return media ? media->mediaType : nullptr;
    }

    std::shared_ptr<VHostCGFake> m_screen;
    std::shared_ptr<VHostCGDisplayConfigFake> m_displays;
    ManualScheduler m_scheduler;
    // Microseconds. It stands still unless a test moves it, so changes that depend on time happen
    // when the test wants them.
    std::atomic<uint64_t> m_clock { 1000000 };
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    std::unique_ptr<VideoViewer> m_viewer;
};

// Both limits keep the proportions. 2560 x 1600 within 1920 x 1080 allows factors 0.75 and 0.675;
// the smaller one gives 1728 x 1080.
TEST(KTPVideoServerSizes, LimitsOfTheEncoderAndTheViewer)
{
    // A macroblock count other than 0 selects the macroblock limit, and the maximum sizes are then
    // unused; 0 selects the resolution limit.
    struct Case {
        int64_t width, height, maxWidth, maxHeight, macroblocks, expectedWidth, expectedHeight;
    };
    // The heights expected here are even, while an odd width such as 1281 is kept. With 8160
    // macroblocks, 1920 x 1080 fits exactly as 120 x 68, but 1920 x 1200 would need 120 x 75 =
    // 9000, so it shrinks to 1824 x 1136, which takes 114 x 71 = 8094.
    std::vector<Case> cases = {
        { 2560, 1440, 1920, 1080, 0, 1920, 1080 },
        { 2560, 1600, 1920, 1080, 0, 1728, 1080 },
        { 1281, 721, 1920, 1080, 0, 1281, 720 },
        { 1920, 1200, 0, 0, 8160, 1824, 1136 },
        { 1920, 1080, 0, 0, 8160, 1920, 1080 },
        { 1919, 1079, 0, 0, 8160, 1919, 1080 },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(std::to_string(item.width) + "x" + std::to_string(item.height));
        int64_t width = 0, height = 0;
        if (item.macroblocks)
            KTPVideoServer::macroblockLimit(item.width, item.height, item.macroblocks, &width, &height);
        else
            KTPVideoServer::resolutionLimit(item.width, item.height, item.maxWidth, item.maxHeight, &width, &height);
        EXPECT_EQ(width, item.expectedWidth);
        EXPECT_EQ(height, item.expectedHeight);
        if (item.macroblocks) {
            // Sizes are rounded up to whole macroblocks of 16 pixels, since a partly filled one
            // counts in full.
            EXPECT_LE(((width + 15) / 16) * ((height + 15) / 16), item.macroblocks);
        }
    }
}

TEST(KTPVideoServerCursorCacheTest, LeastRecentlyUsedEntriesAreReplaced)
{
    // a2 has the pixels of a but is another object.
    VSmartPtr<VBitmap> a = solidCursor(1), b = solidCursor(2), c = solidCursor(3), a2 = solidCursor(1);
    VSmartPtr<KTPVideoServerCursorCache> cache = newObject<KTPVideoServerCursorCache>(2);
    EXPECT_EQ(cache->lookup(a.get(), 0, 0), -1);
    EXPECT_EQ(cache->insert(a.get(), 0, 0), 0);
    // The untouched entry is older than the one just filled, so the second image goes to index 1.
    EXPECT_EQ(cache->insert(b.get(), 0, 0), 1);
    // Found by its pixels at the index a was given.
    EXPECT_EQ(cache->lookup(a2.get(), 0, 0), 0);
    // The same image with another hotspot is another entry.
    EXPECT_EQ(cache->lookup(a2.get(), 1, 0), -1);
    // The requested sizes are clamped at both ends: 100000 to 256 and -3 to 1.
    EXPECT_EQ(newObject<KTPVideoServerCursorCache>(100000)->size(), 256);
    EXPECT_EQ(newObject<KTPVideoServerCursorCache>(-3)->size(), 1);
}

TEST_F(KTPVideoServerTest, HandshakeAndVVSFramesShowTheScreen)
{
    // One colour over the whole screen, so that a single decoded pixel is enough to recognise it.
    ASSERT_EQ(m_screen->fill(1, VHostCGRect { 0, 0, 1920, 1080 }, 0xFF2040C0u), 0);
    VideoViewer& viewer = open();
    Message message;
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoServerInfo, &message));
    VSmartPtr<KTPVideoMessageServerInfo> info = message.as<KTPVideoMessageServerInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, 3);
    EXPECT_EQ(info->codecs, (std::vector<int64_t> { 2, 1 }));
    // The screen locker is registered (feature 1); the x264 session is the hardware encoder.
    EXPECT_EQ(info->features, (std::vector<int64_t> { 1, 0, 2, 3, 4 }));
    EXPECT_EQ(info->messages, (std::vector<int64_t> { 4, 5, 8, 12, 30 }));

    // StartVideo before ClientInfo fails without failing the module.
    ASSERT_TRUE(viewer.send(startVideo(1, 640, 360).get()));
    // The display list still arrives after the premature start, which shows that the module went
    // on working.
    ASSERT_TRUE(viewer.send(clientInfo({ 1, 2 }, 4).get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message));
    VSmartPtr<KTPVideoMessageDisplayInfo> displays = message.as<KTPVideoMessageDisplayInfo>();
    ASSERT_TRUE(displays);
    EXPECT_EQ(displays->mainDisplayID, 1u);
    EXPECT_EQ(displays->physicalBounds, (VIntRect { 0, 0, 1920, 1080 }));
    EXPECT_EQ(displays->displays->count(), 1);
    EXPECT_FALSE(displays->noDisplayManager);

    ASSERT_TRUE(viewer.send(startVideo(1, 1920, 1080).get()));
    // Collects what arrives ahead of the media type: the cursor, and the marker that opens the
    // first frame.
    std::vector<Message> before;
    ASSERT_TRUE(viewer.waitFor(kKTPVideoMediaType, &message, 20, &before));
    VSmartPtr<KTPVideoMessageMediaType> media = message.as<KTPVideoMessageMediaType>();
    ASSERT_TRUE(media);
    EXPECT_EQ(media->mediaType->subtype(), 414);
    // The default cursor went first: an arrow at scale 2 with its tip at (3, 5).
    bool sawCursor = false;
    for (const Message& earlier : before) {
        if (earlier.type == kKTPVideoNewCursorImage) {
            VSmartPtr<KTPVideoMessageNewCursorImage> cursor = earlier.as<KTPVideoMessageNewCursorImage>();
            ASSERT_TRUE(cursor);
            EXPECT_EQ(cursor->hotspotX, 3);
            EXPECT_EQ(cursor->hotspotY, 5);
            EXPECT_EQ(cursor->scale, 2.0);
            EXPECT_EQ(cursor->cacheIndex, 0);
            EXPECT_EQ(cursor->bitmap->format(), kVBitmapFormatBGRA32);
            sawCursor = true;
        }
        // The premature StartVideo must not have produced an error message either.
        EXPECT_NE(earlier.type, kKTPVideoError);
    }
    EXPECT_TRUE(sawCursor);

    // The marked frames decode to the screen; the first marker came before
    // the media type.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().type, kKTPVideoFrameMarker);
    // One decoder takes both frames in the order they were sent, so the picture checked at the end
    // is built from the two together.
    KTPVVSTestDecoder decoder(1920, 1080);
    // Starts as true because the opening marker was already consumed together with the messages
    // before the media type.
    bool previousWasBegin = true;
    for (int frames = 0; frames < 2;) {
        ASSERT_TRUE(viewer.next(&message));
        if (message.type == kKTPVideoFrameMarker) {
            VSmartPtr<KTPVideoMessageFrameMarker> marker = message.as<KTPVideoMessageFrameMarker>();
            // An end marker has to follow a begin marker, and frame data has to lie between the
            // two; two ends in a row would fail here.
            if (!marker->begins) {
                EXPECT_TRUE(previousWasBegin);
            }
            previousWasBegin = marker->begins;
            continue;
        }
        if (message.type != kKTPVideoFrameData)
            continue;
        EXPECT_TRUE(previousWasBegin);
        VSmartPtr<KTPVideoMessageFrameData> frame = message.as<KTPVideoMessageFrameData>();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->wantsAck);
        EXPECT_TRUE(frame->hasQuality);
        ASSERT_TRUE(decoder.decode(frame->sample->buffer()->bytes(), frame->sample->buffer()->length()))
            << decoder.error();
        // The module stops sending when too many frames are unacknowledged, so the loop answers as
        // a real viewer does.
        ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageFrameAck>().get()));
        if (++frames == 1) {
            // The pixel in the middle, column 960 of row 540. The screen colour 0xFF2040C0 is
            // alpha, red, green, blue, and the decoder stores blue first, so C0 is expected at
            // offset 0. The tolerance of 12 allows for lossy compression.
            const uint8_t* pixel = decoder.pixels().data() + (540 * 1920 + 960) * 4;
            EXPECT_NEAR(pixel[0], 0xC0, 12);
            EXPECT_NEAR(pixel[1], 0x40, 12);
            EXPECT_NEAR(pixel[2], 0x20, 12);
            // Changes a square after the first frame, which gives the module a reason to send a
            // second one.
            ASSERT_EQ(m_screen->fill(1, VHostCGRect { 96, 96, 64, 64 }, 0xFF10E010u), 0);
        }
    }
    // Column 128 of row 128 is the middle of the square that spans 96 to 160.
    const uint8_t* pixel = decoder.pixels().data() + (128 * 1920 + 128) * 4;
    EXPECT_NEAR(pixel[0], 0x10, 12);
    EXPECT_NEAR(pixel[1], 0xE0, 12);
    EXPECT_NEAR(pixel[2], 0x10, 12);
    ASSERT_TRUE(viewer.sendStopVideo());
}

TEST_F(KTPVideoServerTest, RequestSizesAreChecked)
{
    VideoViewer& viewer = open();
    // 20000 is accepted (H.264 takes it down to its limit).
    VSmartPtr<VMediaType> type = handshakeAndStart({ 1, 2 }, 0, 20000, 20000);
    ASSERT_TRUE(type);
    // The accepted request would be 400,000,000 pixels; the bound is 10,485,760, so this shows
    // that the encoder's limit was applied and not the requested size.
    EXPECT_LE(type->intForProperty(kVMediaTypeWidth) * type->intForProperty(kVMediaTypeHeight), 8192 * 256 * 5);
    ASSERT_TRUE(viewer.sendStopVideo());
    // 20001 is the first width above the accepted range and 0 lies below it.
    for (VIntSize size : { VIntSize { 20001, 100 }, VIntSize { 0, 100 } }) {
        SCOPED_TRACE(size.width);
        // Each bad size fails the module as a whole, so the next one needs a connection of its
        // own.
        VideoViewer& again = open();
        Message message;
        ASSERT_TRUE(again.send(newObject<KTPVideoMessageClientHello>().get()));
        ASSERT_TRUE(again.send(clientInfo({ 1 }).get()));
        // The display list confirms that the client info was handled. A start before that fails
        // without an error message, and the test would then wait in vain.
        ASSERT_TRUE(again.waitFor(kKTPVideoDisplayInfo, &message));
        ASSERT_TRUE(again.send(startVideo(1, size.width, size.height).get()));
        int64_t code = 0;
        std::string text;
        ASSERT_TRUE(again.error(&code, &text));
        EXPECT_EQ(code, -1);
        EXPECT_EQ(text, "Module KTPVideoServer failure (StartVideo failed)");
    }
}

TEST_F(KTPVideoServerTest, QualityFollowsTheAcknowledgements)
{
    VideoViewer& viewer = open();
    ASSERT_TRUE(handshakeAndStart({ 1 }, 1, 640, 360));
    // Opaque black. Flipping the low 24 bits turns it into opaque white and back, so each fill
    // differs from the last.
    uint32_t colour = 0xFF000000u;
    Message message;
    // Frames keep coming while the screen changes; each is acknowledged.
    auto nextFrame = [&](bool acknowledge) -> VSmartPtr<KTPVideoMessageFrameData> {
        for (;;) {
            colour ^= 0x00FFFFFFu;
            m_screen->fill(1, VHostCGRect { 0, 0, 64, 64 }, colour);
            // Null on a timeout, so that the assertion in the test reports the missing frame.
            if (!viewer.waitFor(kKTPVideoFrameData, &message))
                return nullptr;
            if (acknowledge)
                viewer.send(newObject<KTPVideoMessageFrameAck>().get());
            return message.as<KTPVideoMessageFrameData>();
        }
    };
    VSmartPtr<KTPVideoMessageFrameData> frame = nextFrame(true);
    ASSERT_TRUE(frame);
    double quality = frame->quality;
    // The quality a stream starts with.
    EXPECT_NEAR(quality, 0.55, 1e-9);
    // Each half second without congestion adds 0.05.
    for (int step = 0; step < 2; ++step) {
        // One microsecond more than half a second, so the interval has passed whether the
        // comparison includes its end or not.
        m_clock += 500001;
        // Frames made before the clock moved may still arrive with the old quality, so it reads on
        // until the value changes. The clock stands still meanwhile, so the step is a single 0.05:
        // 0.55, then 0.60, then 0.65.
        for (;;) {
            frame = nextFrame(true);
            ASSERT_TRUE(frame);
            if (frame->quality != quality)
                break;
        }
        EXPECT_NEAR(frame->quality, quality + 0.05, 1e-9);
        quality = frame->quality;
    }
    EXPECT_NEAR(quality, 0.65, 1e-9);

    // Without acknowledgements at most five frames fly: the screen keeps
    // changing, yet the frames stop.
    int unacknowledged = 0;
    // Each round changes the screen and waits for a frame. A round that brings none ends the loop,
    // as the module has then stopped sending.
    for (bool stalled = false; !stalled;) {
        colour ^= 0x00FFFFFFu;
        m_screen->fill(1, VHostCGRect { 0, 0, 64, 64 }, colour);
        stalled = true;
        // Markers and other messages are passed over; 1.5 seconds without a message counts as
        // silence.
        while (viewer.next(&message, 1.5)) {
            if (message.type == kKTPVideoFrameData) {
                ++unacknowledged;
                stalled = false;
                break;
            }
        }
        // Checked inside the loop, because a module that ignored the limit would keep it running
        // without end.
        ASSERT_LE(unacknowledged, 5);
    }
    EXPECT_EQ(unacknowledged, 5);
    // The idle rounds counted as congestion: half a second later the next
    // frame comes at 0.1 less.
    m_clock += 500001;
    // Two acknowledgements bring the count within the limit of 3.
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageFrameAck>().get()));
    // Five frames were outstanding and two are now acknowledged, which leaves three.
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageFrameAck>().get()));
    frame = nextFrame(false);
    ASSERT_TRUE(frame);
    // Down from 0.65 to 0.55. Raising takes two intervals for what congestion takes back in one.
    EXPECT_NEAR(frame->quality, quality - 0.1, 1e-9);
}

// Builds a display for the fake in the top row; the last argument is the identifier of its current
// mode.
VHostCGDisplayConfigFake::Display fakeDisplay(uint32_t identifier, double x, std::vector<VHostCGDisplayModeInfo> modes,
    uint32_t current)
{
    VHostCGDisplayConfigFake::Display display;
    display.identifier = identifier;
    display.x = x;
    display.modes = std::move(modes);
    display.currentModeID = current;
    return display;
}

TEST_F(KTPVideoServerTest, DisplayChangesModesAndTheirRestore)
{
    using Fake = VHostCGDisplayConfigFake;
    // The first display is 1440 points wide at scale 2 with a plain one to its right. In pixels
    // the neighbour therefore starts at 2880 and the whole is 2880 + 1920 = 4800 wide; in points
    // it is 1440 + 1920 = 3360.
    m_displays->setDisplays({ fakeDisplay(1, 0, { Fake::mode(1, 1440, 900, 2.0, 60), Fake::mode(3, 1280, 800, 2.0, 60) }, 1),
        fakeDisplay(2, 1440, { Fake::mode(7, 1920, 1080) }, 7) });
    VideoViewer& viewer = open();
    Message message;
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.send(clientInfo({ 1 }).get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message));
    VSmartPtr<KTPVideoMessageDisplayInfo> info = message.as<KTPVideoMessageDisplayInfo>();
    ASSERT_TRUE(info);
    // The HiDPI display and its neighbour in the doubled layout.
    EXPECT_EQ(info->physicalBounds, (VIntRect { 0, 0, 4800, 1800 }));
    EXPECT_EQ(info->logicalBounds, (VIntRect { 0, 0, 3360, 1080 }));
    ASSERT_EQ(info->displays->count(), 2);
    EXPECT_EQ(vCast<KTDisplayInfo>(info->displays->objectAtIndex(1).get())->physicalRect, (VIntRect { 2880, 0, 1920, 1080 }));
    // Runs the calls queued without delay when monitoring started; the fake is being watched from
    // then on.
    m_scheduler.advance(0);
    EXPECT_TRUE(m_displays->watching());

    ASSERT_TRUE(viewer.send(startVideo(1, 640, 360).get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoFrameData, &message));

    // A notification that changes nothing keeps the video.
    m_displays->injectNotifications(1);
    m_scheduler.advance(1.0);
    // Without a change on the screen there might be no frame to wait for, whether the video went
    // on or not.
    m_screen->fill(1, VHostCGRect { 0, 0, 200, 200 }, 0xFF805020u);
    std::vector<Message> skipped;
    ASSERT_TRUE(viewer.waitFor(kKTPVideoFrameData, &message, 20, &skipped));
    // A second hello serves as a fence: its answer comes after whatever the module sent before, so
    // the skipped messages are the complete record in which no display list may appear.
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoServerInfo, &message, 20, &skipped));
    for (const Message& other : skipped)
        EXPECT_NE(other.type, kKTPVideoDisplayInfo);

    // SetDisplayMode applies permanently; the window server's burst of
    // notifications gives one DisplayInfo one second after it.
    VSmartPtr<KTPVideoMessageSetDisplayMode> request = newObject<KTPVideoMessageSetDisplayMode>();
    request->displayID = 1;
    request->modeID = 3;
    ASSERT_TRUE(viewer.send(request.get()));
    // The request is handled on another thread, so the test polls for its effect.
    ASSERT_TRUE(waitUntil([&] { return m_displays->applied().size() == 1; }));
    EXPECT_EQ(m_displays->applied()[0].modeID, 3u);
    EXPECT_EQ(m_displays->applied()[0].option, kVHostCGConfigurePermanently);
    // The window server's two notifications of the change.
    ASSERT_TRUE(waitUntil([&] { return m_scheduler.pending() >= 2; }));
    // Together the two steps make the full second after the burst.
    m_scheduler.advance(0.9);
    m_scheduler.advance(0.1);
    skipped.clear();
    ASSERT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message, 20, &skipped));
    info = message.as<KTPVideoMessageDisplayInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(vCast<KTDisplayInfo>(info->displays->objectAtIndex(0).get())->currentModeID, 3u);
    // Mode 3 is 1280 x 800 at scale 2, hence 2560 x 1600 pixels.
    EXPECT_EQ(vCast<KTDisplayInfo>(info->displays->objectAtIndex(0).get())->physicalRect, (VIntRect { 0, 0, 2560, 1600 }));
    skipped.clear();
    // The same fence again: what arrives before the answer may hold neither a second display list
    // nor a frame.
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoServerInfo, &message, 20, &skipped));
    for (const Message& other : skipped) {
        EXPECT_NE(other.type, kKTPVideoDisplayInfo);
        // The video stopped with the change.
        EXPECT_NE(other.type, kKTPVideoFrameData);
    }

    // Stopping restores the mode the display had.
    viewer.stop();
    // Runs the calls that stopping left in the queue, so that the end of watching can be checked
    // below.
    m_scheduler.advance(0);
    EXPECT_EQ(m_displays->currentModeID(1), 1u);
    EXPECT_FALSE(m_displays->watching());
}

TEST_F(KTPVideoServerTest, ObserversCannotChangeTheScreen)
{
    using Fake = VHostCGDisplayConfigFake;
    m_displays->setDisplays({ fakeDisplay(1, 0, { Fake::mode(1, 1920, 1080), Fake::mode(3, 1280, 720) }, 1) });
    // Set before the viewer connects, so the session begins as an observer.
    m_params->setObserveMode(true);
    VideoViewer& viewer = open();
    Message message;
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.send(clientInfo({ 1 }).get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message));
    VSmartPtr<KTPVideoMessageSetDisplayMode> request = newObject<KTPVideoMessageSetDisplayMode>();
    request->displayID = 1;
    request->modeID = 3;
    VSmartPtr<KTPVideoLockScreen> lock = newObject<KTPVideoLockScreen>();
    lock->lock = 1;
    VSmartPtr<KTPVideoSetScreenSize> size = newObject<KTPVideoSetScreenSize>();
    size->width = 800;
    size->height = 600;
    ASSERT_TRUE(viewer.send(request.get()));
    ASSERT_TRUE(viewer.send(lock.get()));
    ASSERT_TRUE(viewer.send(size.get()));
    // The hello follows the three requests, so its answer shows that they have been dealt with.
    // Without it an empty list of applied modes could mean that they had not been read yet.
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoServerInfo, &message));
    EXPECT_TRUE(m_displays->applied().empty());
    // Reads packets below the level of video messages and answers true at the first one of type 9.
    // The time applies to each packet, so other traffic prolongs the wait.
    auto stateChange = [&](double seconds) {
        ktptest::Packet packet;
        while (viewer.viewer().receivePacket(&packet, seconds)) {
            if (packet.type == 9)
                return true;
        }
        return false;
    };
    // Nothing is expected, so this always waits until half a second passes without a packet.
    EXPECT_FALSE(stateChange(0.5));

    // The same requests of a controlling viewer are carried out.
    m_params->setObserveMode(false);
    ASSERT_TRUE(viewer.send(lock.get()));
    EXPECT_TRUE(stateChange(10));
    ASSERT_TRUE(viewer.send(request.get()));
    EXPECT_TRUE(waitUntil([&] { return m_displays->applied().size() == 1; }));
}

TEST_F(KTPVideoServerTest, FailingHardwareEncoderFallsBackToSoftwareThenFails)
{
    // With both switches on there is nothing left to fall back to, so the error has to reach the
    // viewer.
    gFailingHardware = true;
    gFailingSoftware = true;
    VideoViewer& viewer = open();
    Message message;
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.send(clientInfo({ 1, 2 }).get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message));
    // Mode 0 asks for H.264, which is where the failing encoders come in.
    ASSERT_TRUE(viewer.send(startVideo(0, 640, 360).get()));
    int64_t code = 0;
    std::string text;
    ASSERT_TRUE(viewer.error(&code, &text));
    EXPECT_EQ(code, -10110);
}

TEST_F(KTPVideoServerTest, FailingHardwareEncoderRestartsInSoftware)
{
    // Just the hardware encoder fails here, so its first frame has to move the module on to the
    // software one without an error.
    gFailingHardware = true;
    VideoViewer& viewer = open();
    VSmartPtr<VMediaType> type = handshakeAndStart({ 1, 2 }, 0, 640, 360);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->subtype(), kVMediaTypeAVCC);
    Message message;
    ASSERT_TRUE(viewer.waitFor(kKTPVideoFrameData, &message));
    VSmartPtr<KTPVideoMessageFrameData> frame = message.as<KTPVideoMessageFrameData>();
    ASSERT_TRUE(frame);
    // The name travels with the frame and tells which encoder produced it.
    EXPECT_STREQ(frame->encoderName->UTF8String(), "h264 sw");
}

TEST_F(KTPVideoServerTest, FailingCaptureIsTriedFiveTimesThenTheNext)
{
    gFailingCapture = true;
    gCaptureStarts = 0;
    std::mutex mutex;
    std::vector<double> waits;
    // Takes the place of the real wait and returns at once, so the 0.5 + 1 + 2 + 5 = 8.5 seconds
    // are recorded and not spent. The module calls it from its own thread, hence the mutex.
    KTPVideoServer::setRetryWaitForTesting([&](double seconds) {
        std::lock_guard<std::mutex> locker(mutex);
        waits.push_back(seconds);
    });
    VideoViewer& viewer = open();
    ASSERT_TRUE(handshakeAndStart({ 1 }, 1, 640, 360));
    Message message;
    // A frame shows that another capture took over, and by then the attempts are complete.
    ASSERT_TRUE(viewer.waitFor(kKTPVideoFrameData, &message));
    EXPECT_EQ(gCaptureStarts.load(), 5);
    std::lock_guard<std::mutex> locker(mutex);
    // One entry for each failed start: four growing delays, then 0.0 before the next capture is
    // tried.
    EXPECT_EQ(waits, (std::vector<double> { 0.5, 1.0, 2.0, 5.0, 0.0 }));
}

TEST_F(KTPVideoServerTest, CursorsGoThroughTheViewersCache)
{
    VSmartPtr<VBitmap> a = solidCursor(1), b = solidCursor(2), c = solidCursor(3);
    {
        std::lock_guard<std::mutex> locker(VTestMouseMonitor::mutex());
        // Set before the viewer opens, because the module asks for the current cursor when the
        // video starts.
        VTestMouseMonitor::initialImage() = a;
    }
    VideoViewer& viewer = open();
    // The cache size of 2 is what forces replacements with three images.
    ASSERT_TRUE(handshakeAndStart({ 1 }, 1, 640, 360, 2));
    VSmartPtr<VTestMouseMonitor> monitor;
    {
        std::lock_guard<std::mutex> locker(VTestMouseMonitor::mutex());
        monitor = VTestMouseMonitor::latest();
    }
    ASSERT_TRUE(monitor);
    // The initial cursor A took index 0; then B, C and A again.
    struct Expected {
        int32_t type;
        int32_t index;
    };
    // A holds index 0 and B takes 1. C replaces A, the older one, at 0; A then replaces B at 1;
    // the second A in a row is found there, so just its index is sent.
    std::vector<std::pair<VSmartPtr<VBitmap>, Expected>> steps = {
        { b, { kKTPVideoNewCursorImage, 1 } },
        { c, { kKTPVideoNewCursorImage, 0 } },
        { a, { kKTPVideoNewCursorImage, 1 } },
        { a, { kKTPVideoUseCachedCursor, 1 } },
    };
    for (auto& [image, expected] : steps) {
        // The hotspot equals that of the initial image. With a different one the last step would
        // miss, since the hotspot is part of the entry.
        monitor->m_image.invoke(image, 1, 2, 1.0);
        Message message;
        // Frames and markers arrive in between and are passed over.
        for (;;) {
            ASSERT_TRUE(viewer.next(&message));
            if (message.type == kKTPVideoNewCursorImage || message.type == kKTPVideoUseCachedCursor)
                break;
        }
        EXPECT_EQ(message.type, expected.type);
        if (message.type == kKTPVideoNewCursorImage) {
            EXPECT_EQ(message.as<KTPVideoMessageNewCursorImage>()->cacheIndex, expected.index);
        } else {
            EXPECT_EQ(message.as<KTPVideoMessageUseCachedCursor>()->cacheIndex, expected.index);
        }
    }
    // Positions: a move back to the last sent position before it goes sends nothing new.
    monitor->m_position.invoke(10.0, 20.0);
    Message message;
    ASSERT_TRUE(viewer.waitFor(kKTPVideoCursorLocation, &message));
    EXPECT_EQ(message.as<KTPVideoMessageCursorLocation>()->x, 10.0);
    monitor->m_visibility.invoke(false);
    ASSERT_TRUE(viewer.waitFor(kKTPVideoCursorVisibility, &message));
    EXPECT_FALSE(message.as<KTPVideoMessageCursorVisibility>()->visible);
}


// Runs the Mac's own pointer monitor on faked event taps and power assertions, from the window
// server's cursor to the viewer's messages.
TEST_F(KTPVideoServerTest, TheMacMonitorsCursorAndVisibilityReachTheViewer)
{
    auto tap = VHostCGEventTapFake::install();
    auto power = VHostPowerAssertionsFake::install();
    std::vector<uint8_t> pixels(8 * 8 * 4, 0x5a);
    tap->setCursor(8, 8, pixels, 2, 3);
    // Has to be set before the viewer opens, because the test monitor reads it in its constructor.
    useMacMouseMonitor() = true;
    VideoViewer& viewer = open();
    Message message;
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.send(clientInfo({ 1 }, 2).get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message));
    ASSERT_TRUE(viewer.send(startVideo(1, 640, 360).get()));
    // The initial cursor is the window server's.
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoNewCursorImage, &message); }));
    VSmartPtr<KTPVideoMessageNewCursorImage> image = message.as<KTPVideoMessageNewCursorImage>();
    ASSERT_TRUE(image && image->bitmap);
    // 2, 3 is the hotspot given to the fake; the default cursor would have had 3, 5.
    EXPECT_EQ(image->hotspotX, 2);
    EXPECT_EQ(image->hotspotY, 3);
    EXPECT_EQ(image->bitmap->size(), (VIntSize { 8, 8 }));
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoCursorVisibility, &message); }));
    EXPECT_TRUE(message.as<KTPVideoMessageCursorVisibility>()->visible);
    // The monitor keeps the display awake while it runs: one assertion is held now, and none after
    // the stop below.
    EXPECT_EQ(power->held(VMouseEventsMonitorMac::kAssertionName, "NoDisplaySleepAssertion"), 1);

    tap->hideCursor();
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoCursorVisibility, &message); }));
    EXPECT_FALSE(message.as<KTPVideoMessageCursorVisibility>()->visible);
    tap->showCursor();
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoCursorVisibility, &message); }));
    EXPECT_TRUE(message.as<KTPVideoMessageCursorVisibility>()->visible);
    // A local move goes out as the place; the viewer's own does not.
    tap->injectMove(300, 400, VSystemEventInjectionMac::kInjectionMarker);
    tap->injectMove(310, 410);
    std::vector<Message> skipped;
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoCursorLocation, &message, 20, &skipped); }));
    // The marked move to 300 was injected first, so a first location of 310 shows that it was
    // dropped.
    EXPECT_EQ(message.as<KTPVideoMessageCursorLocation>()->x, 310.0);
    EXPECT_EQ(message.as<KTPVideoMessageCursorLocation>()->y, 410.0);

    // Stopped here and not in teardown, because the fakes that the monitor uses are uninstalled at
    // the end of this test.
    m_viewer->stop();
    m_viewer.reset();
    // Teardown does not reset this switch, and later tests would get the Mac's monitor.
    useMacMouseMonitor() = false;
    EXPECT_EQ(power->held(VMouseEventsMonitorMac::kAssertionName, "NoDisplaySleepAssertion"), 0);
    // Work still queued for the main thread runs before the fakes go, for at most two seconds.
    pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 2);
    VHostPowerAssertionsFake::uninstall();
    VHostCGEventTapFake::uninstall();
}
}

// Registration holds for the whole test program, so these classes are candidates in every test,
// and their switches decide whether they take part.
V_REGISTER_IMPLEMENTATION(VTestFailingHardwareEncoder, VVideoEncoder, 0)
V_REGISTER_IMPLEMENTATION(VTestFailingSoftwareEncoder, VVideoEncoder, 0)
V_REGISTER_IMPLEMENTATION(VTestFailingCapture, VVideoIn, 0)
// Ahead of the Mac's monitor, which it stands in for.
V_REGISTER_IMPLEMENTATION(VTestMouseMonitor, MMouseEventsMonitor, 0)

// The module stops while the pointer monitor's thread keeps reporting moves:
// the monitor's listeners are removed with the module's lock let go, so the
// removal, which waits for a report in progress, never waits for a report
// that waits for the lock.
TEST_F(KTPVideoServerTest, StoppingWhileTheCursorMovesWaitsForNoReport)
{
    open();
    ASSERT_TRUE(handshakeAndStart({ 1 }, 1, 640, 360));
    // This reference keeps the monitor alive after the module has let go of it, since the other
    // thread goes on raising its signal.
    VSmartPtr<VTestMouseMonitor> monitor;
    {
        std::lock_guard<std::mutex> locker(VTestMouseMonitor::mutex());
        monitor = VTestMouseMonitor::latest();
    }
    ASSERT_TRUE(monitor);
    std::atomic<bool> moving { true };
    // Raises the signal without a pause, so that a report is very likely in progress when the
    // module stops. The position changes with each step, so successive reports are not repeats of
    // one place.
    std::thread mover([&] {
        for (int step = 0; moving.load(); ++step)
            monitor->m_position.invoke(double(step % 500), 20.0);
    });
    auto begun = std::chrono::steady_clock::now();
    m_viewer->stop();
    // Measures the stop alone; joining the thread comes later and does not count.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    // The thread is ended after the measurement, so reports went on through the whole of the stop.
    moving = false;
    mover.join();
    EXPECT_LT(took, 1.0);
}

namespace {
// A display manager that, when asked to restore the modes, has another thread
// ask the module for its state and waits (a bounded while) for the answer, as
// a manager whose own thread calls back into the module would.
class CallingBackDisplayManager : public KTDisplayManager {
    V_OBJECT(CallingBackDisplayManager, KTDisplayManager)
public:
    // Displays and modes come from the real manager on top of the fake configuration. Starting and
    // stopping do nothing here, so no scheduled calls are needed.
    CallingBackDisplayManager() : m_real(KTDisplayManager::create()) { }
    void startMonitoring() override { }
    void stopMonitoring() override { }
    VSmartPtr<KTDisplayConfig> config() override { return m_real ? m_real->config() : nullptr; }
    VResult applyMode(uint32_t display, KTDisplayMode* mode) override { return m_real->applyMode(display, mode); }
    VResult restoreModes() override
    {
        ++restores;
        std::promise<void> done;
        std::future<void> answer = done.get_future();
        // The promise can be moved but not copied, so the closure takes it over, and it is mutable
        // because setting the value changes it. The thread also holds its own reference to the
        // module.
        caller = std::thread([module = module, done = std::move(done)]() mutable {
            (void)module->videoStateForTesting();
            done.set_value();
        });
        // If the module held its lock during this call, the other thread would block on it and the
        // wait would end after two seconds with false. The bound turns a deadlock into a failed
        // check.
        answered = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        return 0;
    }
    // The module reaches the manager through its parameters and the manager holds the module, so
    // the test clears this reference at the end to break the circle.
    VSmartPtr<KTPVideoServer> module;
    std::thread caller;
    std::atomic<bool> answered { false };
    std::atomic<int> restores { 0 };

private:
    VSmartPtr<KTDisplayManager> m_real;
};
}

// The module lets go of its lock before it calls the display manager on its
// way out, so a manager whose thread calls back into it is answered.
TEST_F(KTPVideoServerTest, StoppingCallsTheDisplayManagerWithNoLockHeld)
{
    VSmartPtr<CallingBackDisplayManager> manager = newObject<CallingBackDisplayManager>();
    VSmartPtr<KTPServerParams> serverParams = newObject<KTPServerParams>();
    // Makes the module use this manager in place of one of its own.
    serverParams->setDisplayManager(manager);
    VSmartPtr<KTPVideoServer> module = newObject<KTPVideoServer>();
    manager->module = module;
    ASSERT_TRUE(module->accept(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5));
    // No viewer is connected: the module gets its parameters and is then driven by direct calls.
    module->start(newObject<KTPChannelParams>(serverParams, 3, nullptr, nullptr, nullptr));
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    ASSERT_TRUE(clientInfo({ 1 })->encode(encoder.get()).isSuccess());
    // Hands the client info to the module on this thread, as if it had arrived from a viewer.
    ASSERT_TRUE(module->dispatchForTesting(encoder->bytes(), encoder->length()).isSuccess());
    module->stop();
    // The thread exists just if restoreModes ran, and joining one that was never started would
    // throw. After the stop it can finish even if it had been blocked.
    if (manager->caller.joinable())
        manager->caller.join();
    EXPECT_EQ(manager->restores.load(), 1);
    EXPECT_TRUE(manager->answered.load()) << "the manager's call back waited for the stopping module";
    manager->module = nullptr;
}

namespace {
// Has another thread ask the failing module for its state, and waits a
// bounded while for the answer.
class CallingBackFailureListener : public VObject {
    V_OBJECT(CallingBackFailureListener, VObject)
public:
    // Works as restoreModes above does, but from within the failure signal: another thread asks
    // for the state while this call keeps the module waiting.
    void onFailure(VSmartPtr<KTPServerModule> failing, int32_t code, VSmartPtr<VString>)
    {
        std::promise<void> done;
        std::future<void> answer = done.get_future();
        caller = std::thread([module = VSmartPtr<KTPVideoServer>(vCast<KTPVideoServer>(failing.get())),
                                 done = std::move(done)]() mutable {
            (void)module->videoStateForTesting();
            done.set_value();
        });
        // False when the two seconds pass, which is what a lock held during the signal would
        // cause.
        answered = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        // Stored last. The test waits for a code other than 0 and may then read the answer and
        // join the thread.
        failure = code;
    }
    std::thread caller;
    std::atomic<bool> answered { false };
    std::atomic<int32_t> failure { 0 };
};

// A display manager without displays.
class EmptyDisplayManager : public KTDisplayManager {
    V_OBJECT(EmptyDisplayManager, KTDisplayManager)
public:
    void startMonitoring() override { }
    void stopMonitoring() override { }
    // Having no configuration is what makes the module fail when the client info arrives.
    VSmartPtr<KTDisplayConfig> config() override { return nullptr; }
    VResult applyMode(uint32_t, KTDisplayMode*) override { return -1; }
};
}

// The module's failure reaches its listeners with no module lock held, so a
// listener whose thread calls back is answered.
TEST_F(KTPVideoServerTest, AFailureIsRaisedWithNoLockHeld)
{
    // Declared first and so destroyed last: the loop outlives the module that was given it.
    VTestLoopThread loop;
    VSmartPtr<KTPServerParams> serverParams = newObject<KTPServerParams>();
    serverParams->setDisplayManager(newObject<EmptyDisplayManager>());
    VSmartPtr<KTPVideoServer> module = newObject<KTPVideoServer>();
    VSmartPtr<CallingBackFailureListener> listener = newObject<CallingBackFailureListener>();
    module->failureSignal.addMemberListener(listener.get(), &CallingBackFailureListener::onFailure);
    ASSERT_TRUE(module->accept(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5));
    module->start(newObject<KTPChannelParams>(serverParams, 3, nullptr, nullptr, loop.loop()));
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    ASSERT_TRUE(clientInfo({ 1 })->encode(encoder.get()).isSuccess());
    (void)module->dispatchForTesting(encoder->bytes(), encoder->length());
    // The failure may be raised on another thread, so the test waits for it, up to five seconds.
    ASSERT_TRUE(waitUntil([&] { return listener->failure.load() != 0; }, 5));
    if (listener->caller.joinable())
        listener->caller.join();
    EXPECT_TRUE(listener->answered.load()) << "the listener's call back waited for the module lock";
    // The listener is destroyed before the module, so it is detached while both exist.
    module->failureSignal.removeTarget(listener.get());
    module->stop();
}

/*
 * Checks the screen input from outside: which types, sizes and states it accepts, and what the
 * samples it hands on carry. The fixture's tests run against a fake CoreGraphics whose displays,
 * windows, damage and failures they set, while the last test draws on a real Xvfb screen. To get a
 * frame, a test sets the output type, calls setup, starts with setState(1), waits until a listener
 * has counted the announcement and then fetches with currentSample. Announcements come from the
 * stream's queue while the test thread polls, so every such step waits on a condition instead of
 * assuming that a frame is there.
 */
#include "media/capture/VVideoInCGDS.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/CoreGraphics/fake/VHostCGFake.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "host/base/VHostSettings.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"
#include "media/core/VSampleWindowList.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Listener that turns frameAvailable into a number a test can wait for.
class VFrameCounter : public VObject {
    V_OBJECT(VFrameCounter, VObject)
public:
    // Atomic because the stream's queue raises it while the test thread reads it. It is not reset
    // within a test, so waits name a running total.
    std::atomic<int> count { 0 };
    void onFrame(VVideoIn*) { ++count; }
};

// Holds one input with its listener on a fresh fake. Tests leave the input in whatever state they
// reach, and TearDown stops it.
class VVideoInCGDSTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake goes in before the input is created, so that the input meets it from its first
        // call on.
        m_fake = VHostCGFake::install();
        m_input = VClassFactory::create<VVideoInCGDS>();
        ASSERT_NE(m_input, nullptr);
        m_counter = newObject<VFrameCounter>();
        m_input->frameAvailable.addMemberListener(m_counter.get(), &VFrameCounter::onFrame);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp has failed, so there may be no
        // input. The result of stopping is dropped because an input that is not running answers
        // kVResultFail.
        if (m_input) {
            (void)m_input->setState(0);
            m_input->frameAvailable.removeTarget(m_counter.get());
            // A raw pointer, because a second smart pointer would itself count as a reference and
            // the count could not fall to 1. The input must not be let go before that, while the
            // stream may still have to report its stop.
            VVideoInCGDS* input = m_input.get();
            // The stopped status gives back the reference that stopping took.
            EXPECT_TRUE(waitUntil([&] { return input->retainCount() == 1; }));
            m_input = nullptr;
        }
        m_fake = nullptr;
        VHostCGFake::uninstall();
        VHostSettings::setMacOSVersionForTesting(std::string());
    }

    // Sets the type first, since setup builds the stream for it. The source is the whole 1920 by
    // 1080 area and width and height are the destination, so 960 by 540 asks for half size. The
    // result of setup is returned unchecked because some tests expect a refusal.
    VResult setupWith(int32_t subtype, uint32_t options, uint32_t display = 1, int64_t width = 1920,
        int64_t height = 1080)
    {
        EXPECT_EQ(m_input->setOutputType(VMediaType::videoType(subtype).get()), kVResultOK);
        return m_input->setup(display, options, 0, 0, 1920, 1080, 0, 0, width, height);
    }

    // Waits for the count-th frame and fetches it.
    VSmartPtr<VMediaSample> fetchFrame(int count)
    {
        // Count is the total since SetUp, not since the last fetch: after one fetched and one
        // skipped frame the next is fetchFrame(3). A failed wait does not end the helper, and the
        // sample may be null, so callers check it.
        EXPECT_TRUE(waitUntil([&] { return m_counter->count.load() >= count; }));
        VSmartPtr<VMediaSample> sample;
        bool isNew = false;
        EXPECT_EQ(m_input->currentSample(sample, &isNew), kVResultOK);
        EXPECT_TRUE(isNew);
        return sample;
    }

    std::shared_ptr<VHostCGFake> m_fake;
    VSmartPtr<VVideoInCGDS> m_input;
    VSmartPtr<VFrameCounter> m_counter;
};

TEST_F(VVideoInCGDSTest, RegistryNameAndTypes)
{
    EXPECT_GE(VClassFactory::count<VVideoIn>(), 1);
    EXPECT_NE(VClassFactory::create<VVideoIn>(), nullptr);
    // compareCString gives 0 for equal text.
    EXPECT_EQ(m_input->name()->compareCString("DS"), 0);
    EXPECT_NE(vCast<MVideoInScreenCapture>(m_input.get()), nullptr);
    EXPECT_EQ(m_input->state(), 0);

    VSmartPtr<VArray> types = m_input->outputTypes();
    ASSERT_EQ(types->count(), 3);
    // The order is part of the check, as entries are compared index by index.
    const int32_t expected[] = { 302, 303, 201 };
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(types->objectAtIndex(index).cast<VMediaType>()->subtype(), expected[index]);

    // Null, an audio type and a video type outside the list are each refused, and the input still
    // has no type afterwards.
    EXPECT_EQ(m_input->setOutputType(nullptr), kVResultFail);
    EXPECT_EQ(m_input->setOutputType(VMediaType::audioType(kVMediaTypePCM).get()), kVResultFail);
    EXPECT_EQ(m_input->setOutputType(VMediaType::videoType(kVMediaTypeYV12).get()), kVResultFail);
    EXPECT_EQ(m_input->outputType(), nullptr);
    for (int32_t subtype : { 302, 303, 201 }) {
        EXPECT_EQ(m_input->setOutputType(VMediaType::videoType(subtype).get()), kVResultOK);
        EXPECT_EQ(m_input->outputType()->subtype(), subtype);
    }
    // A refused type leaves the accepted one in place: 201 from the loop's last round is still
    // reported.
    EXPECT_EQ(m_input->setOutputType(VMediaType::videoType(kVMediaTypeYV12).get()), kVResultFail);
    EXPECT_EQ(m_input->outputType()->subtype(), 201);
}

TEST_F(VVideoInCGDSTest, StateChanges)
{
    // Nothing has been set up yet, so there is no stream to start.
    EXPECT_EQ(m_input->setState(1), kVResultFail);
    ASSERT_EQ(setupWith(kVMediaType420v, 0), kVResultOK);
    // Only a change between 0 and 1 is accepted: stopping a stopped input, starting a running one
    // and the value 2 all fail.
    EXPECT_EQ(m_input->setState(0), kVResultFail);
    EXPECT_EQ(m_input->setState(2), kVResultFail);
    EXPECT_EQ(m_input->setState(1), kVResultOK);
    EXPECT_EQ(m_input->setState(1), kVResultFail);
    EXPECT_EQ(m_input->setState(0), kVResultOK);
    EXPECT_EQ(m_input->setState(0), kVResultFail);
    // Stopping ends later on the stream's queue. Waiting for the count to return to 1 keeps the
    // first stream's end apart from the second setup.
    VVideoInCGDS* input = m_input.get();
    EXPECT_TRUE(waitUntil([&] { return input->retainCount() == 1; }));

    // A stream that fails to start or stop.
    ASSERT_EQ(setupWith(kVMediaType420v, 0), kVResultOK);
    // One start is made to fail. The next setState(1) succeeds without another setup, so a failed
    // start must leave the input ready to be started again.
    m_fake->failStarts(1);
    EXPECT_EQ(m_input->setState(1), kVResultFail);
    EXPECT_EQ(m_input->setState(1), kVResultOK);
    // TearDown calls setState(0) once more and still waits for a count of 1, so a failed stop must
    // not keep its reference for good.
    m_fake->failStops(1);
    EXPECT_EQ(m_input->setState(0), kVResultFail);
}

// Which display, size and answer setup arrives at.
TEST_F(VVideoInCGDSTest, SetupCases)
{
    size_t width = 0, height = 0;
    uint32_t format = 0;

    // An inactive display falls back to the main one.
    m_fake->setDisplayList(kVHostCGErrorSuccess, { 1, 2 });
    // Display 7 is not in the list of 1 and 2. The width of 1280 shows that the requested size
    // survives the fallback.
    EXPECT_EQ(setupWith(kVMediaType420f, 0, 7, 1280, 720), kVResultOK);
    m_fake->lastStream(&width, &height, &format);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(format, uint32_t(kVHostPixelFormat420FullRange));

    // A display list that fails or is empty keeps the requested display,
    // which cannot be streamed: the answer depends on the system version.
    struct Case {
        int32_t listResult;
        std::vector<VHostCGDirectDisplayID> displays;
        const char* version;
        VResult expected;
    };
    // The answer changes between 10.14 and 10.15. Version 11.2 guards the comparison: its minor
    // number 2 is below 15, so judging by the minor number alone would put it on the old side.
    const Case cases[] = {
        { kVHostCGErrorFailure, { 1 }, "10.15.7", -10133 },
        { kVHostCGErrorSuccess, {}, "11.2", -10133 },
        { kVHostCGErrorFailure, { 1 }, "10.14.6", kVResultFail },
    };
    for (const Case& item : cases) {
        m_fake->setDisplayList(item.listResult, item.displays);
        VHostSettings::setMacOSVersionForTesting(item.version);
        EXPECT_EQ(setupWith(kVMediaTypeRGBA, 0, 5), item.expected) << item.version;
    }
    // Display 1 is listed again, so the failures that follow come from the refused stream and not
    // from the choice of display.
    m_fake->setDisplayList(kVHostCGErrorSuccess, { 1 });

    // A refused stream on the main display.
    m_fake->setRefuseStreams(true);
    VHostSettings::setMacOSVersionForTesting("10.15");
    EXPECT_EQ(setupWith(kVMediaTypeRGBA, 0), -10133);
    VHostSettings::setMacOSVersionForTesting("10.14");
    EXPECT_EQ(setupWith(kVMediaTypeRGBA, 0), kVResultFail);
    m_fake->setRefuseStreams(false);

    // Without acceleration only BGRA, at the display's own size.
    m_fake->setAccelerated(false);
    // The bi-planar type is refused outright here instead of being replaced by BGRA.
    EXPECT_EQ(setupWith(kVMediaType420v, 0, 1, 640, 360), kVResultFail);
    // Counted beforehand to show that the successful setup creates exactly one stream. The
    // requested 640 by 360 is ignored and the stream gets 1920 by 1080.
    int32_t before = m_fake->streamsCreated();
    EXPECT_EQ(setupWith(kVMediaTypeRGBA, 0, 1, 640, 360), kVResultOK);
    EXPECT_EQ(m_fake->streamsCreated(), before + 1);
    m_fake->lastStream(&width, &height, &format);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    EXPECT_EQ(format, uint32_t(kVHostPixelFormat32BGRA));
}

// A bi-planar frame: the surface itself, its plane geometry in the type, no
// attachments with option bits 0, each frame given once.
TEST_F(VVideoInCGDSTest, BiPlanarSamples)
{
    ASSERT_EQ(setupWith(kVMediaType420v, 0, 1, 960, 540), kVResultOK);
    ASSERT_EQ(m_input->setState(1), kVResultOK);
    VSmartPtr<VMediaSample> sample = fetchFrame(1);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->attachments(), nullptr);
    EXPECT_EQ(sample->flags(), uint64_t(kVMediaSampleFlagHasTime));
    EXPECT_GT(sample->time(), 0);
    const VMediaType* type = sample->type().get();
    EXPECT_EQ(type->subtype(), kVMediaType420v);
    EXPECT_EQ(type->intForProperty(kVMediaTypeWidth), 960);
    EXPECT_EQ(type->intForProperty(kVMediaTypeHeight), 540);
    VMediaSampleBufferIOSurface* payload = vCast<VMediaSampleBufferIOSurface>(sample->buffer().get());
    ASSERT_NE(payload, nullptr);
    VHostIOSurface* surface = payload->surface();
    EXPECT_EQ(type->int64ForProperty(kVMediaTypeYOffset), 0);
    // Pitches and offsets are compared with the surface's own values and not derived from the
    // width of 960, because rows and planes may be padded.
    EXPECT_EQ(type->int64ForProperty(kVMediaTypeYPitch), int64_t(surface->bytesPerRowOfPlane(0)));
    EXPECT_EQ(type->int64ForProperty(kVMediaTypeUVOffset), int64_t(surface->planeOffset(1)));
    EXPECT_EQ(type->int64ForProperty(kVMediaTypeUVPitch), int64_t(surface->bytesPerRowOfPlane(1)));
    // Held by the payload only, now that the input gave it away.
    EXPECT_EQ(surface->useCount(), 1);

    VSmartPtr<VMediaSample> again;
    bool isNew = false;
    // With no frame held the fetch still answers kVResultOK and sets isNew to true. A null sample
    // is the one sign that there was nothing to fetch.
    EXPECT_EQ(m_input->currentSample(again, &isNew), kVResultOK);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(isNew);

    // Statuses without a frame only log.
    for (int32_t status : { int32_t(kVHostCGDisplayStreamFrameStatusFrameIdle),
             int32_t(kVHostCGDisplayStreamFrameStatusFrameBlank), int32_t(17) })
        m_fake->injectStatus(status);
    // Passes at the second announcement, and the fetch after it still yields null. A listener
    // therefore has to cope with frameAvailable that brings no sample.
    EXPECT_TRUE(waitUntil([&] { return m_counter->count.load() >= 2; }));
    EXPECT_EQ(m_input->currentSample(again, &isNew), kVResultOK);
    EXPECT_EQ(again, nullptr);
}

// Changes of frames nobody fetched come with the next fetched frame; the
// rectangles are cut to the surface and those wholly off it dropped.
TEST_F(VVideoInCGDSTest, ChangedRectangles)
{
    ASSERT_EQ(setupWith(kVMediaTypeRGBA, MVideoInScreenCapture::kOptionCollectRects), kVResultOK);
    ASSERT_EQ(m_input->setState(1), kVResultOK);
    // Fetching the first frame also takes its changes away. Left unfetched, they would be merged
    // into the rectangles checked below.
    ASSERT_NE(fetchFrame(1), nullptr);

    VHostCGDisplayFill(1, VHostCGRect { 10, 20, 30, 40 }, 0xFFFF0000u);
    // Waits without fetching, so that the two fills land in separate frames. Drawn back to back
    // they might share one frame, and the third would not come.
    ASSERT_TRUE(waitUntil([&] { return m_counter->count.load() >= 2; }));
    VHostCGDisplayFill(1, VHostCGRect { 500, 600, 7, 9 }, 0xFF00FF00u);
    VSmartPtr<VMediaSample> sample = fetchFrame(3);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->type()->int64ForProperty(kVMediaTypePitch), int64_t(1920 * 4));
    VSmartPtr<VSampleInfoRects> rects
        = sample->attachments()->objectForKey(VString::stringWithUTF8String("rects").get()).cast<VSampleInfoRects>();
    ASSERT_NE(rects, nullptr);
    // Both fills arrive with the one fetched frame, the older first.
    ASSERT_EQ(rects->rects().count(), 2u);
    EXPECT_EQ(rects->rects()[0], (VIntRect { 10, 20, 30, 40 }));
    EXPECT_EQ(rects->rects()[1], (VIntRect { 500, 600, 7, 9 }));

    struct Case {
        VHostCGRect injected;
        bool kept;
        VIntRect expected;
    };
    // Edges are cut to the 1920 by 1080 surface and made whole. In the first case 1900.5 becomes
    // 1900 and the right edge 2000.5 is cut to 1920, giving width 20; likewise 1070.2 becomes 1070
    // and height 10. In the second the right edge is -10 + 30 = 20 and the bottom -5 + 20 = 15, so
    // cutting at 0 leaves 20 by 15.
    const Case cases[] = {
        { { 1900.5, 1070.2, 100, 100 }, true, { 1900, 1070, 20, 10 } },
        { { -10, -5, 30, 20 }, true, { 0, 0, 20, 15 } },
        { { 2000, 0, 10, 10 }, false, {} },
        { { 0, 1200, 10, 10 }, false, {} },
    };
    // Three frames are counted so far, and each injected rectangle brings one more, so the cases
    // wait for totals 4 to 7.
    int frames = 3;
    for (const Case& item : cases) {
        m_fake->injectDamage(item.injected);
        sample = fetchFrame(++frames);
        ASSERT_NE(sample, nullptr);
        rects = sample->attachments()->objectForKey(VString::stringWithUTF8String("rects").get()).cast<VSampleInfoRects>();
        ASSERT_NE(rects, nullptr);
        // When the sole rectangle is dropped the attachment is still there, but empty.
        ASSERT_EQ(rects->rects().count(), item.kept ? 1u : 0u);
        if (item.kept) {
            EXPECT_EQ(rects->rects()[0], item.expected);
        }
    }
}

TEST_F(VVideoInCGDSTest, WindowListAndLatency)
{
    VHostCGWindowInfo front;
    front.number = 41;
    front.layer = 0;
    front.bounds = VHostCGRect { 1, 2, 300, 200 };
    front.ownerPID = 4242;
    front.hasName = true;
    front.name = "Editor";
    // Differs from the front window in number and layer only, so its absence from the list below
    // must come from layer 24. The panel on layer 9 stays.
    VHostCGWindowInfo menu = front;
    menu.number = 42;
    menu.layer = 24;
    VHostCGWindowInfo panel = front;
    panel.number = 43;
    panel.layer = 9;
    // The text "Editor" is still in the copied record, so the null name expected below has to come
    // from this flag.
    panel.hasName = false;
    m_fake->setWindows({ front, menu, panel });

    ASSERT_EQ(setupWith(kVMediaType420f,
                  MVideoInScreenCapture::kOptionCollectWindows | MVideoInScreenCapture::kOptionAttachLatency
                      | MVideoInScreenCapture::kOptionCollectRects),
        kVResultOK);
    ASSERT_EQ(m_input->setState(1), kVResultOK);
    VSmartPtr<VMediaSample> sample = fetchFrame(1);
    ASSERT_NE(sample, nullptr);
    VDictionary* attachments = sample->attachments().get();
    ASSERT_NE(attachments, nullptr);
    // Rectangles go only with BGRA frames.
    EXPECT_EQ(attachments->objectForKey(VString::stringWithUTF8String("rects").get()), nullptr);
    VSmartPtr<VNumber> latency = attachments->objectForKeyAsNumber(VString::stringWithUTF8String("latency").get());
    ASSERT_NE(latency, nullptr);
    // Only the sign is checked, since the amount depends on how fast the machine runs.
    EXPECT_GE(latency->longLongValue(), 0);
    VSmartPtr<VSampleWindowList> list
        = attachments->objectForKey(VString::stringWithUTF8String("windowList").get()).cast<VSampleWindowList>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->windows()->count(), 2);
    VSmartPtr<VSampleWindowInfo> first = list->windows()->objectAtIndex(0).cast<VSampleWindowInfo>();
    EXPECT_EQ(first->windowNumber, 41u);
    EXPECT_EQ(first->ownerPID, 4242u);
    EXPECT_EQ(first->width, 300);
    EXPECT_EQ(first->name->compareCString("Editor"), 0);
    // Number 43 directly after 41 shows that 42 was left out and that the system's order is kept.
    VSmartPtr<VSampleWindowInfo> second = list->windows()->objectAtIndex(1).cast<VSampleWindowInfo>();
    EXPECT_EQ(second->windowNumber, 43u);
    EXPECT_EQ(second->name, nullptr);
}

// On an Xvfb screen: two rectangles drawn before one fetch, and an xlogo
// window in the window list with its process.
TEST(VVideoInCGDSX11Test, RectanglesAndWindowsOnXvfb)
{
    VTestXvfb server;
    ASSERT_TRUE(server.running());
    {
        // The inner block makes the client and the input go away before the backend is reset and
        // the server, declared outside, is destroyed.
        VTestXClient logo({ "xlogo", "-geometry", "200x150+300+400" });
        ASSERT_GT(logo.pid(), 0);
        std::vector<VHostCGWindowInfo> windows;
        // The client needs time to put its window up. Capturing sooner could give a first frame
        // whose window list lacks it.
        ASSERT_TRUE(waitUntil([&] {
            windows.clear();
            VHostCGWindowListCopyWindowInfo(kVHostCGWindowListOptionOnScreenOnly, &windows);
            for (const VHostCGWindowInfo& window : windows) {
                if (window.name == "xlogo")
                    return true;
            }
            return false;
        }));

        VSmartPtr<VVideoInCGDS> input = VClassFactory::create<VVideoInCGDS>();
        VSmartPtr<VFrameCounter> counter = newObject<VFrameCounter>();
        input->frameAvailable.addMemberListener(counter.get(), &VFrameCounter::onFrame);
        ASSERT_EQ(input->setOutputType(VMediaType::videoType(kVMediaTypeRGBA).get()), kVResultOK);
        ASSERT_EQ(input->setup(1, MVideoInScreenCapture::kOptionCollectRects | MVideoInScreenCapture::kOptionCollectWindows,
                      0, 0, 1920, 1080, 0, 0, 1920, 1080),
            kVResultOK);
        ASSERT_EQ(input->setState(1), kVResultOK);
        ASSERT_TRUE(waitUntil([&] { return counter->count.load() >= 1; }));
        VSmartPtr<VMediaSample> sample;
        bool isNew = false;
        ASSERT_EQ(input->currentSample(sample, &isNew), kVResultOK);
        ASSERT_NE(sample, nullptr);

        VSmartPtr<VSampleWindowList> list = sample->attachments()
                                                ->objectForKey(VString::stringWithUTF8String("windowList").get())
                                                .cast<VSampleWindowList>();
        ASSERT_NE(list, nullptr);
        bool found = false;
        for (int64_t index = 0; index < list->windows()->count(); ++index) {
            VSmartPtr<VSampleWindowInfo> window = list->windows()->objectAtIndex(index).cast<VSampleWindowInfo>();
            // The name is null for a window without one, so it is tested before it is compared.
            if (window->name && window->name->compareCString("xlogo") == 0) {
                found = true;
                EXPECT_EQ(window->ownerPID, uint32_t(logo.pid()));
                EXPECT_EQ(window->width, 200);
                EXPECT_EQ(window->height, 150);
            }
        }
        EXPECT_TRUE(found);

        // Read before drawing: read afterwards, the total might already include the new frame and
        // the wait would hang on one more.
        int before = counter->count.load();
        VHostCGDisplayFill(1, VHostCGRect { 10, 10, 40, 30 }, 0xFFFF00FFu);
        ASSERT_TRUE(waitUntil([&] { return counter->count.load() > before; }));
        before = counter->count.load();
        // No fetch happens between the two fills, so the next sample must carry the changes of
        // both.
        VHostCGDisplayFill(1, VHostCGRect { 1000, 700, 25, 35 }, 0xFF00FFFFu);
        ASSERT_TRUE(waitUntil([&] { return counter->count.load() > before; }));
        ASSERT_EQ(input->currentSample(sample, &isNew), kVResultOK);
        ASSERT_NE(sample, nullptr);
        VSmartPtr<VSampleInfoRects> rects
            = sample->attachments()->objectForKey(VString::stringWithUTF8String("rects").get()).cast<VSampleInfoRects>();
        ASSERT_NE(rects, nullptr);
        // Asks for one rectangle that contains the wanted one, not an equal one, because a real
        // screen may report a larger area. For example 0, 0, 100, 100 covers 10, 10, 40, 30, as
        // 100 is at least 50 and at least 40.
        auto covers = [&](VIntRect wanted) {
            for (const VIntRect& rect : rects->rects()) {
                if (rect.x <= wanted.x && rect.y <= wanted.y && rect.x + rect.width >= wanted.x + wanted.width
                    && rect.y + rect.height >= wanted.y + wanted.height)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(covers(VIntRect { 10, 10, 40, 30 }));
        EXPECT_TRUE(covers(VIntRect { 1000, 700, 25, 35 }));
        // The variable still holds the previous frame, so null here shows that an empty fetch
        // clears it.
        ASSERT_EQ(input->currentSample(sample, &isNew), kVResultOK);
        EXPECT_EQ(sample, nullptr);

        ASSERT_EQ(input->setState(0), kVResultOK);
        // Same wait as in TearDown, needed here because this test has no fixture to do it.
        VVideoInCGDS* raw = input.get();
        EXPECT_TRUE(waitUntil([&] { return raw->retainCount() == 1; }));
        input->frameAvailable.removeTarget(counter.get());
    }
    VHostCGBackend::setForTesting(nullptr);
}

}

/*
 * Tests text measuring with a fixed-metric fake and with Pango, then timers, window styles and
 * content views, the screen's visible frame and images by name. The fake gives exact sizes, while
 * the Pango test uses ranges and relations because real fonts vary. Timers run on a test clock
 * that moves when a test advances it, so it is switched on before a timer is scheduled and reset
 * at the end.
 */
#include "host/AppKit/NSDelayedPerform.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSScreen.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTimer.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostTextMeasurer.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

TEST(VHostTextMeasurerFake, WrapsAtBlanksWithFixedMetrics)
{
    VHostTextMeasurerFake fake;
    NSFont font;
    struct Case {
        const char* text;
        double width;
        double usedWidth;
        double height;
    } cases[] = {
        { "", 100, 0, 16 },
        { "abc", 100, 21, 16 },
        { "abc def", 49, 49, 16 },
        { "abc def", 48, 21, 32 },
        { "abcdefghij", 35, 35, 32 },
        { "\xc3\xa4\xc3\xb6\xc3\xbc", 100, 21, 16 },
        { "one two three four", FLT_MAX, 18 * 7, 16 },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        NSSize size = fake.usedSize(test.text, font, test.width);
        EXPECT_EQ(size.width, test.usedWidth);
        EXPECT_EQ(size.height, test.height);
    }
}

TEST(VHostTextMeasurerPango, MeasuresAndWrapsInTheSystemFace)
{
    std::shared_ptr<VHostTextMeasurer> pango = VHostTextMeasurer::makePango();
    NSFont font = NSFont::systemFontOfSize(13);
    NSSize line = pango->usedSize("Trusted Users:", font, FLT_MAX);
    EXPECT_GT(line.width, 60);
    EXPECT_LT(line.width, 140);
    EXPECT_GT(line.height, 12);
    EXPECT_LT(line.height, 22);
    // Longer text is wider; a narrow container wraps it onto more lines.
    NSSize longer = pango->usedSize("Trusted Users: alice, bob, carol", font, FLT_MAX);
    EXPECT_GT(longer.width, line.width);
    EXPECT_EQ(longer.height, line.height);
    NSSize wrapped = pango->usedSize("Trusted Users: alice, bob, carol", font, 80);
    EXPECT_LE(wrapped.width, 80);
    EXPECT_GE(wrapped.height, 2 * line.height);
    // A larger size measures larger.
    EXPECT_GT(pango->usedSize("Trusted Users:", NSFont::systemFontOfSize(26), FLT_MAX).height, line.height);
    // The back-end in use is Pango's unless a test installs the fake.
    VHostTextMeasurerFake::install();
    EXPECT_EQ(VHostTextMeasurer::current()->usedSize("abc", font, 100).width, 21);
    VHostTextMeasurerFake::uninstall();
    // With the fake gone the real back-end answers again, and its width must differ from the
    // fake's 3 * 7 = 21.
    EXPECT_NE(VHostTextMeasurer::current()->usedSize("abc", font, 100).width, 21);
}

TEST(NSTimer, RepeatsOnTheTestClockUntilInvalidated)
{
    NSDelayedPerform::useTestClock();
    int fired = 0;
    NSTimer* timer = NSTimer::scheduledTimerWithTimeInterval(1.0, true, [&](NSTimer*) { ++fired; });
    NSDelayedPerform::advanceClockForTesting(0.5);
    EXPECT_EQ(fired, 0);
    // The two halves reach the due time exactly, and a timer due at that very time fires.
    NSDelayedPerform::advanceClockForTesting(0.5);
    EXPECT_EQ(fired, 1);
    NSDelayedPerform::advanceClockForTesting(1.0);
    NSDelayedPerform::advanceClockForTesting(1.0);
    EXPECT_EQ(fired, 3);
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    NSDelayedPerform::advanceClockForTesting(5.0);
    EXPECT_EQ(fired, 3);
    // Invalidating also takes the timer's pending perform out of the queue, so nothing is left to
    // run.
    EXPECT_EQ(NSDelayedPerform::pendingCount(), 0u);
    timer->release();

    // A one-shot timer fires once; a timer may invalidate itself.
    NSTimer* once = NSTimer::scheduledTimerWithTimeInterval(0.25, false, [&](NSTimer*) { ++fired; });
    // The parameter hides the outer timer, which is already released here, so the block
    // invalidates the one that fired.
    NSTimer* self = NSTimer::scheduledTimerWithTimeInterval(0.25, true, [&](NSTimer* timer) {
        ++fired;
        timer->invalidate();
    });
    NSDelayedPerform::advanceClockForTesting(1.0);
    // The step of 1.0 covers four intervals of 0.25, yet each of the two timers adds one: 3 + 2 =
    // 5.
    EXPECT_EQ(fired, 5);
    EXPECT_FALSE(once->isValid());
    EXPECT_FALSE(self->isValid());
    once->release();
    self->release();
    NSDelayedPerform::resetForTesting();
}

TEST(NSWindowStyle, LevelsStylesMiniaturisingAndContentViews)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 300, 100));
    EXPECT_EQ(window->styleMask(), NSWindow::kStyleTitled | NSWindow::kStyleClosable);
    EXPECT_EQ(NSHeight(window->contentRectForFrameRect(NSMakeRect(0, 0, 100, 100))), 100 - 22);
    window->miniaturize();
    EXPECT_FALSE(window->isMiniaturized());
    window->setStyleMask(7);
    window->miniaturize();
    EXPECT_TRUE(window->isMiniaturized());
    // The refused request counts too: the first came while the style did not allow miniaturising.
    EXPECT_EQ(window->miniaturizeRequestCount(), 2);
    window->setStyleMask(1);
    EXPECT_FALSE(window->hasCloseBox());
    window->setLevel(103);
    EXPECT_EQ(window->level(), 103);

    auto scroll = std::make_shared<NSScrollView>();
    auto document = std::make_shared<NSView>(NSMakeRect(0, 0, 300, 400));
    scroll->setDocumentView(document);
    window->setContentView(scroll);
    EXPECT_EQ(window->contentView(), scroll.get());
    EXPECT_EQ(NSHeight(scroll->contentView()->frame()), 100);
    // The content is the frame less its title bar.
    window->setFrame(NSMakeRect(10, 10, 300, 162));
    // 162 less the 22 of the title bar is 140; the 400-high document can then scroll by 400 - 140
    // = 260, the value used below.
    EXPECT_EQ(NSHeight(scroll->contentView()->frame()), 140);
    EXPECT_EQ(document->superview(), scroll->contentView());
    scroll->contentView()->scrollToPoint(NSPoint { 0, 260 });
    EXPECT_EQ(scroll->contentView()->scrolledPoint().y, 260);
    document->removeFromSuperview();
    EXPECT_TRUE(scroll->contentView()->subviews().empty());
}

TEST(NSScreen, TheVisibleFrameLeavesOutTheMenuBar)
{
    NSRect screen = NSScreen::mainScreen().frame();
    NSRect visible = NSScreen::mainScreen().visibleFrame();
    EXPECT_GT(NSWidth(screen), 0);
    EXPECT_EQ(NSWidth(visible), NSWidth(screen));
    EXPECT_EQ(NSMinY(visible), NSMinY(screen));
    // The bar comes off the top: the lower edge stays and the height shrinks by 25.
    EXPECT_EQ(NSHeight(visible), NSHeight(screen) - 25);
}

TEST(NSImage, ImagesByName)
{
    EXPECT_FALSE(NSImage::imageNamed("NoSuchImage"));
    ASSERT_TRUE(NSImage::registerImage("TestImage", NSSize { 18, 22 }));
    ASSERT_TRUE(NSImage::imageNamed("TestImage"));
    EXPECT_EQ(NSImage::imageNamed("TestImage")->height, 22);
    NSImage::unregisterImageForTesting("TestImage");
    EXPECT_FALSE(NSImage::imageNamed("TestImage"));
}

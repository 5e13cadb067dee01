/*
 * Checks the display snapshots and the display manager against a fake display configuration. A
 * test describes displays to the fake, then either takes a snapshot and inspects its layout, mode
 * lists and conversions, or creates a manager and applies, restores or watches modes. The
 * manager's delayed calls land in a queue that runs when the test advances its own clock, so no
 * test sleeps. Displays must be set before the snapshot or the manager that is to see them.
 */
#include "Engine/KTP/Modules/Video/KTDisplayManagerMac.h"

#include "foundation/base/VSelector.h"
#include "foundation/text/VString.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Fake = VHostCGDisplayConfigFake;

// Runs the manager's scheduled calls when the test says so, at a clock the
// test moves.
class ManualScheduler {
public:
    // The hook is static and its closure holds this object's address, so one scheduler at a time
    // can be in use, and it has to exist before a manager schedules its first call.
    ManualScheduler()
    {
        KTDisplayManagerMac::setSchedulerForTesting([this](const VSmartPtr<VSelectorBase>& closure, double delay) {
            m_calls.push_back(Call { m_now + delay, closure });
        });
    }
    // Takes the hook back before the queue it writes to is gone.
    ~ManualScheduler() { KTDisplayManagerMac::setSchedulerForTesting(nullptr); }

    // Moves the clock and runs what fell due, in order.
    void advance(double seconds)
    {
        m_now += seconds;
        // The scan starts again from the front after each call, because a closure may queue or
        // drop calls and so shift the indexes. Among calls that are due, the one queued first runs
        // first. The clock has already jumped to its new time, so a call queued meanwhile with
        // delay 0 runs in the same advance.
        for (bool ran = true; ran;) {
            ran = false;
            for (size_t index = 0; index < m_calls.size(); ++index) {
                // The tolerance absorbs rounding in summed steps: 0.2 + 0.2 + 0.9 + 0.1 has to
                // reach a call due at 0.4 + 1.0 even when the sum lands a hair below it.
                if (m_calls[index].due <= m_now + 1e-9) {
                    // Erasing drops the queue's reference, so this one keeps the closure alive
                    // while it runs.
                    VSmartPtr<VSelectorBase> closure = m_calls[index].closure;
                    m_calls.erase(m_calls.begin() + long(index));
                    closure->perform();
                    ran = true;
                    break;
                }
            }
        }
    }
    size_t pending() const { return m_calls.size(); }
    // Drops the closures without running them.
    void clear() { m_calls.clear(); }

private:
    struct Call {
        // Absolute time on the test clock, fixed when the call is queued: the clock then plus the
        // delay.
        double due;
        VSmartPtr<VSelectorBase> closure;
    };
    double m_now = 0;
    std::vector<Call> m_calls;
};

// The last argument is the identifier of the current mode, not its position in the list.
Fake::Display display(uint32_t identifier, double x, double y, std::vector<VHostCGDisplayModeInfo> modes,
    uint32_t current)
{
    Fake::Display made;
    made.identifier = identifier;
    made.x = x;
    made.y = y;
    made.modes = std::move(modes);
    made.currentModeID = current;
    return made;
}

// Counts change signals, so a test can tell one rebuild from several.
class Listener : public VObject {
    V_OBJECT(Listener, VObject)
public:
    void changed(VSmartPtr<KTDisplayManager>) { ++calls; }
    int calls = 0;
};

class KTDisplayManagerTest : public ::testing::Test {
protected:
    void SetUp() override { m_fake = Fake::install(); }
    void TearDown() override
    {
        // The queued closures go first, so whatever their release destroys still finds the fake
        // installed.
        m_scheduler.clear();
        Fake::uninstall();
    }
    // Reads the fake at the moment of the call. A later setDisplays leaves an earlier snapshot as
    // it was, which the equality test relies on.
    VSmartPtr<KTDisplayConfigMac> snapshot()
    {
        VSmartPtr<KTDisplayConfigMac> config = newObject<KTDisplayConfigMac>();
        config->reload();
        return config;
    }

    std::shared_ptr<Fake> m_fake;
    ManualScheduler m_scheduler;
};

// Covers the rule that a scale 2 display grows about the origin and its neighbours move to stay
// attached. In the third case x -400 becomes -800 and width 1000 becomes 2000, so the right
// neighbour moves from 600 to -800 + 2000 = 1200 and the left one from -1400 to -800 - 1000 =
// -1800.
TEST_F(KTDisplayManagerTest, HiDPILayoutDoublesAndPushesNeighbours)
{
    // The physical rectangles stand in the same order as the displays, since they are compared by
    // index.
    struct Case {
        const char* name;
        std::vector<Fake::Display> displays;
        std::vector<VIntRect> physical;
        VIntRect physicalBounds;
        VIntRect logicalBounds;
    };
    // In the second case the physical width is 1920 + 2880 + 1920 = 6720 and the logical one 1920
    // + 1440 + 1920 = 5280. The heights are those of the tallest display: 1800 physical, but 1080
    // logical, because the HiDPI display is just 900 points high.
    std::vector<Case> cases = {
        { "one HiDPI display", { display(1, 0, 0, { Fake::mode(1, 1440, 900, 2.0) }, 1) },
            { VIntRect { 0, 0, 2880, 1800 } }, VIntRect { 0, 0, 2880, 1800 }, VIntRect { 0, 0, 1440, 900 } },
        { "neighbours left and right",
            { display(1, 0, 0, { Fake::mode(1, 1440, 900, 2.0) }, 1),
                display(2, -1920, 0, { Fake::mode(5, 1920, 1080) }, 5),
                display(3, 1440, 0, { Fake::mode(7, 1920, 1080) }, 7) },
            { VIntRect { 0, 0, 2880, 1800 }, VIntRect { -1920, 0, 1920, 1080 }, VIntRect { 2880, 0, 1920, 1080 } },
            VIntRect { -1920, 0, 6720, 1800 }, VIntRect { -1920, 0, 5280, 1080 } },
        { "HiDPI display across the origin",
            { display(1, -400, 0, { Fake::mode(1, 1000, 800, 2.0) }, 1),
                display(2, -1400, 0, { Fake::mode(5, 1000, 800) }, 5),
                display(3, 600, 0, { Fake::mode(7, 1000, 800) }, 7) },
            { VIntRect { -800, 0, 2000, 1600 }, VIntRect { -1800, 0, 1000, 800 }, VIntRect { 1200, 0, 1000, 800 } },
            VIntRect { -1800, 0, 4000, 1600 }, VIntRect { -1400, 0, 3000, 800 } },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        m_fake->setDisplays(item.displays);
        VSmartPtr<KTDisplayConfigMac> config = snapshot();
        VSmartPtr<VArray> displays = config->displays();
        // A wrong count ends the test here, before the loop indexes past the array.
        ASSERT_EQ(size_t(displays->count()), item.physical.size());
        for (size_t index = 0; index < item.physical.size(); ++index) {
            auto* info = vCast<KTDisplayInfo>(displays->objectAtIndex(int64_t(index)).get());
            EXPECT_EQ(info->physicalRect, item.physical[index]) << index;
            // The lookup by identifier has to agree with the rectangle stored in the display's own
            // entry.
            EXPECT_EQ(config->displayPhysicalRect(info->identifier), item.physical[index]);
        }
        EXPECT_EQ(config->physicalBounds(), item.physicalBounds);
        EXPECT_EQ(config->logicalBounds(), item.logicalBounds);
    }
}

TEST_F(KTDisplayManagerTest, ModeListsAreFilteredAndKeepTheCurrentMode)
{
    // 60 Hz beside 75 Hz, an interlaced mode, a mode not for the desktop; the
    // current mode missing from the list in the dictionary form.
    std::vector<VHostCGDisplayModeInfo> modes = { Fake::mode(1, 1920, 1080, 1.0, 60), Fake::mode(2, 1920, 1080, 1.0, 75),
        Fake::mode(3, 1280, 720, 1.0, 60, true), Fake::mode(4, 1024, 768, 1.0, 60, false, false),
        Fake::mode(5, 1280, 800, 1.0, 60) };
    // With mode 2 current, mode 1 goes because 75 Hz is there at the same size, 3 because it is
    // interlaced and 4 because it is not for the desktop.
    m_fake->setDisplays({ display(1, 0, 0, modes, 2) });
    VSmartPtr<KTDisplayInfo> info = snapshot()->displayInfo(1);
    ASSERT_TRUE(info);
    std::vector<uint32_t> ids;
    for (int64_t index = 0; index < info->modes()->count(); ++index)
        ids.push_back(vCast<KTDisplayMode>(info->modes()->objectAtIndex(index).get())->identifier);
    EXPECT_EQ(ids, (std::vector<uint32_t> { 2, 5 }));

    // The same list with the 60 Hz mode current: being current exempts it from the filter, so 1
    // stays beside 2.
    m_fake->setDisplays({ display(1, 0, 0, modes, 1) });
    info = snapshot()->displayInfo(1);
    ids.clear();
    for (int64_t index = 0; index < info->modes()->count(); ++index)
        ids.push_back(vCast<KTDisplayMode>(info->modes()->objectAtIndex(index).get())->identifier);
    EXPECT_EQ(ids, (std::vector<uint32_t> { 1, 2, 5 }));

    // The dictionary form: the current mode is not usable, so it is appended.
    Fake::Display old = display(1, 0, 0, modes, 4);
    old.dictionaries = true;
    m_fake->setDisplays({ old });
    info = snapshot()->displayInfo(1);
    ASSERT_TRUE(info->currentMode());
    EXPECT_EQ(info->currentMode()->identifier, 4u);
    // The appended mode comes last, after the modes that passed the filter.
    EXPECT_EQ(vCast<KTDisplayMode>(info->modes()->lastObject().get())->identifier, 4u);
}

TEST_F(KTDisplayManagerTest, CoordinatesAndEquality)
{
    m_fake->setDisplays({ display(1, 0, 0, { Fake::mode(1, 1440, 900, 2.0) }, 1),
        display(2, 1440, 0, { Fake::mode(7, 1920, 1080) }, 7) });
    VSmartPtr<KTDisplayConfigMac> config = snapshot();
    VPoint point;
    // The point lies on the scale 2 display, so both coordinates are halved: 100, 50 gives 50, 25.
    ASSERT_EQ(config->physicalToLogical(100, 50, &point), 0);
    EXPECT_EQ(point.x, 50);
    EXPECT_EQ(point.y, 25);
    // The right edge of the HiDPI display is the neighbour's left edge.
    ASSERT_EQ(config->physicalToLogical(2880, 0, &point), 0);
    EXPECT_EQ(point.x, 1440);
    // Rectangles exclude their right edge. The layout spans 2880 + 1920 = 4800 pixels, so x 4799
    // is the last column and 4800 is on no display.
    EXPECT_EQ(config->physicalToLogical(4800, 0, &point), -1);
    // Local coordinates are added to the display's logical origin: 1440 + 10 = 1450.
    ASSERT_EQ(config->localToGlobal(2, 10, 20, &point), 0);
    EXPECT_EQ(point.x, 1450);
    // No display has identifier 9: the conversion fails, and the rectangle below comes back empty.
    EXPECT_EQ(config->scaleToLogical(9, 1, 1, &point), -1);
    EXPECT_EQ(config->displayPhysicalRect(9), VIntRect {});

    // Two snapshots of the same displays are equal; a changed mode is not.
    EXPECT_TRUE(config->isEqual(snapshot().get()));
    // The current mode and the geometry stay the same here and one mode is added, so equality has
    // to cover the mode lists too.
    m_fake->setDisplays({ display(1, 0, 0, { Fake::mode(1, 1440, 900, 2.0), Fake::mode(3, 1280, 800, 2.0) }, 1),
        display(2, 1440, 0, { Fake::mode(7, 1920, 1080) }, 7) });
    EXPECT_FALSE(config->isEqual(snapshot().get()));
    EXPECT_NE(std::string(config->description()->UTF8String()).find("<KTDisplayConfig mainDisplay: 1, physical: 0:0 4800x1800"),
        std::string::npos);
}

TEST_F(KTDisplayManagerTest, ApplyModeIsPermanentAndFailuresCancel)
{
    m_fake->setDisplays({ display(1, 0, 0,
        { Fake::mode(1, 1920, 1080, 1.0, 60), Fake::mode(2, 1920, 1080, 1.0, 75), Fake::mode(5, 1280, 800, 1.0, 60) },
        1) });
    VSmartPtr<KTDisplayManager> manager = KTDisplayManager::create();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(vCast<KTDisplayManagerMac>(manager.get()));
    // The mode is looked up by display 1 and mode identifier 5.
    VSmartPtr<KTDisplayMode> target = manager->config()->mode(1, 5);
    ASSERT_TRUE(target);
    EXPECT_EQ(manager->applyMode(1, target.get()), 0);
    ASSERT_EQ(m_fake->applied().size(), 1u);
    EXPECT_EQ(m_fake->applied()[0].modeID, 5u);
    EXPECT_EQ(m_fake->applied()[0].option, kVHostCGConfigurePermanently);
    // A null mode is refused before anything is applied; the count at the end of the test is still
    // 1.
    EXPECT_EQ(manager->applyMode(1, nullptr), -1);

    // A refresh rate no system mode has.
    VSmartPtr<KTDisplayMode> odd = newObject<KTDisplayMode>(9u, 1280, 800, 1280, 800, 50.0, 0u, 1.0, false);
    // Its size is that of mode 5, but its rate is 50.0 where the fake offers 60 and 75.
    EXPECT_EQ(manager->applyMode(1, odd.get()), -1);
    // A failure at begin leaves no transaction to cancel. Once begin has succeeded, a failing step
    // has to cancel exactly once, or the configuration would stay open.
    for (Fake::Step step : { Fake::Step::kBegin, Fake::Step::kConfigure, Fake::Step::kComplete }) {
        m_fake->failStep(step, kVHostCGErrorFailure);
        // The fake's count runs on across the steps, so the check is on its increase.
        int32_t cancels = m_fake->cancels();
        EXPECT_EQ(manager->applyMode(1, target.get()), -1);
        EXPECT_EQ(m_fake->cancels(), cancels + (step == Fake::Step::kBegin ? 0 : 1));
    }
    m_fake->failStep(Fake::Step::kNone, 0);
    EXPECT_EQ(m_fake->applied().size(), 1u);
}

TEST_F(KTDisplayManagerTest, SavedModeDroppedByTheFilterIsStillRestored)
{
    // 60 Hz is current beside 75 Hz: once another mode is current, the filter
    // drops the 60 Hz mode from the snapshot.
    m_fake->setDisplays({ display(1, 0, 0,
        { Fake::mode(1, 1920, 1080, 1.0, 60), Fake::mode(2, 1920, 1080, 1.0, 75), Fake::mode(5, 1280, 800, 1.0, 60) },
        1) });
    VSmartPtr<KTDisplayManager> manager = KTDisplayManager::create();
    manager->startMonitoring();
    // Runs what startMonitoring queued without delay.
    m_scheduler.advance(0);
    ASSERT_EQ(manager->applyMode(1, manager->config()->mode(1, 5).get()), 0);
    // The mode change makes the fake notify, and one second later the manager rebuilds its
    // snapshot.
    m_scheduler.advance(1.0);
    EXPECT_EQ(manager->config()->displayInfo(1)->currentModeID, 5u);
    // The saved mode can no longer be found in the snapshot, so restoring has to reach it in
    // another way.
    EXPECT_FALSE(manager->config()->mode(1, 1));
    EXPECT_EQ(manager->restoreModes(), 0);
    EXPECT_EQ(m_fake->currentModeID(1), 1u);
    manager->stopMonitoring();
    m_scheduler.advance(0);
}

// Notifications come at 0, 0.2 and 0.4 on the test clock, so the single rebuild is due at 1.4.
TEST_F(KTDisplayManagerTest, BurstGivesOneRebuildOneSecondAfterItsLastNotification)
{
    VSmartPtr<KTDisplayManager> manager = KTDisplayManager::create();
    VSmartPtr<Listener> listener = newObject<Listener>();
    manager->configChanged.addMemberListener(listener.get(), &Listener::changed);
    VSmartPtr<KTDisplayConfig> first = manager->config();
    manager->startMonitoring();
    m_scheduler.advance(0);
    EXPECT_TRUE(vCast<KTDisplayManagerMac>(manager.get())->isRegisteredForTesting());
    EXPECT_TRUE(m_fake->watching());

    m_fake->injectNotifications(1);
    m_scheduler.advance(0.2);
    m_fake->injectNotifications(1);
    m_scheduler.advance(0.2);
    m_fake->injectNotifications(1);
    // The clock is now at 1.3, past one second from the first and the second notification, yet
    // neither may have caused a rebuild.
    m_scheduler.advance(0.9);
    EXPECT_EQ(listener->calls, 0);
    m_scheduler.advance(0.1);
    EXPECT_EQ(listener->calls, 1);
    // The snapshot is a new object with equal contents: the manager signals a rebuild even when
    // nothing changed.
    EXPECT_NE(manager->config().get(), first.get());
    EXPECT_TRUE(manager->config()->isEqual(first.get()));

    // Stopping cancels the rebuilds still pending and removes the callback.
    m_fake->injectNotifications(2);
    manager->stopMonitoring();
    m_scheduler.advance(2);
    EXPECT_EQ(listener->calls, 1);
    EXPECT_FALSE(vCast<KTDisplayManagerMac>(manager.get())->isRegisteredForTesting());
    EXPECT_FALSE(m_fake->watching());
    // The stopped rebuilds may still sit in the queue until they fall due; the two seconds above
    // have run them without effect.
    EXPECT_EQ(m_scheduler.pending(), 0u);
    // The listener is destroyed before the manager, so it is detached first.
    manager->configChanged.removeTarget(listener.get());
}

// Two displays are set up but the list call fails, so the snapshot holds display 1 alone.
TEST_F(KTDisplayManagerTest, FailingDisplayListFallsBackToTheMainDisplay)
{
    m_fake->setDisplays({ display(1, 0, 0, { Fake::mode(1, 1920, 1080) }, 1),
        display(2, 1920, 0, { Fake::mode(7, 1920, 1080) }, 7) });
    m_fake->failStep(Fake::Step::kDisplayList, kVHostCGErrorFailure);
    VSmartPtr<KTDisplayConfigMac> config = snapshot();
    EXPECT_EQ(config->displays()->count(), 1);
    EXPECT_TRUE(config->displayInfo(1));
}

}

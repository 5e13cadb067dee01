/*
 * Drives the injector against a fake that records what reaches the event system, so each check
 * reads a recorded list. Mouse, wheel and tablet events are in that list when the call returns;
 * keys, text and shortcuts get there only once the main thread is pumped, so those tests go
 * through waitForEvents before they look. Every test starts with a new fake and a new injector,
 * which keeps click counts, held modifiers and the last position from leaking between tests.
 */
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/AppKit/VHostNSEvent.h"
#include "host/CoreGraphics/fake/VHostCGEventFake.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kMarker = VSystemEventInjectionMac::kInjectionMarker;

class VSystemEventInjectionMacTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_fake = VHostCGEventFake::install();
        // The injector holds the root mode and the double-click interval in members, so both are
        // fixed before it is made. With 0.5 the click test does not depend on the settings of the
        // machine.
        VHostCGEventSetRootModeForTesting(0);
        VHostNSEventSetDoubleClickIntervalForTesting(0.5);
        m_injector = newObject<VSystemEventInjectionMac>();
    }
    void TearDown() override
    {
        // The injector goes first, while the fake is still installed.
        m_injector = nullptr;
        VHostCGEventFake::uninstall();
        VHostCGEventSetRootModeForTesting(-1);
        VHostNSEventSetDoubleClickIntervalForTesting(-1);
    }
    // Waits for the main-thread tasks to post count events.
    std::vector<VHostCGEvent> waitForEvents(size_t count)
    {
        // The wait ends at count events or more, so a test that needs an exact number checks the
        // size itself. A timeout marks the test as failed but does not stop it, and the list may
        // then be shorter than count.
        EXPECT_TRUE(pumpMainThreadUntil([&] { return m_fake->events().size() >= count; }));
        return m_fake->events();
    }

    std::shared_ptr<VHostCGEventFake> m_fake;
    VSmartPtr<VSystemEventInjectionMac> m_injector;
};

}

TEST_F(VSystemEventInjectionMacTest, RegisteredWithItsCasts)
{
    VSmartPtr<VObject> made = VClassFactory::sharedFactory()->createImplementation(false, "VSystemEventInjection", 0);
    ASSERT_TRUE(made);
    // The object is made by its registered name, and both interfaces must be reachable from the
    // plain object pointer by a cast.
    EXPECT_TRUE(vCast<MSystemEventInjection>(made.get()));
    EXPECT_TRUE(vCast<MSystemEventShortcuts>(made.get()));
    EXPECT_TRUE(vCast<VSystemEventInjection>(made.get()));
}

// A burst of a viewer's input: the mice go out at once, the keys as one
// main-thread task, and the window server is flushed once on each thread;
// the keys keep their order, and a text after them comes after them.
TEST_F(VSystemEventInjectionMacTest, ABurstIsOneKeyTaskAndOneFlushOnEachThread)
{
    m_injector->beginEventBatch();
    for (int i = 0; i < 50; ++i) {
        // The point moves by one pixel each time because a mouse event with the same buttons and
        // the same point as the last one is dropped.
        ASSERT_EQ(m_injector->postMouseEvent(0, false, 10 + i, 20, 0, 0, 1.0 + i * 0.01), 0);
        ASSERT_EQ(m_injector->postKeyEvent(0, 'a', i % 2 == 0), 0);
    }
    // The text is posted while the batch is still open, so the waiting keys have to be queued
    // ahead of it.
    ASSERT_EQ(m_injector->postText(VString::stringWithUTF8String("b").get()), 0);
    m_injector->endEventBatch();
    // Nothing has pumped the main thread yet: only the 50 mouse events and the flush of this
    // thread are there.
    EXPECT_EQ(m_fake->flushes(), 1u);
    EXPECT_EQ(m_fake->events().size(), 50u);
    // 50 mouse events, 50 keys and one text make 101.
    std::vector<VHostCGEvent> events = waitForEvents(101);
    ASSERT_EQ(events.size(), 101u);
    for (int i = 0; i < 50; ++i) {
        // The keys take places 50 to 99. Even steps were presses and odd ones releases, so any
        // reordering shows as a wrong type.
        EXPECT_EQ(events[size_t(50 + i)].type, i % 2 == 0 ? kVHostCGEventKeyDown : kVHostCGEventKeyUp) << i;
        EXPECT_EQ(events[size_t(50 + i)].keyCode, 0) << i;
    }
    EXPECT_EQ(events[100].unicode, std::u16string(u"b"));
    // The second flush is that of the key task on the main thread; the text adds none.
    EXPECT_EQ(m_fake->flushes(), 2u);
    // The text task is not part of a batch; every other event was.
    EXPECT_EQ(m_fake->unbatchedPosts(), 1u);

    // Outside a batch each event goes alone, as it always did.
    m_fake->clear();
    ASSERT_EQ(m_injector->postKeyEvent(0, 'a', true), 0);
    ASSERT_EQ(waitForEvents(1).size(), 1u);
    EXPECT_EQ(m_fake->flushes(), 0u);
    EXPECT_EQ(m_fake->unbatchedPosts(), 1u);
}

TEST_F(VSystemEventInjectionMacTest, KeysymLookup)
{
    struct Case {
        uint32_t keysym;
        int32_t keyCode;
    };
    // Two keysyms may share a key code, as 0xFF50 and 0xFF95 do. Only the low 16 bits count:
    // 0x1FF50 is looked up as 0xFF50, and 0x10000 as 0, which has no key. The capital 0x41 has
    // none either, although 0x61 has.
    for (Case entry : std::vector<Case> { { 0xFF50, 115 }, { 0xFF95, 115 }, { 0x61, 0 }, { 0xFF0D, 36 },
             { 0x1FF50, 115 }, { 4097, 145 }, { 0xFF9F, 51 }, { 0x10, 108 }, { 0x41, -1 }, { 0, -1 },
             { 0x10000, -1 } })
        EXPECT_EQ(VSystemEventInjectionMac::keyCodeForKeysym(entry.keysym), entry.keyCode) << entry.keysym;
    // The two lookups are not inverses: 0xFF50 gives key code 115, yet key code 73 also gives
    // 0xFF50.
    EXPECT_EQ(VSystemEventInjectionMac::keysymForKeyCode(73), 0xFF50u);
    EXPECT_EQ(VSystemEventInjectionMac::keysymForKeyCode(128), 0u);
    // A keysym without a key code is refused in the call itself, before a task is queued.
    EXPECT_EQ(m_injector->postKeyEvent(0, 0, true), -1);
    EXPECT_EQ(m_injector->postKeyEvent(0, 0x41, true), -1);
}

TEST_F(VSystemEventInjectionMacTest, ClickCountingAndMarker)
{
    // The second press comes 0.2 seconds after the first and at most two pixels away on each axis,
    // so it counts as click 2. The third is just as quick but four pixels from the second, so the
    // count returns to 1. A release carries the count of its press.
    ASSERT_EQ(m_injector->postMouseEvent(1, false, 100, 100, 0, 0, 1.0), 0);
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 100, 100, 0, 0, 1.1), 0);
    ASSERT_EQ(m_injector->postMouseEvent(1, false, 102, 101, 0, 0, 1.2), 0);
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 102, 101, 0, 0, 1.3), 0);
    // Four pixels away: a new series.
    ASSERT_EQ(m_injector->postMouseEvent(1, false, 106, 101, 0, 0, 1.4), 0);
    std::vector<VHostCGEvent> events = m_fake->events();
    ASSERT_EQ(events.size(), 5u);
    int32_t types[] = { 1, 2, 1, 2, 1 };
    int64_t clicks[] = { 1, 1, 2, 2, 1 };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].type, types[i]) << i;
        EXPECT_EQ(events[i].clickState, clicks[i]) << i;
        EXPECT_EQ(events[i].userData, kMarker);
    }
    double x = 0;
    double y = 0;
    m_injector->lastMousePosition(&x, &y);
    EXPECT_EQ(x, 106);
}

TEST_F(VSystemEventInjectionMacTest, MovesDragsAndButtons)
{
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 5, 5, 1, 0, 0), 0);
    // The same buttons at the same point post nothing, even with a delta of 1, so six calls give
    // five events.
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 5, 5, 1, 0, 0), 0);
    // Mask 4 is the right button: it goes down (3), is dragged (7) when the point changes under
    // the same mask, and goes up (4). Mask 2 is posted as an "other" button (25) with number 2.
    ASSERT_EQ(m_injector->postMouseEvent(4, false, 6, 5, 0, 0, 0), 0);
    ASSERT_EQ(m_injector->postMouseEvent(4, false, 9, 5, 0, 0, 0), 0);
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 9, 5, 0, 0, 0), 0);
    ASSERT_EQ(m_injector->postMouseEvent(2, false, 9, 5, 0, 0, 0), 0);
    std::vector<VHostCGEvent> events = m_fake->events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].type, 5);
    EXPECT_EQ(events[0].deltaX, 1);
    EXPECT_EQ(events[1].type, 3);
    EXPECT_EQ(events[1].button, 0);
    EXPECT_EQ(events[2].type, 7);
    EXPECT_EQ(events[3].type, 4);
    EXPECT_EQ(events[4].type, 25);
    EXPECT_EQ(events[4].button, 2);
}

TEST_F(VSystemEventInjectionMacTest, WheelRoundsClampsAndMarks)
{
    // Halves round away from zero, so -2.5 becomes -3, and 1e9 is cut to kMaximumWheel. The
    // vertical amount goes to axis 1 and the horizontal one to axis 2.
    ASSERT_EQ(m_injector->postScrollWheelEvent(false, 0, 0, -2.5, 1e9), 0);
    std::vector<VHostCGEvent> events = m_fake->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 22);
    EXPECT_EQ(events[0].wheelAxis1, 32767);
    EXPECT_EQ(events[0].wheelAxis2, -3);
    EXPECT_EQ(events[0].userData, kMarker);
}

TEST_F(VSystemEventInjectionMacTest, KeysCarryModifiersWithoutMarker)
{
    // Shift is pressed and not released, so both keys after it must carry its flags.
    ASSERT_EQ(m_injector->postKeyEvent(0, 0xFFE1, true), 0);
    ASSERT_EQ(m_injector->postKeyEvent(0, 'a', true), 0);
    ASSERT_EQ(m_injector->postKeyEvent(0, 0xFF51, true), 0);
    std::vector<VHostCGEvent> events = waitForEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].keyCode, 56);
    EXPECT_EQ(events[1].keyCode, 0);
    EXPECT_EQ(events[1].flags, 0x20002u);
    EXPECT_EQ(events[1].userData, 0);
    EXPECT_EQ(events[2].keyCode, 123);
    // An arrow key adds the function and numeric pad flags to those of the held Shift.
    EXPECT_EQ(events[2].flags, 0x20002u | 0x800000 | 0x200000);
}

TEST_F(VSystemEventInjectionMacTest, ReleasedModifiersAreCleared)
{
    // The Alt keysym 0xFFE9 lands on key code 55, the Command key.
    ASSERT_EQ(m_injector->postKeyEvent(0, 0xFFE9, true), 0);
    waitForEvents(1);
    m_injector->releaseModifiers();
    std::vector<VHostCGEvent> events = waitForEvents(2);
    EXPECT_EQ(events[1].keyCode, 55);
    EXPECT_FALSE(events[1].keyDown);
    ASSERT_EQ(m_injector->postKeyEvent(0, 'a', true), 0);
    events = waitForEvents(3);
    // Flags of 0 show that the release also cleared the stored modifier and did not just post a
    // key up.
    EXPECT_EQ(events[2].flags, 0u);
}

TEST_F(VSystemEventInjectionMacTest, MinimizeShortcut)
{
    VSmartPtr<VArray> names = m_injector->shortcutNames();
    ASSERT_EQ(names->count(), 1);
    // An unknown name and a null one are refused and queue nothing, so the first event seen below
    // is from "minimize".
    EXPECT_EQ(m_injector->performShortcut(VString::stringWithUTF8String("maximize").get()), -1);
    EXPECT_EQ(m_injector->performShortcut(nullptr), -1);
    ASSERT_EQ(m_injector->performShortcut(VString::stringWithUTF8String("minimize").get()), 0);
    std::vector<VHostCGEvent> events = waitForEvents(4);
    // Command goes down, M goes down and up, and Command goes up last, so that M is seen with
    // Command held.
    int32_t codes[] = { 55, 46, 46, 55 };
    bool downs[] = { true, true, false, false };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].keyCode, codes[i]);
        EXPECT_EQ(events[i].keyDown, downs[i]);
    }
    EXPECT_EQ(events[1].flags, 0x100008u);
    ASSERT_EQ(m_injector->postKeyEvent(0, 'a', true), 0);
    events = waitForEvents(5);
    // The Command key of the shortcut must not stay on for the next key.
    EXPECT_EQ(events[4].flags, 0u);
}

TEST_F(VSystemEventInjectionMacTest, TextInBothModes)
{
    // In a user session the whole text travels in one key-down event, with no key looked up for
    // its characters.
    ASSERT_EQ(m_injector->postText(VString::stringWithUTF8String("Aé€").get()), 0);
    std::vector<VHostCGEvent> events = waitForEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].unicode, u"Aé€");
    EXPECT_TRUE(events[0].keyDown);

    std::string longText(5000, 'x');
    ASSERT_EQ(m_injector->postText(VString::stringWithUTF8String(longText.c_str()).get()), 0);
    events = waitForEvents(2);
    // Of 5000 units the first kMaximumTextUnits are typed and the rest is dropped; the call still
    // succeeds.
    EXPECT_EQ(events[1].unicode.size(), 4096u);

    VHostCGEventSetRootModeForTesting(1);
    // A second injector is made after the switch to root mode. Its keys are read back without
    // pumping, since root mode posts them within the call.
    auto root = newObject<VSystemEventInjectionMac>();
    ASSERT_EQ(root->postText(VString::stringWithUTF8String("Aé\xE2\x80\x99").get()), 0);
    std::vector<VHostCGEventFake::RootKey> keys = m_fake->rootKeys();
    // "A" takes four steps: Shift down, key down, key up, Shift up. The accented letter has no key
    // and is left out, and the quote takes two, which makes six.
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(keys[0].keyCode, 56);
    EXPECT_TRUE(keys[0].keyDown);
    EXPECT_EQ(keys[1].keyCode, 0);
    EXPECT_EQ(keys[2].keyCode, 0);
    EXPECT_FALSE(keys[2].keyDown);
    EXPECT_EQ(keys[3].keyCode, 56);
    EXPECT_FALSE(keys[3].keyDown);
    // The right single quote types as the apostrophe.
    EXPECT_EQ(keys[4].keyCode, 39);
    ASSERT_EQ(root->postMouseEvent(4, false, 3, 4, 0, 0, 0), 0);
    std::vector<VHostCGEventFake::RootMouse> mice = m_fake->rootMice();
    ASSERT_EQ(mice.size(), 1u);
    // Mask 4 sets the second entry of the root button array and leaves the first clear.
    EXPECT_FALSE(mice[0].buttons[0]);
    EXPECT_TRUE(mice[0].buttons[1]);
}

TEST_F(VSystemEventInjectionMacTest, TabletPointAndProximity)
{
    VSystemTabletPoint point;
    point.x = 10;
    point.y = 20;
    point.buttons = 1;
    // The presence mask decides which fields are passed on: with 0x01 the absolute x of 500
    // arrives, while the pressure of 0.7 is recorded as 0.
    point.presence = 0x01;
    point.absoluteX = 500;
    point.pressure = 0.7;
    ASSERT_EQ(m_injector->postTabletPoint(point), 0);
    VSystemTabletProximity proximity;
    proximity.entering = true;
    proximity.pointerKind = 2;
    proximity.deviceID = 9;
    ASSERT_EQ(m_injector->postTabletProximity(proximity), 0);
    std::vector<VHostCGEvent> events = m_fake->events();
    // The point gives one event and the proximity two: its own, then a mouse event of the last
    // press type.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].clickState, 1);
    EXPECT_EQ(events[0].mouseSubtype, 1);
    EXPECT_EQ(events[0].tabletX, 500);
    EXPECT_EQ(events[0].tabletPressure, 0);
    EXPECT_EQ(events[0].userData, kMarker);
    EXPECT_EQ(events[1].type, 24);
    EXPECT_EQ(events[1].proximityVendorID, 1386);
    EXPECT_EQ(events[1].proximityTabletID, 185);
    EXPECT_EQ(events[1].proximityUniqueID, 2001u);
    EXPECT_EQ(events[1].proximityPointerType, 3);
    EXPECT_EQ(events[1].proximityCapabilityMask, 6087);
    EXPECT_EQ(events[1].tabletDeviceID, 9u);
    EXPECT_EQ(events[1].userData, kMarker);
    // Then an event of the last press type.
    EXPECT_EQ(events[2].type, 1);
}

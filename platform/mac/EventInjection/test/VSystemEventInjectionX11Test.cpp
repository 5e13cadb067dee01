/*
 * Sends the injector's events to a real X server and checks what a window receives. A recorder
 * window writes each event it gets as a line of text into a temporary file, and the tests compare
 * those lines. Delivery is asynchronous, so a test waits for a late line of its sequence before it
 * reads the file. That wait also pumps the main thread, without which keys and text would never
 * leave their queue.
 */
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"

#include "foundation/text/VString.h"
#include "host/AppKit/VHostNSEvent.h"
#include "host/CoreGraphics/VHostCGEvent.h"
#include "testing/input/VTestXInput.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Injects into a recorder window at (100, 50) on a private X server.
class VSystemEventInjectionX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server is a member, so it is started before SetUp runs. A failed assertion here
        // skips the test body, but TearDown still runs and must cope with members that were never
        // set.
        ASSERT_TRUE(m_xvfb.running());
        m_input.emplace();
        // mkstemp writes the final name into this array, so it cannot be a constant string. The
        // recorder is given the name only, so the descriptor is closed at once.
        char path[] = "/tmp/ktp-input-recorder-XXXXXX";
        int descriptor = mkstemp(path);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
        m_path = path;
        // The window covers x from 100 to 899 and y from 50 to 649. The tests use screen
        // coordinates inside that area, and the lines report the same coordinates.
        m_recorder = std::make_unique<VTestInputRecorder>(m_path, 100, 50, 800, 600);
        ASSERT_TRUE(m_recorder->ready());
        m_injector = newObject<VSystemEventInjectionMac>();
    }
    void TearDown() override
    {
        // Injector, recorder and poster go in the reverse of the order they were made in. The
        // server is the first member declared and so is destroyed after the others.
        m_injector = nullptr;
        m_recorder.reset();
        m_input.reset();
        unlink(m_path.c_str());
    }
    bool waitForLine(const std::string& line)
    {
        // The result is false when the line has not come in time, so the caller can decide how to
        // report it.
        return pumpMainThreadUntil([&] { return containsTestLine(readTestLines(m_path), line); }, 10);
    }

    VTestXvfb m_xvfb;
    std::optional<VTestXPoster> m_input;
    std::string m_path;
    std::unique_ptr<VTestInputRecorder> m_recorder;
    VSmartPtr<VSystemEventInjectionMac> m_injector;
};

}

TEST_F(VSystemEventInjectionX11Test, PointerEventsArriveAtTheirPoints)
{
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 110, 70, 0, 0, 0), 0);
    ASSERT_TRUE(waitForLine("motion 110 70"));
    // A double click, a right drag and a wheel turn.
    ASSERT_EQ(m_injector->postMouseEvent(1, false, 120, 80, 0, 0, 1.0), 0);
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 120, 80, 0, 0, 1.1), 0);
    ASSERT_EQ(m_injector->postMouseEvent(1, false, 120, 80, 0, 0, 1.2), 0);
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 120, 80, 0, 0, 1.3), 0);
    ASSERT_EQ(m_injector->postMouseEvent(4, false, 200, 200, 0, 0, 2.0), 0);
    ASSERT_EQ(m_injector->postMouseEvent(4, false, 250, 210, 0, 0, 2.1), 0);
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 250, 210, 0, 0, 2.2), 0);
    // The point 0, 0 is not used for the wheel: its steps arrive at 250, 210, where the drag
    // ended. In X the wheel turning up is button 4.
    ASSERT_EQ(m_injector->postScrollWheelEvent(false, 0, 0, 0, 40), 0);
    ASSERT_TRUE(waitForLine("release 4 250 210"));
    std::vector<std::string> lines = readTestLines(m_path);
    int clicks = 0;
    // containsTestLine tells only whether a line is there, so the two presses of the double click
    // are counted by hand.
    for (const std::string& line : lines)
        clicks += line == "press 1 120 80";
    EXPECT_EQ(clicks, 2);
    // Mask 4, the right button, arrives as X button 3.
    EXPECT_TRUE(containsTestLine(lines, "press 3 200 200"));
    EXPECT_TRUE(containsTestLine(lines, "motion 250 210"));
    EXPECT_TRUE(containsTestLine(lines, "release 3 250 210"));
    // 40 pixels are two wheel steps; the rest waits for the next turn.
    int steps = 0;
    for (const std::string& line : lines)
        steps += line == "press 4 250 210";
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(VHostCGEventPoster::current()->postedRecently(250, 210));
}

TEST_F(VSystemEventInjectionX11Test, KeysAndTextArriveAsKeysyms)
{
    // With no window focused explicitly, X gives keys to the window under the pointer, so the
    // pointer is moved into the recorder first.
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 300, 300, 0, 0, 0), 0);
    for (uint32_t keysym : { 0x61u, 0xFFE1u, 0x61u, 0xFF0Du }) {
        ASSERT_EQ(m_injector->postKeyEvent(0, keysym, true), 0);
        // Shift stays down through the next two keys and is released after the loop. The second
        // 0x61 therefore arrives as "key 41", while Return keeps its keysym.
        if (keysym != 0xFFE1) {
            ASSERT_EQ(m_injector->postKeyEvent(0, keysym, false), 0);
        }
    }
    ASSERT_EQ(m_injector->postKeyEvent(0, 0xFFE1, false), 0);
    // The keypad Home shares key code 115 with the plain Home, so it arrives as "key ff50".
    ASSERT_EQ(m_injector->postKeyEvent(0, 0xFF95, true), 0);
    ASSERT_EQ(m_injector->postKeyEvent(0, 0xFF95, false), 0);
    ASSERT_EQ(m_injector->postText(VString::stringWithUTF8String("Aé€").get()), 0);
    // The result is kept instead of asserted, so that on a timeout every recorded line is printed
    // before the comparison fails.
    bool arrived = waitForLine("key 10020ac");
    std::vector<std::string> lines = readTestLines(m_path);
    for (const std::string& line : lines)
        if (!arrived) ADD_FAILURE() << line;
    std::vector<std::string> keys;
    for (const std::string& line : lines) {
        if (line.rfind("key ", 0) == 0)
            keys.push_back(line);
    }
    // Only presses produce "key" lines. The "A" of the text adds "key 41" with no second "key
    // ffe1" before it.
    std::vector<std::string> expected = { "key 61", "key ffe1", "key 41", "key ff0d", "key ff50", "key 41", "key e9",
        // Characters beyond Latin-1 arrive as their Unicode keysyms.
        "key 10020ac" };
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], expected[i]) << i;
}

TEST_F(VSystemEventInjectionX11Test, EveryKeyOfTheTableArrivesAsItsKeysym)
{
    // This test posts straight to the poster and leaves the injector out of the keys, so it checks
    // the key table alone.
    auto poster = VHostCGEventPoster::current();
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 300, 300, 0, 0, 0), 0);
    std::vector<std::string> expected;
    for (int32_t code = 0; code < 128; ++code) {
        // A keysym of 0 means that the code has no key, so nothing is posted or expected for it.
        uint32_t keysym = VHostCGKeysymForMacKeyCode(code);
        if (!keysym)
            continue;
        char line[32];
        std::snprintf(line, sizeof(line), "key %x", keysym);
        expected.push_back(line);
        VHostCGEvent event;
        event.type = kVHostCGEventKeyDown;
        event.keyCode = code;
        event.keyDown = true;
        poster->post(event);
        // Each key goes up before the next goes down, so a Shift in the table is not held over the
        // key after it.
        event.type = kVHostCGEventKeyUp;
        event.keyDown = false;
        poster->post(event);
    }
    ASSERT_TRUE(waitForLine(expected.back()));
    std::vector<std::string> keys;
    for (const std::string& line : readTestLines(m_path)) {
        if (line.rfind("key ", 0) == 0)
            keys.push_back(line);
    }
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], expected[i]) << i;
}

TEST_F(VSystemEventInjectionX11Test, TheSameAsXdotoolForOneSequence)
{
    // Gives the lines recorded after the first start lines. The file only grows during a test, so
    // its line count serves as a mark.
    auto sequenceSince = [&](size_t start) {
        std::vector<std::string> lines = readTestLines(m_path);
        return std::vector<std::string>(lines.begin() + long(start), lines.end());
    };
    // Starting from another point makes the move to 110, 70 a real motion. The mark is taken once
    // this line has arrived, which keeps it out of the sequence.
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 500, 500, 0, 0, 0), 0);
    ASSERT_TRUE(waitForLine("motion 500 500"));
    size_t ours = readTestLines(m_path).size();
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 110, 70, 0, 0, 0), 0);
    ASSERT_EQ(m_injector->postMouseEvent(1, false, 110, 70, 0, 0, 1), 0);
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 110, 70, 0, 0, 1.1), 0);
    ASSERT_EQ(m_injector->postKeyEvent(0, 'a', true), 0);
    ASSERT_EQ(m_injector->postKeyEvent(0, 'a', false), 0);
    ASSERT_TRUE(waitForLine("key 61"));
    std::vector<std::string> injected = sequenceSince(ours);

    // NOTE: the pointer leaves the point first, so xdotool's move is seen.
    ASSERT_EQ(m_injector->postMouseEvent(0, false, 600, 600, 0, 0, 5), 0);
    ASSERT_TRUE(waitForLine("motion 600 600"));
    size_t theirs = readTestLines(m_path).size();
    ASSERT_EQ(runTestCommand({ "xdotool", "mousemove", "110", "70", "click", "1", "key", "a" }), 0);
    // The wait goes by number of lines, not by one known line, so a wrong sequence still reaches
    // the comparison. Nothing of ours is queued here, so the main thread need not be pumped.
    ASSERT_TRUE(waitUntil([&] { return sequenceSince(theirs).size() >= injected.size(); }, 20));
    EXPECT_EQ(sequenceSince(theirs), injected);
}

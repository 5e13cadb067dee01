// A viewer session that drives the real XTest poster on a private X server,
// with a recorder window at (100, 50) seeing what arrives.
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"

#include "Engine/KTP/Modules/Video/KTDisplayManager.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/text/VString.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "Engine/KTP/Modules/Input/test/KTPInputTestSession.h"
#include "testing/input/VTestXInput.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ktptest;

namespace {

// The X server, the real poster, one display covering the screen and the
// recorder window, for one test.
class KTPInputX11SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.running());
        // Created only after the check that the X server runs; the optional stays empty until
        // then.
        m_input.emplace(VTestXPoster::kOneFakedDisplay);
        // mkstemp writes the unique name over the six X's, so the template must be a writable
        // array. Only the name is needed, and the descriptor is closed at once.
        char path[] = "/tmp/ktp-input-session-XXXXXX";
        int descriptor = mkstemp(path);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
        m_path = path;
        // The window covers x 100 to 899 and y 50 to 649, and the points used in the tests lie
        // inside it.
        m_recorder = std::make_unique<VTestInputRecorder>(m_path, 100, 50, 800, 600);
        ASSERT_TRUE(m_recorder->ready());
    }
    void TearDown() override
    {
        // The recorder goes before the poster, and the file after the recorder that was given its
        // path. m_path is empty when SetUp ended before the file was made, and then there is
        // nothing to remove.
        m_recorder.reset();
        m_input.reset();
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    bool waitForLine(const std::string& line)
    {
        // Reads the file again on each try. The main thread is pumped while waiting, since key
        // events are posted through it.
        return pumpMainThreadUntil([&] { return containsTestLine(readTestLines(m_path), line); }, 20);
    }
    VSmartPtr<KTPServerParams> params()
    {
        VSmartPtr<KTPServerParams> made = newObject<KTPServerParams>();
        made->setSystemEventInjection(newObject<VSystemEventInjectionMac>());
        made->setDisplayManager(KTDisplayManager::create());
        return made;
    }

    // Declared first and so destroyed last, after the members that use this server.
    VTestXvfb m_xvfb;
    std::optional<VTestXPoster> m_input;
    std::string m_path;
    std::unique_ptr<VTestInputRecorder> m_recorder;
};

}

TEST_F(KTPInputX11SessionTest, PointerMessagesReachTheWindowAtTheirPoints)
{
    VTestLoopThread loop;
    {
        InputSession session(loop, params());
        auto select = newObject<KTPInputMessageSetDisplay>();
        select->displayID = 1;
        session.send(select.get());
        session.mouse(110, 70, 0, 0);
        // Recorded points are screen points, not window points: 110, 70 comes back unchanged
        // although the window starts at 100, 50.
        ASSERT_TRUE(waitForLine("motion 110 70"));
        // A double click, a right drag and a wheel turn.
        session.mouse(120, 80, 1, 1.0);
        session.mouse(120, 80, 0, 1.1);
        session.mouse(120, 80, 1, 1.2);
        session.mouse(120, 80, 0, 1.3);
        // Mask 4 is the right button, which X numbers 3. The button stays down for the move to
        // 250, 210 and is released there.
        session.mouse(200, 200, 4, 2.0);
        session.mouse(250, 210, 4, 2.1);
        session.mouse(250, 210, 0, 2.2);
        auto wheel = newObject<KTPInputMessageWheel>();
        wheel->x = 250;
        wheel->y = 210;
        wheel->vertical = 40;
        session.send(wheel.get());
        // 40 pixels are two wheel steps: wait for the second one's release.
        ASSERT_TRUE(waitUntil([&] { return countTestLines(readTestLines(m_path), "release 4 250 210") >= 2; }, 10));
        // The last input has arrived, so the file now holds the lines of the earlier ones as well.
        std::vector<std::string> lines = readTestLines(m_path);
        EXPECT_EQ(countTestLines(lines, "press 1 120 80"), 2);
        EXPECT_EQ(countTestLines(lines, "release 1 120 80"), 2);
        EXPECT_TRUE(containsTestLine(lines, "press 3 200 200"));
        EXPECT_TRUE(containsTestLine(lines, "motion 250 210"));
        EXPECT_TRUE(containsTestLine(lines, "release 3 250 210"));
        EXPECT_EQ(countTestLines(lines, "press 4 250 210"), 2);
    }
}

TEST_F(KTPInputX11SessionTest, KeyMessagesArriveAsKeysymsAndText)
{
    VTestLoopThread loop;
    {
        InputSession session(loop, params());
        auto select = newObject<KTPInputMessageSetDisplay>();
        select->displayID = 1;
        session.send(select.get());
        session.mouse(300, 300, 0, 0);
        ASSERT_TRUE(waitForLine("motion 300 300"));
        session.key(0x61, true);
        session.key(0x61, false);
        session.key(0xFFE1, true);
        // The same keysym as before, but with Shift held it arrives as hexadecimal 41, a capital
        // A.
        session.key(0x61, true);
        session.key(0x61, false);
        session.key(0xFFE1, false);
        session.key(0xFF0D, true);
        session.key(0xFF0D, false);
        // The keypad's Home arrives as Home.
        session.key(0xFF95, true);
        session.key(0xFF95, false);
        auto unicode = newObject<KTPInputMessageUnicode>();
        unicode->text = VString::stringWithUTF8String("Aé€");
        session.send(unicode.get());
        // The euro sign is the last character sent, so its line closes the sequence. X forms the
        // keysym of such a character as 0x1000000 plus its code point: 20ac becomes 10020ac.
        bool arrived = waitForLine("key 10020ac");
        std::vector<std::string> keys;
        for (const std::string& line : readTestLines(m_path)) {
            if (line.rfind("key ", 0) == 0)
                keys.push_back(line);
        }
        ASSERT_TRUE(arrived) << ::testing::PrintToString(keys);
        // Only presses give key lines: five from the key messages and three from the text. The A
        // of the text shows no ffe1 before it.
        std::vector<std::string> expected
            = { "key 61", "key ffe1", "key 41", "key ff0d", "key ff50", "key 41", "key e9", "key 10020ac" };
        EXPECT_EQ(keys, expected);
    }
}

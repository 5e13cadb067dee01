/*
 * Runs the macOS screen locker against a host root with a made-up session table, distributed
 * notifications and, in the last test, a real LockScreen process on an X server. The tests follow
 * the locker through its log: the fixture adds a recorder to the shared logger, calls lockScreen
 * or unlockScreen, then pumps the main thread until the wanted line has been counted. A return
 * value of 0 from those calls says nothing yet about the outcome. The registry tests need no
 * fixture.
 */
#include "platform/mac/ScreenLocker/VScreenLockerMacSS.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crash/VCrashReport.h"
#include "foundation/system/VLogger.h"
#include "host/CoreGraphics/VHostCGCaptureStreamPrivate.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/notify/VHostNotify.h"
#include "media/graphics/VImageEncoderQuartz.h"
#include "platform/mac/Screenshot/VScreenshotCapture.h"
#include "platform/mac/Sessions/VSystemSessionMac.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

namespace {

// Keeps the formats of the locker's log lines.
class LineRecorder : public VLoggerOutput {
    V_OBJECT(LineRecorder, VLoggerOutput)
public:
    LineRecorder() : VLoggerOutput(3) { }
    void write(const VLogEntry*, const char* format, va_list) override
    {
        // The mutex lets a test count lines while another thread logs.
        std::lock_guard<std::mutex> guard(m_mutex);
        // The format is stored unexpanded, so a test looks for "lock session: %d." whatever number
        // was logged.
        m_lines.emplace_back(format);
    }
    int count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Compares whole formats, so "screen locked." does not also count "screen unlocked.".
        return int(std::count(m_lines.begin(), m_lines.end(), line));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithUTF8String(text);
}

VSmartPtr<VSystemSession> sessionNumbered(int32_t number)
{
    // The uid and name are those of alice(), so sessionNumbered(300) stands for the very session
    // the fixture writes to the table.
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VNumber::numberWithInt(number), str(kVHostCGSSessionIDKey));
    dictionary->setObjectForKey(VNumber::numberWithInt(1001), str(kVHostCGSSessionUserIDKey));
    dictionary->setObjectForKey(str("alice"), str(kVHostCGSSessionUserNameKey));
    return VSmartPtr<VSystemSession>(new VSystemSessionMac(dictionary));
}

VHostCGSessionInfo alice()
{
    return VHostCGSessionInfo { 300, "alice", 1001, "Alice", true, false };
}

std::vector<std::string> commandLineOf(pid_t pid)
{
    // The kernel ends each argument with a NUL, the last one included. For "a\0b\0" the loop takes
    // "a" from 0, "b" from 2, and stops at 4, the size of the text.
    std::string text = readTestFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

bool pumpUntil(const std::function<bool()>& condition, double seconds = 30)
{
    // Between checks this waits up to 20 ms for main-thread work and runs it here. Callbacks
    // therefore run on the test's own thread and may change its locals without a lock.
    return waitUntil(condition, seconds, [] {
        VHostMainThread::waitForWork(0.02);
        VHostMainThread::runPending();
    });
}

class VScreenLockerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new recorder for each test starts the counts at zero; it is added before the locker is
        // asked to do anything, so no line is missed.
        recorder = newObject<LineRecorder>();
        ASSERT_EQ(VLogger::sharedLogger()->addOutput(recorder), 0);
        ASSERT_TRUE(VHostCGSessionTable::write({ alice() }));
    }
    void TearDown() override
    {
        // The locker is cancelled while the session table it works with still exists; the table's
        // file goes afterwards.
        locker->cancel();
        unlink(VHostCGSessionTable::path().c_str());
    }
    void installLockScreen()
    {
        // The locker's constant is a path inside the host root, and hostPath gives the real place.
        // Only the test that calls this has a lock screen to run; the missing-lock-screen test
        // depends on its absence.
        std::string path = hostPath(VScreenLockerMacSS::kLockScreenPath);
        ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", path.substr(0, path.rfind('/')) }), 0);
        ASSERT_EQ(runTestCommand({ "/bin/cp", KT_TEST_LOCK_SCREEN, path }), 0);
    }

    VSmartPtr<LineRecorder> recorder;
    // Made together with the fixture object, so before SetUp writes the session table. It is not
    // the registry's singleton, and no lock state passes from one test to the next.
    VSmartPtr<VScreenLockerMacSS> locker = newObject<VScreenLockerMacSS>();
};

}

TEST(VScreenLockerRegistryTest, TheLockerIsTheRegistrysSingleton)
{
    EXPECT_TRUE(VScreenLocker::isAvailable());
    VSmartPtr<VScreenLocker> shared = VScreenLocker::sharedInstance();
    ASSERT_TRUE(vCast<VScreenLockerMacSS>(shared.get()));
    EXPECT_TRUE(vCast<MCancellable>(shared.get()));
    EXPECT_EQ(shared.get(), VScreenLocker::sharedInstance().get());
    EXPECT_EQ(shared->lockState(), 0);
}

TEST(VScreenLockerRegistryTest, LockScreenArguments)
{
    // The message travels as the lowercase hex of its UTF-8 bytes: "Ok" is 4f 6b, and the last
    // letter of "Zoë" takes two bytes, c3 ab. An empty and a null message both leave out the
    // -msgHex pair altogether.
    std::string path = VScreenLockerMacSS::kLockScreenPath;
    struct Case {
        const char* message;
        std::vector<std::string> expected;
    } cases[] = {
        { "Ok", { path, "-session", "257", "-msgHex", "4f6b" } },
        { "", { path, "-session", "257" } },
        { nullptr, { path, "-session", "257" } },
        { "Zoë", { path, "-session", "257", "-msgHex", "5a6fc3ab" } },
    };
    for (const Case& test : cases)
        EXPECT_EQ(VScreenLockerMacSS::lockScreenArguments(257, test.message ? str(test.message) : nullptr), test.expected);
}

TEST_F(VScreenLockerTest, UnlockWithoutALockScreenPostsNothing)
{
    // Counts stop notifications other than the test's own probe, which is told apart by its
    // object.
    int posts = 0;
    bool probed = false;
    int32_t observer = VHostDistributedNotificationAddObserver(VScreenLockerMacSS::kStopNotification,
        [&](const VHostNotifyMessage& message) {
            if (message.hasObject && message.object == "probe")
                probed = true;
            else
                ++posts;
        });
    EXPECT_EQ(locker->unlockScreen(), 0);
    // The unlock reports completion even though nothing was locked, which gives the test a point
    // to wait for.
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("screen unlocked.") == 1; }));
    EXPECT_FALSE(locker->isScreenLocked());
    // A post of our own arrives after any the locker made.
    std::string probe = "probe";
    VHostDistributedNotificationPost(VScreenLockerMacSS::kStopNotification, &probe);
    ASSERT_TRUE(pumpUntil([&] { return probed; }));
    EXPECT_EQ(posts, 0);
    // The observer refers to posts and probed by reference, so it is removed before they go out of
    // scope.
    VHostDistributedNotificationRemoveObserver(observer);
}

TEST_F(VScreenLockerTest, AMissingLockScreenFailsTheLock)
{
    // Starting the lock succeeds; that the lock screen cannot be run shows up later, and only in
    // the log and the lock state.
    EXPECT_EQ(locker->lockScreen(str("Ok"), sessionNumbered(300).get()), 0);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("screen lock failed") == 1; }));
    EXPECT_EQ(recorder->count("lock session: %d."), 1);
    EXPECT_FALSE(locker->isScreenLocked());
    // The session asked for is still remembered after the failed lock.
    EXPECT_STREQ(locker->lockedSessionID()->UTF8String(), "cgssid_300");
}

// Every step that runs the lock screen is in this one test: the lock screen
// is found by its process name, machine-wide.
TEST_F(VScreenLockerTest, LockShowsTheCurtainAndUnlockEndsIt)
{
    VTestXvfb server;
    ASSERT_TRUE(server.running());
    // The X11 back-end goes before its server does.
    struct BackendReset {
        // Locals are destroyed in reverse order, so this runs before the server's destructor, also
        // when an ASSERT leaves the test early.
        ~BackendReset() { VHostCGBackend::setForTesting(nullptr); }
    } reset;
    VHostCGBackend::setForTesting(VHostCGBackend::createDefault());
    installLockScreen();

    // "Ok" starts the lock screen with the session number and the message.
    EXPECT_EQ(locker->lockScreen(str("Ok"), sessionNumbered(300).get()), 0);
    // The lock state can turn true before "screen locked." is logged, so that line gets a wait of
    // its own further down.
    ASSERT_TRUE(pumpUntil([&] { return locker->isScreenLocked(); }));
    pid_t pid = -1;
    size_t count = 0;
    ASSERT_EQ(getPidsForProcessName("LockScreen", &pid, 1, &count, nullptr), 0);
    ASSERT_EQ(count, 1u);
    std::vector<std::string> arguments = commandLineOf(pid);
    // The first argument is the path without the host root, although the file that runs was copied
    // to hostPath of it. 4f6b is "Ok" in hex.
    EXPECT_EQ(arguments, (std::vector<std::string> { VScreenLockerMacSS::kLockScreenPath, "-session", "300", "-msgHex", "4f6b" }));
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("screen locked.") == 1; }));

    // A screenshot shows the curtain: black, with the message in white.
    VSmartPtr<VImageEncoderQuartz> png = newObject<VImageEncoderQuartz>();
    std::string shot;
    // The process may be running before its window is drawn, so the capture is repeated until the
    // picture fits; a null capture just means another try.
    ASSERT_TRUE(waitUntil([&] {
        VSmartPtr<VData> data = VScreenshotCapture::create()->captureMainDisplay(png.get());
        if (!data)
            return false;
        shot = writeTestFile("curtain.png", std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())));
        // An RGB image has at most 1<<24 colours, so with that limit getcolors does not give None.
        // Black must exceed 2,052,864 of the 2,073,600 pixels, which leaves under one percent for
        // the message and its smoothed edges.
        std::string script = "from PIL import Image\nimport sys\n"
                             "i=Image.open(sys.argv[1]).convert('RGB')\n"
                             "c=i.getcolors(1<<24)\n"
                             "black=sum(n for n,p in c if p==(0,0,0))\n"
                             "white=sum(n for n,p in c if p==(255,255,255))\n"
                             "sys.exit(0 if black>1920*1080*0.99 and white>0 else 1)\n";
        return runTestCommand({ testPython(), "-c", script, shot }) == 0;
    }));

    // A user session on the console never counts as locked.
    ASSERT_TRUE(VHostCGSessionTable::edit([](std::vector<VHostCGSessionInfo>& sessions) {
        for (VHostCGSessionInfo& session : sessions)
            session.onConsole = session.uid == 1001;
        return true;
    }));
    EXPECT_FALSE(locker->isScreenLocked());
    // With the console back at the uid 0 session the screen counts as locked again, which the
    // unlock below starts from.
    ASSERT_TRUE(VHostCGSessionTable::edit([](std::vector<VHostCGSessionInfo>& sessions) {
        for (VHostCGSessionInfo& session : sessions)
            session.onConsole = session.uid == 0;
        return true;
    }));
    ASSERT_TRUE(locker->isScreenLocked());

    // Unlock posts until the lock screen has gone; a lock and an unlock
    // made meanwhile only unlock.
    EXPECT_EQ(locker->unlockScreen(), 0);
    // Waiting for this line makes sure that the next two calls arrive while the first unlock is
    // still under way.
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("unlocking screen...") == 1; }));
    EXPECT_EQ(locker->lockScreen(str("again"), sessionNumbered(300).get()), 0);
    EXPECT_EQ(locker->unlockScreen(), 0);
    // Two lines, one for each unlockScreen call.
    ASSERT_TRUE(pumpUntil([&] { return recorder->count("screen unlocked.") == 2; }));
    EXPECT_FALSE(locker->isScreenLocked());
    // Still the one line of the first lock: the "again" request never began locking.
    EXPECT_EQ(recorder->count("locking screen..."), 1);
    // The console goes back to the user's session.
    ASSERT_TRUE(waitUntil([&] {
        std::vector<VHostCGSessionInfo> sessions;
        // A failed read counts as not yet. A size of 1 also shows that the uid 0 session has left
        // the table.
        return VHostCGSessionTable::read(&sessions) && sessions.size() == 1 && sessions[0].onConsole;
    }));
}

/*
 * Runs KTPBHelperController against a real child process, a Python script copied to the path where
 * the controller looks for its helper. The script leaves what it received in a ".log" file and its
 * descriptors and argv[0] in a ".fds" file, which the tests read back. The controller's own side
 * is watched through a recorder on the shared logger and a listener for notifications. Both are
 * called while the test waits, so they use a mutex or atomics. The log line "helper thread
 * finished." serves as the sign that a connection has ended.
 */
#include "Engine/KTP/Modules/Clipboard/KTPBHelperController.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VLogger.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// Keeps the format strings as they are, without filling in arguments. A test therefore counts a
// kind of message, such as "data from helper: %x, %d.", whatever its values were.
class HelperLogRecorder : public VLoggerOutput {
    V_OBJECT(HelperLogRecorder, VLoggerOutput)
public:
    HelperLogRecorder() : VLoggerOutput(3) { }
    void write(const VLogEntry*, const char* format, va_list) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.emplace_back(format);
    }
    int count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return int(std::count(m_lines.begin(), m_lines.end(), line));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Counts the helper's notifications and keeps the last number.
class NotificationListener : public VObject {
    V_OBJECT(NotificationListener, VObject)
public:
    void helperNotified(VSmartPtr<VNumber> number)
    {
        // The number is stored before the count goes up, so a test that has seen the new count
        // reads a number at least as recent.
        last = number ? number->intValue() : -1;
        ++calls;
    }
    std::atomic<int> calls { 0 };
    std::atomic<int> last { 0 };
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A message as the helper must receive it, built byte by byte.
std::string message(uint8_t command, const std::string& payload)
{
    // The command byte, the payload length as four bytes in the machine's own order, then the
    // payload: "quit" takes 1 + 4 + 4 = 9 bytes.
    std::string bytes(1, char(command));
    uint32_t length = uint32_t(payload.size());
    bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
    return bytes + payload;
}

bool reaped(pid_t pid)
{
    errno = 0;
    // True once the child has been waited for elsewhere, which waitpid reports as ECHILD. A
    // running child gives 0. An ended but uncollected one gives its pid and is collected by this
    // very call, so a second call would wrongly say true: ask once, without polling.
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class KTPBHelperControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder = newObject<HelperLogRecorder>();
        ASSERT_EQ(VLogger::sharedLogger()->addOutput(recorder), 0);
        helperPath = hostPath(KTPBHelperController::kHelperPath);
        // Output of an earlier test would otherwise be taken for that of this one.
        unlink((helperPath + ".log").c_str());
        unlink((helperPath + ".fds").c_str());
    }

    // Not part of SetUp, because one test needs the helper to be missing.
    void installHelper()
    {
        ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", helperPath.substr(0, helperPath.rfind('/')) }), 0);
        ASSERT_EQ(runTestCommand({ "/bin/cp", KTP_CLIPBOARD_TEST_DIR "/pbhelper.py", helperPath }), 0);
    }
    VSmartPtr<KTPBHelperController> openController()
    {
        VSmartPtr<KTPBHelperController> controller = newObject<KTPBHelperController>();
        // The listener joins before the helper starts, so no early notification is lost.
        controller->listeners().addMemberListener(listener.get(), &NotificationListener::helperNotified);
        EXPECT_EQ(controller->openConnection(), 0);
        return controller;
    }

    std::string helperPath;
    VSmartPtr<HelperLogRecorder> recorder;
    VSmartPtr<NotificationListener> listener = newObject<NotificationListener>();
};

}

TEST(KTPBHelperControllerRegistryTest, NothingMakesTheSharedController)
{
    // Asking for the shared controller must not create one.
    EXPECT_FALSE(KTPBHelperController::sharedInstance());
}

TEST_F(KTPBHelperControllerTest, MessagesReachTheHelperByteForByteAndItsNotificationsTheListeners)
{
    installHelper();
    // A descriptor left open without close-on-exec must not reach the helper.
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // The copy made by dup2 does not have close-on-exec set, and a fixed number is easy to find in
    // the helper's list. It stays open until the helper has been started.
    ASSERT_EQ(dup2(stray, 57), 57);
    close(stray);

    VSmartPtr<KTPBHelperController> controller = openController();
    close(57);
    ASSERT_TRUE(controller->isRunning());
    EXPECT_GE(controller->readDescriptor(), 0);
    EXPECT_GE(controller->writeDescriptor(), 0);

    std::string promises = "public.utf8-plain-text\ncom.velmor.files";
    std::string content(1 << 20, '\0');
    // The pattern runs 0, 16, 32, 49 and so on and contains zero bytes, so treating the payload as
    // text would show. At 1 MiB it may also take more than one write.
    for (size_t index = 0; index < content.size(); ++index)
        content[index] = char((index * 131) >> 3);
    std::string empty;
    EXPECT_EQ(controller->sendToHelper(promises.data(), promises.size(), true), 0);
    EXPECT_EQ(controller->sendToHelper(VData::dataWithBytes(content.data(), content.size()), false), 0);
    // An empty payload is still a message, a header with length 0, and gets its answer like the
    // other two.
    EXPECT_EQ(controller->sendToHelper(empty.data(), 0, false), 0);

    ASSERT_TRUE(waitUntil([&] { return listener->calls == 3; }, 30));
    EXPECT_EQ(listener->last, KTPBHelperController::kNotificationNumber);
    // Each answer is 0x01 then 0xAB: both are logged, only 0xAB notifies.
    ASSERT_TRUE(waitUntil([&] { return recorder->count("data from helper: %x, %d.") == 6; }, 30));
    EXPECT_EQ(listener->calls, 3);

    // The flag chooses the command, 0x12 for true and 0x34 for false, and the messages must arrive
    // in the order they were sent.
    std::string expected = message(0x12, promises) + message(0x34, content) + message(0x34, empty);
    EXPECT_TRUE(readFile(helperPath + ".log") == expected);
    std::string descriptors = readFile(helperPath + ".fds");
    EXPECT_EQ(descriptors.find(" 57"), std::string::npos) << descriptors;
    EXPECT_NE(descriptors.find("argv0=" + helperPath + "\n"), std::string::npos) << descriptors;
}

TEST_F(KTPBHelperControllerTest, AHelperThatEndsEndsTheReaderAndIsReaped)
{
    installHelper();
    VSmartPtr<KTPBHelperController> controller = openController();
    pid_t pid = controller->processID();
    EXPECT_EQ(controller->sendToHelper("quit", 4, false), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->count("helper thread finished.") == 1; }, 30));
    // Checked without further waiting, so the child has to be collected before the line is logged.
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(controller->isRunning());
    // Writing to the ended helper reports the failure of the first write.
    std::string payload = "after the end";
    EXPECT_NE(controller->sendToHelper(payload.data(), payload.size(), false), 0);
    EXPECT_EQ(listener->calls, 0);
}

TEST_F(KTPBHelperControllerTest, ASecondConnectionAndTheDestructorEndTheHelper)
{
    installHelper();
    VSmartPtr<KTPBHelperController> controller = openController();
    pid_t first = controller->processID();
    // Opening again ends the first helper before it returns: the checks below find it collected
    // and its thread finished without waiting.
    ASSERT_EQ(controller->openConnection(), 0);
    pid_t second = controller->processID();
    EXPECT_NE(first, second);
    EXPECT_TRUE(reaped(first));
    EXPECT_EQ(recorder->count("helper thread finished."), 1);
    EXPECT_EQ(controller->sendToHelper("x", 1, true), 0);
    ASSERT_TRUE(waitUntil([&] { return listener->calls == 1; }, 30));

    // Drops the last reference. The destructor, too, has to wait for the helper and the thread,
    // since the checks follow at once.
    controller = nullptr;
    EXPECT_TRUE(reaped(second));
    EXPECT_EQ(recorder->count("helper thread finished."), 2);
}

TEST_F(KTPBHelperControllerTest, AMissingHelperOrAnOversizedPayloadFails)
{
    // An earlier test may have left the helper installed.
    unlink(helperPath.c_str());
    VSmartPtr<KTPBHelperController> controller = newObject<KTPBHelperController>();
    EXPECT_EQ(controller->openConnection(), -1);
    EXPECT_EQ(recorder->count("helper process spawn error: %d."), 1);
    EXPECT_FALSE(controller->isRunning());
    EXPECT_EQ(controller->readDescriptor(), -1);
    EXPECT_EQ(controller->sendToHelper("x", 1, false), -1);

    installHelper();
    // A failed opening must leave the controller fit for another try.
    ASSERT_EQ(controller->openConnection(), 0);
    // The length field cannot describe 2^32 bytes; nothing is read from the
    // (unused) pointer.
    static const char one = 0;
    EXPECT_EQ(controller->sendToHelper(&one, uint64_t(1) << 32, false), -1);
    EXPECT_EQ(controller->sendToHelper("quit", 4, false), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->count("helper thread finished.") == 1; }, 30));
    // The log holds "quit" alone, so the refused payload sent nothing, not even a header, and left
    // the connection usable. Waiting for the helper's end first makes sure the log is complete.
    EXPECT_EQ(readFile(helperPath + ".log"), message(0x34, "quit"));
}

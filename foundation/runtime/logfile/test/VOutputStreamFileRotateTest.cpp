/*
 * Runs the rotating stream against real files and checks their content, names and modes after each
 * step. The tests pick small limits, so that one or two short writes cause a rotation, and place
 * older files by hand where the shift of copies matters. Two of them make the open fail, to see
 * that the stream recovers and does not log in a circle. Another one writes from eight threads at
 * once and then counts the lines over all files.
 */
#include "foundation/runtime/logfile/VOutputStreamFileRotate.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/system/VLogger.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class VOutputStreamFileRotateTest : public testing::Test {
protected:
    void SetUp() override
    {
        static int serial = 0;
        // The counter gives each test its own path, so copies left by one test are not shifted by
        // the next.
        m_path = VHostSettings::root() + "/rotate-" + std::to_string(++serial) + ".log";
    }

    std::string copy(int number) const { return m_path + "." + std::to_string(number); }
    static bool exists(const std::string& path)
    {
        struct stat info {};
        return stat(path.c_str(), &info) == 0;
    }
    // A missing file reads as an empty string, so a test that cares about the difference has to
    // ask exists() as well.
    static std::string text(const std::string& path)
    {
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }
    static void put(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
    VSmartPtr<VOutputStreamFileRotate> open(int64_t maxSize, int64_t maxCopies)
    {
        VSmartPtr<VOutputStreamFileRotate> stream = newObject<VOutputStreamFileRotate>();
        // EXPECT is used because the ASSERT macros return without a value, which this function
        // cannot do.
        EXPECT_EQ(stream->openFile(VString::stringWithUTF8String(m_path.c_str()), maxSize, maxCopies).m_code, 0);
        return stream;
    }

    std::string m_path;
};

TEST_F(VOutputStreamFileRotateTest, RegisteredWithItsDefaults)
{
    VSmartPtr<VObject> made = VClassFactory::sharedFactory()->createImplementation(true,
        VOutputStreamFileRotate::kClassName, 0);
    ASSERT_TRUE(vCast<VOutputStreamFileRotate>(made.get()));
    EXPECT_TRUE(vCast<VOutputStream>(made.get()));
    EXPECT_EQ(VOutputStreamFileRotate::kDefaultMaxSize, 0x100000);
    EXPECT_EQ(VOutputStreamFileRotate::kDefaultMaxCopies, 5);
}

TEST_F(VOutputStreamFileRotateTest, TwoWritesPastTheLimitRotateOnce)
{
    VSmartPtr<VOutputStreamFileRotate> stream = open(100, 5);
    std::string sixty(60, 'a');
    ASSERT_EQ(stream->write(sixty.data(), 60).m_code, 0);
    EXPECT_FALSE(exists(copy(1)));
    // The first 60 bytes are under the limit of 100; the second write brings 120 and rotates. Both
    // entries end up whole in copy 1, as the limit is tested after writing.
    ASSERT_EQ(stream->write(sixty.data(), 60).m_code, 0);
    EXPECT_EQ(text(copy(1)).size(), 120u);
    EXPECT_TRUE(exists(m_path));
    EXPECT_EQ(text(m_path).size(), 0u);
    ASSERT_EQ(stream->write("b", 1).m_code, 0);
    EXPECT_EQ(text(m_path), "b");
}

TEST_F(VOutputStreamFileRotateTest, FullSetOfCopiesShiftsAndDropsTheOldest)
{
    put(m_path, std::string(50, 'c'));
    for (int i = 1; i <= 5; ++i)
        put(copy(i), "copy " + std::to_string(i));
    // An existing file counts: 50 bytes already there, 60 more pass the limit.
    VSmartPtr<VOutputStreamFileRotate> stream = open(100, 5);
    // Opening with 50 bytes is still under the limit, so nothing has moved yet.
    EXPECT_EQ(text(copy(1)), "copy 1");
    ASSERT_EQ(stream->write(std::string(60, 'd').data(), 60).m_code, 0);
    EXPECT_EQ(text(copy(1)), std::string(50, 'c') + std::string(60, 'd'));
    // Each copy has moved up by one: copy 2 holds "copy 1" and copy 5 holds "copy 4". The old
    // "copy 5" is gone, and no sixth file appears.
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(text(copy(i)), "copy " + std::to_string(i - 1)) << i;
    EXPECT_FALSE(exists(copy(6)));
    EXPECT_EQ(text(m_path), "");
}

TEST_F(VOutputStreamFileRotateTest, AMissingCopyStopsTheShift)
{
    put(copy(1), "one");
    put(copy(3), "three");
    VSmartPtr<VOutputStreamFileRotate> stream = open(10, 5);
    // 12 bytes pass the limit of 10. Copy 1 moves into the gap at 2, and the shift never reaches
    // copy 3.
    ASSERT_EQ(stream->write("0123456789ab", 12).m_code, 0);
    EXPECT_EQ(text(copy(1)), "0123456789ab");
    EXPECT_EQ(text(copy(2)), "one");
    EXPECT_EQ(text(copy(3)), "three");
    EXPECT_FALSE(exists(copy(4)));
}

TEST_F(VOutputStreamFileRotateTest, AFileThatCannotBeOpenedCostsTheEntry)
{
    VSmartPtr<VOutputStreamFileRotate> stream = newObject<VOutputStreamFileRotate>();
    std::string missing = VHostSettings::root() + "/no-such-dir/app.log";
    EXPECT_EQ(stream->openFile(VString::stringWithUTF8String(missing.c_str()), 100, 5).m_code, -1);
    // Capturing starts after openFile, so the console text belongs to the write alone.
    testing::internal::CaptureStdout();
    EXPECT_LT(stream->write("x", 1).m_code, 0);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Failed to open log file at " + missing), std::string::npos) << console;
    // Once the folder exists the next write opens the file.
    ASSERT_EQ(mkdir((VHostSettings::root() + "/no-such-dir").c_str(), 0755), 0);
    // The same stream object recovers, because it kept the path from the failed openFile.
    ASSERT_EQ(stream->write("y", 1).m_code, 0);
    EXPECT_EQ(text(missing), "y");
    stream->close();
    // After close the stream answers with the cancelled code, -3, and does not open the file
    // again.
    EXPECT_EQ(stream->write("z", 1).m_code, -3);
    EXPECT_EQ(text(missing), "y");
}

// The failed open logs its error, which comes back to the same stream on the
// same thread: that entry is dropped instead of opening (and failing) again.
TEST_F(VOutputStreamFileRotateTest, AnUnopenableLogFileDoesNotFeedOnItsOwnErrors)
{
    // A plain file in the place of a folder makes the open fail whatever rights the user running
    // the test has.
    std::string plain = VHostSettings::root() + "/plain-file";
    put(plain, "not a folder");
    std::string path = plain + "/app.log";
    VSmartPtr<VOutputStreamFileRotate> stream = newObject<VOutputStreamFileRotate>();
    EXPECT_EQ(stream->openFile(VString::stringWithUTF8String(path.c_str()), 100, 5).m_code, -1);
    // From here the stream is an output of the shared logger, so an error logged during its own
    // write comes back to it.
    ASSERT_EQ(VLogger::sharedLogger()->addOutput(newObject<VLoggerOutputStream>(3, stream)).m_code, 0);
    testing::internal::CaptureStdout();
    logMessage("RotateTest", nullptr, 2, "one entry");
    std::string console = testing::internal::GetCapturedStdout();
    size_t failures = 0;
    for (size_t at = console.find("Failed to open log file"); at != std::string::npos;
         at = console.find("Failed to open log file", at + 1))
        ++failures;
    // One entry must give exactly one failure line; without the guard in write, each failed open
    // could log a further error and start another attempt.
    EXPECT_EQ(failures, 1u) << console;
    // The output is not taken off the logger here, so closing the stream keeps later log entries
    // from trying this path again.
    stream->close();
}

TEST_F(VOutputStreamFileRotateTest, WritersOnManyThreadsLoseAndSplitNoLine)
{
    // Each thread writes 10 lines of 16 bytes, 90 of 17 and 100 of 18, which is 3490 bytes, or
    // 27920 for all eight. That fills at most six copies of just over 4000 bytes, so with 50
    // allowed none is dropped and every line can be counted.
    VSmartPtr<VOutputStreamFileRotate> stream = open(4000, 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the stream
        // may be captured by reference since all threads are joined before it goes away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                EXPECT_EQ(stream->write(line.data(), line.size()).m_code, 0);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    size_t lines = 0;
    size_t bytes = 0;
    for (int i = 0; i <= 50; ++i) {
        std::string content = text(i ? copy(i) : m_path);
        bytes += content.size();
        std::istringstream input(content);
        for (std::string line; std::getline(input, line);) {
            // A line cut in two by another writer or by a rotation would leave a piece that does
            // not start this way.
            EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
            ++lines;
        }
        if (i) {
            // A copy passes the limit by less than one line, and the longest line has 18 bytes, so
            // 32 is enough room.
            EXPECT_LE(content.size(), 4000u + 32u);
        }
    }
    EXPECT_EQ(lines, 1600u);
    EXPECT_GT(bytes, 8000u);
}

}

// Only the owner reads a log: a new file, an older file of a wider mode and
// the file that follows a rotation are all 0600.
TEST_F(VOutputStreamFileRotateTest, EveryLogFileIsPrivateToItsOwner)
{
    // A missing file gives -1, which no real mode can equal.
    auto mode = [](const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    // With this mask a new file would commonly be 0644, so finding 0600 shows that the stream set
    // it. The mask belongs to the whole process and is put back at the end.
    mode_t previous = umask(022);
    for (bool existing : { false, true }) {
        // The second round must not meet the files of the first.
        unlink(m_path.c_str());
        unlink(copy(1).c_str());
        if (existing) {
            put(m_path, "old\n");
            chmod(m_path.c_str(), 0644);
        }
        VSmartPtr<VOutputStreamFileRotate> stream = open(8, 2);
        EXPECT_EQ(mode(m_path), 0600) << existing;
        // The 11 bytes alone pass the limit of 8, so both rounds rotate, with or without the 4
        // bytes of the older file.
        ASSERT_EQ(stream->write("0123456789\n", 11).m_code, 0);
        EXPECT_TRUE(exists(copy(1))) << existing;
        EXPECT_EQ(mode(m_path), 0600) << existing;
        EXPECT_EQ(mode(copy(1)), 0600) << existing;
        stream->close();
    }
    umask(previous);
}

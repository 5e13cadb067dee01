/*
 * Tests VFileHandle against real files and pipes, checking each result code beside what the system
 * itself reports through stat, fcntl and the clock. The fixture gives each test its own temporary
 * folder, made before the body and removed after it, so tests can reuse file names. File tests
 * write through one handle and read back through another. Pipe tests wrap both ends in handles and
 * check ownership, timed waits and a close that arrives during a wait.
 */
#include "foundation/io/VFileHandle.h"

#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class VFileHandleTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The six X characters are the pattern mkdtemp overwrites in place, so it needs the
        // string's own writable buffer. Afterwards m_folder holds the real folder name that path,
        // writeFile and TearDown build on.
        m_folder = VHostSettings::root() + "/file-handle-XXXXXX";
        ASSERT_NE(mkdtemp(m_folder.data()), nullptr);
    }

    void TearDown() override
    {
        // The single quotes keep a root path with spaces as one shell argument.
        std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    VSmartPtr<VString> path(const char* name) const
    {
        return VString::stringWithUTF8String((m_folder + "/" + name).c_str());
    }

    // Makes or empties a file with plain system calls, so the starting content does not depend on
    // the class under test. A failed ASSERT returns from this helper only; the calling test goes
    // on.
    void writeFile(const char* name, const std::string& bytes) const
    {
        int descriptor = open((m_folder + "/" + name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(write(descriptor, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(descriptor);
    }

    std::string m_folder;
};

// Whether the thread sleeps in the kernel (a wait), from its status line.
bool threadIsSleeping(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(status, line);
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain one, hence the search from the end. In "12 (a) b) S" the last parenthesis is at
    // index 8 and the state at 10. If the thread is gone the line stays empty and the answer is
    // false.
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(VFileHandleTest, ReadWriteSeekAndEnd)
{
    VSmartPtr<VFileHandle> writer = VFileHandle::fileHandleForWritingAtPath(path("data"));
    ASSERT_TRUE(writer);
    int64_t count = 0;
    EXPECT_EQ(writer->write("hello world", 11, &count).m_code, 0);
    EXPECT_EQ(count, 11);
    EXPECT_EQ(writer->offsetInFile(), 11);
    EXPECT_EQ(writer->synchronizeFile().m_code, 0);
    EXPECT_EQ(writer->unsupportedOperation().m_code, kVResultFail);
    struct stat status;
    ASSERT_EQ(stat((m_folder + "/data").c_str(), &status), 0);
    // The mask can only be read by setting it, so it is cleared and put back at once. With a mask
    // of 077 the expected mode is 0644 & ~077 = 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0644u & ~mask);

    VSmartPtr<VFileHandle> reader = VFileHandle::fileHandleForReadingAtPath(path("data"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->seekToEndOfFile(), 11);
    // Offset 6 skips "hello " and leaves the last 5 of the 11 bytes.
    EXPECT_EQ(reader->seekToFileOffset(6).m_code, 0);
    VSmartPtr<VMutableData> rest = reader->readDataToEndOfFile();
    ASSERT_TRUE(rest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest->bytes()), rest->length()), "world");
    // Nothing left: empty, not an empty data object.
    EXPECT_FALSE(reader->readDataToEndOfFile());
    char buffer[4];
    // A value other than 0 beforehand shows that read itself sets the count at the end of the
    // file.
    count = 7;
    EXPECT_EQ(reader->read(buffer, sizeof buffer, &count).m_code, kVResultEOF);
    EXPECT_EQ(count, 0);
    // A regular file is always readable.
    EXPECT_EQ(reader->waitForData(1.0).m_code, 0);
}

TEST_F(VFileHandleTest, MakersAnswerTheSystemFailure)
{
    VSmartPtr<VFileHandle> handle;
    EXPECT_EQ(VFileHandle::createFileHandleForReadingAtPath(path("missing"), handle).m_code, kVResultFileNoSuchFile);
    EXPECT_FALSE(handle);
    // Appending must not create the file, unlike the writing maker, which fails below only because
    // the parent folder is missing.
    EXPECT_EQ(VFileHandle::createFileHandleForAppendingAtPath(path("missing"), handle).m_code, kVResultFileNoSuchFile);
    EXPECT_FALSE(VFileHandle::fileHandleForAppendingAtPath(path("missing")));
    EXPECT_FALSE(VFileHandle::fileHandleForReadingAtPath(nullptr));
    EXPECT_EQ(VFileHandle::createFileForWritingAtPath(path("missing/deeper"), handle).m_code, kVResultFileNoSuchFile);

    writeFile("log", "one\n");
    ASSERT_EQ(VFileHandle::createFileHandleForAppendingAtPath(path("log"), handle).m_code, 0);
    int64_t count = 0;
    EXPECT_EQ(handle->write("two\n", 4, &count).m_code, 0);
    handle.reset();
    VSmartPtr<VFileHandle> reader = VFileHandle::fileHandleForReadingAtPath(path("log"));
    VSmartPtr<VMutableData> data = reader->readDataToEndOfFile();
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "one\ntwo\n");
}

TEST_F(VFileHandleTest, CloseAndDescriptorOwnership)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The inner scope drops the handle, so the fcntl check after it sees what its end did to
        // the descriptor. F_GETFD gives -1 for a descriptor that is not open.
        VSmartPtr<VFileHandle> borrowed = VFileHandle::fileHandleWithFileDescriptor(fds[0], false);
        EXPECT_EQ(borrowed->fileDescriptor(), fds[0]);
        EXPECT_EQ(borrowed->nativeHandle(), fds[0]);
    }
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    {
        VSmartPtr<VFileHandle> owned;
        EXPECT_EQ(VFileHandle::createWithFileDescriptor(fds[0], true, owned).m_code, 0);
    }
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);

    VSmartPtr<VFileHandle> writer = VFileHandle::fileHandleWithFileDescriptor(fds[1], true);
    EXPECT_EQ(writer->closeFile().m_code, 0);
    EXPECT_EQ(writer->fileDescriptor(), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    // A second close has to fail rather than reach the system, where the number could by then
    // belong to another open file.
    EXPECT_EQ(writer->closeFile().m_code, kVResultFail);
    int64_t count = 0;
    EXPECT_EQ(writer->write("x", 1, &count).m_code, kVResultFail);
    EXPECT_EQ(writer->read(&count, 1, &count).m_code, kVResultFail);
    EXPECT_EQ(writer->seekToEndOfFile(), -1);
    // Waiting on a handle closed beforehand gives a different code from one closed during the
    // wait, which gives kVResultCancelled.
    EXPECT_EQ(writer->waitForData(0).m_code, kVResultNotReady);

    // The standard descriptors are never closed by their handles.
    VFileHandle::fileHandleWithStandardOutput().reset();
    VFileHandle::fileHandleWithStandardError().reset();
    VFileHandle::fileHandleWithStandardInput().reset();
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    EXPECT_NE(fcntl(2, F_GETFD), -1);
}

TEST_F(VFileHandleTest, WaitForDataOnAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSmartPtr<VFileHandle> reader = VFileHandle::fileHandleWithFileDescriptor(fds[0], true);
    VSmartPtr<VFileHandle> writer = VFileHandle::fileHandleWithFileDescriptor(fds[1], true);

    // Nothing comes: the wait runs out after the time, in slices.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->waitForData(0.7).m_code, kVResultSocketEmpty);
    double elapsed = secondsSince(start);
    // The lower bound leaves 0.01 s for timing inaccuracy, the upper one room for a busy machine.
    EXPECT_GE(elapsed, 0.69);
    EXPECT_LT(elapsed, 3.0);
    EXPECT_EQ(reader->waitForData(0).m_code, kVResultSocketEmpty);

    int64_t count = 0;
    ASSERT_EQ(writer->write("ab", 2, &count).m_code, 0);
    EXPECT_EQ(reader->waitForData(5).m_code, 0);
    // Bytes still there after the writer has gone are readable first.
    EXPECT_EQ(writer->closeFile().m_code, 0);
    EXPECT_EQ(reader->waitForData(5).m_code, 0);
    char buffer[4];
    EXPECT_EQ(reader->read(buffer, 4, &count).m_code, 0);
    EXPECT_EQ(count, 2);
    // An empty pipe counts as ended only once its writer is closed; with the writer open the same
    // wait gave kVResultSocketEmpty.
    EXPECT_EQ(reader->waitForData(5).m_code, kVResultEOF);
    EXPECT_EQ(reader->read(buffer, 4, &count).m_code, kVResultEOF);
}

TEST_F(VFileHandleTest, CloseFromAnotherThreadEndsAWait)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSmartPtr<VFileHandle> reader = VFileHandle::fileHandleWithFileDescriptor(fds[0], true);
    // The write end stays open and unused, so neither data nor end of file can finish the wait.
    VSmartPtr<VFileHandle> writer = VFileHandle::fileHandleWithFileDescriptor(fds[1], true);
    std::atomic<int32_t> result { 1 };
    // Zero means the waiter has not yet stored its id.
    std::atomic<pid_t> waiterId { 0 };
    auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        waiterId = gettid();
        result = reader->waitForData(30).m_code;
    });
    // Closing before the waiter sleeps could test a handle that is already closed, so both the id
    // and the sleeping state are required first.
    ASSERT_TRUE(waitUntil([&] { return waiterId.load() && threadIsSleeping(waiterId.load()); }));
    EXPECT_EQ(reader->closeFile().m_code, 0);
    // The join ensures the result is stored before it is read, and that the thread is done with
    // the locals it captured by reference.
    waiter.join();
    EXPECT_EQ(result.load(), kVResultCancelled);
    // Finishing far below the 30 s limit shows that the close ended the wait, not the timeout.
    EXPECT_LT(secondsSince(start), 5.0);
}

}

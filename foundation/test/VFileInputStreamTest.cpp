/*
 * Exercises file input and output streams on real files and pipes, with a new temporary folder for
 * each test. What the output stream wrote is read back through a plain ifstream before an input
 * stream opens the same file, so a fault on one side cannot hide one on the other. Pipes supply
 * what a regular file cannot: a peer that closes, a peer that stays silent, and a read that is
 * still waiting when another thread cancels it. Results are compared as codes, where 0 is success,
 * and the byte count is checked separately because a read can end with a nonzero code and still
 * deliver data.
 */
#include "foundation/io/VFileInputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The state letter in the stat line follows the command name, which is wrapped in parentheses and
// may contain spaces or parentheses itself, so the search runs from the right. In "7 (a) b) S 1"
// the last ')' is found and the letter two places on is S. If the thread is gone the line is empty
// and the answer is false.
bool threadIsSleeping(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(status, line);
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

class VFileStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so m_folder holds the real folder name only after
        // this call.
        m_folder = VHostSettings::root() + "/file-stream-XXXXXX";
        ASSERT_NE(mkdtemp(m_folder.data()), nullptr);
    }

    void TearDown() override
    {
        // The quotes keep a root path with spaces together as one argument of the shell command.
        std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    VSmartPtr<VString> path(const char* name) const
    {
        return VString::stringWithUTF8String((m_folder + "/" + name).c_str());
    }

    std::string contents(const char* name) const
    {
        std::ifstream file(m_folder + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    std::string m_folder;
};

TEST_F(VFileStreamTest, WriteThenReadAFile)
{
    VSmartPtr<VFileOutputStream> output;
    ASSERT_EQ(VFileOutputStream::openOutputStreamToPath(path("five"), output).m_code, 0);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->write("abcde", 5).m_code, 0);
    EXPECT_EQ(output->flush().m_code, 0);
    EXPECT_EQ(vCast<MOutputStreamFlush>(output.get())->flush().m_code, 0);
    EXPECT_EQ(output->offset(), 5);
    // A negative offset is refused before the file is touched.
    EXPECT_EQ(output->seekToOffset(-1).m_code, kVResultFail);
    EXPECT_EQ(output->offset(), 5);
    // Writing one byte at offset 1 replaces the 'b' in place. The end stays at 5, so the seek
    // neither truncates the file nor makes the write append.
    EXPECT_EQ(output->seekToOffset(1).m_code, 0);
    EXPECT_EQ(output->write("B", 1).m_code, 0);
    EXPECT_EQ(output->seekToEnd(), 5);
    output->close();
    EXPECT_TRUE(output->isClosed());
    // Closing resets the counter: six bytes went through this stream, yet it reports 0 now.
    EXPECT_EQ(output->bytesWritten(), 0u);
    EXPECT_EQ(contents("five"), "aBcde");

    VSmartPtr<VFileInputStream> input = VFileInputStream::inputStreamWithPath(path("five"));
    ASSERT_TRUE(input);
    char buffer[8];
    uint64_t count = 0;
    // Asking for 8 bytes of a 5-byte file gives the end-of-file code together with the 5 bytes
    // that were there, so a caller has to look at the count even when the code is not 0.
    EXPECT_EQ(input->readFully(buffer, 8, &count).m_code, kVResultEOF);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(buffer, 5), "aBcde");
    MStreamSeeking* seeking = vCast<MStreamSeeking>(input.get());
    ASSERT_NE(seeking, nullptr);
    EXPECT_EQ(seeking->seekToOffset(2).m_code, 0);
    EXPECT_EQ(seeking->offset(), 2);
    // readToEnd starts at the current offset, not at the start of the file: after the seek to 2
    // only "cde" is left.
    VSmartPtr<VMutableData> rest = input->readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest->bytes()), rest->length()), "cde");
    EXPECT_EQ(seeking->seekToEnd(), 5);
}

TEST_F(VFileStreamTest, MakersAndHandles)
{
    EXPECT_FALSE(VFileInputStream::inputStreamWithPath(path("missing")));
    VSmartPtr<VFileInputStream> input;
    EXPECT_EQ(VFileInputStream::openInputStreamWithPath(path("missing"), input).m_code, kVResultFail);
    EXPECT_FALSE(input);
    EXPECT_FALSE(VFileInputStream::createWithFileHandle(nullptr));
    EXPECT_FALSE(VFileOutputStream::outputStreamWithFileHandle(nullptr));
    EXPECT_FALSE(VFileOutputStream::outputStreamToPath(path("missing/file")));

    // A stream made without a handle is a valid object whose calls fail by code. Reading gives the
    // general failure, while waiting gives "not ready".
    VSmartPtr<VFileInputStream> empty = VFileInputStream::inputStream();
    EXPECT_EQ(empty->setFileHandle(nullptr).m_code, kVResultFail);
    char byte;
    uint64_t count = 0;
    EXPECT_EQ(empty->read(&byte, 1, &count).m_code, kVResultFail);
    EXPECT_EQ(empty->waitReadable(0).m_code, kVResultNotReady);
    VSmartPtr<VFileOutputStream> unset = VFileOutputStream::outputStream();
    EXPECT_EQ(unset->write("x", 1).m_code, kVResultFail);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSmartPtr<VFileHandle> readEnd = VFileHandle::fileHandleWithFileDescriptor(fds[0], true);
    VSmartPtr<VFileInputStream> piped = VFileInputStream::inputStreamWithFileHandle(readEnd);
    VSmartPtr<MRunLoopSource> source = piped->runLoopSource();
    EXPECT_EQ(vCast<MRunLoopSourceNative>(source.get())->nativeHandle(), fds[0]);
    // Only the write end is closed by hand; the read end belongs to the handle built on it above.
    close(fds[1]);

    // Released, the standard-output stream leaves descriptor 1 open.
    {
        VSmartPtr<VFileOutputStream> standardOutput = VFileOutputStream::outputStreamWithStandardOutput();
        EXPECT_EQ(standardOutput->fileHandle()->fileDescriptor(), 1);
    }
    // F_GETFD merely queries the descriptor and gives -1 if it is closed, so it shows that the
    // stream's destruction left descriptor 1 alone.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
}

// One thread writes into a pipe through a file output stream while another
// reads all of it with readFully; then the reader waits for more, and a third
// thread cancels it.
TEST_F(VFileStreamTest, PipeWriterReaderAndCanceller)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSmartPtr<VFileOutputStream> output =
        VFileOutputStream::outputStreamWithFileHandle(VFileHandle::fileHandleWithFileDescriptor(fds[1], true));
    VSmartPtr<VFileInputStream> input =
        VFileInputStream::createWithFileHandle(VFileHandle::fileHandleWithFileDescriptor(fds[0], true));

    // One mebibyte is far more than a pipe normally buffers on Linux, so the writer has to block
    // and the reader has to join many partial reads.
    constexpr size_t kTotal = 1 << 20;
    std::vector<uint8_t> sent(kTotal);
    // The product alone repeats every 256 bytes, so the shifted term is added to make a lost or
    // repeated block visible: index 0 gives 0, while index 512 gives 0 + 1 = 1.
    for (size_t i = 0; i < kTotal; ++i)
        sent[i] = uint8_t(i * 131 + (i >> 9));
    // The results start at 1, so a thread that never stored its code cannot pass for a success.
    std::atomic<int32_t> writeResult { 1 };
    std::thread writer([&] {
        int32_t result = 0;
        for (size_t offset = 0; offset < kTotal && result == 0; offset += 4096)
            result = output->write(sent.data() + offset, 4096).m_code;
        writeResult = result;
    });

    std::vector<uint8_t> received(kTotal);
    std::atomic<int32_t> firstRead { 1 };
    std::atomic<int32_t> secondRead { 1 };
    std::atomic<pid_t> readerId { 0 };
    uint64_t firstCount = 0;
    // A marker value: the cancelled read must leave the count untouched, which the check for 12345
    // below proves.
    uint64_t secondCount = 12345;
    std::thread reader([&] {
        firstRead = input->readFully(received.data(), kTotal, &firstCount).m_code;
        // Published only after the first read has returned, so that a nap during that read is not
        // taken for the wait of the second one.
        readerId = gettid();
        uint8_t more[16];
        secondRead = input->readFully(more, sizeof more, &secondCount).m_code;
    });
    writer.join();
    EXPECT_EQ(writeResult.load(), 0);

    // The output stream still holds the write end open, so the second read finds no data and no
    // end and has to wait. Cancelling only once the reader sleeps makes sure that a waiting read
    // is what gets interrupted.
    ASSERT_TRUE(waitUntil([&] { return readerId.load() && threadIsSleeping(readerId.load()); }));
    std::thread canceller([&] { input->cancel(); });
    canceller.join();
    reader.join();

    EXPECT_EQ(firstRead.load(), 0);
    EXPECT_EQ(firstCount, kTotal);
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(secondRead.load(), kVResultCancelled);
    EXPECT_EQ(secondCount, 12345u);
    EXPECT_TRUE(input->isCancelled());
    EXPECT_EQ(input->fileHandle()->fileDescriptor(), -1);
}

TEST_F(VFileStreamTest, ThePipeEndingEndsReadFully)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSmartPtr<VFileInputStream> input =
        VFileInputStream::createWithFileHandle(VFileHandle::fileHandleWithFileDescriptor(fds[0], true));
    ASSERT_EQ(write(fds[1], "xyz", 3), 3);
    // Bytes already in the pipe outlive the close of the write end: the reader gets all three
    // first and the end afterwards.
    close(fds[1]);
    char buffer[10];
    uint64_t count = 0;
    EXPECT_EQ(input->readFully(buffer, 10, &count).m_code, kVResultEOF);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(input->pollEvents(1), 8);
}

TEST_F(VFileStreamTest, AnIdlePipeIsNotReadableAndTimesOut)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSmartPtr<VFileInputStream> input =
        VFileInputStream::createWithFileHandle(VFileHandle::fileHandleWithFileDescriptor(fds[0], true));
    char byte;
    uint64_t count = 9;
    EXPECT_EQ(input->read(&byte, 1, &count).m_code, kVResultSocketEmpty);
    EXPECT_EQ(input->pollEvents(1), 0);
    // The write end stays open until the last line, so nothing but this timeout can end the reads
    // below. Unlike a cancelled read, the timed-out one leaves 0 in the count, and readToEnd gives
    // null rather than empty data.
    input->setReadTimeout(0.3);
    EXPECT_EQ(input->readFully(&byte, 1, &count).m_code, kVResultTimeout);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(input->readToEnd());
    close(fds[1]);
}

}

/*
 * Puts two requests in a row to one reader on a loop's thread: readAll, which must fill a large
 * buffer from several writes, and then start, which meets the closed pipe. The sink notes the
 * result and thread of each completion, and the test's thread polls its count before looking at an
 * entry. The buffers belong to the test and stay in place until the completion has come.
 */
#include "foundation/io/VInputStreamAsyncReader.h"

#include "foundation/base/VCallback.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileInputStream.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Collects completions together with the thread they ran on.
class VLoopCompletionSink : public VObject {
    V_OBJECT(VLoopCompletionSink, VObject)
public:
    // Both entries are added under one lock, so a given index means the same completion in either
    // list and count() never shows half of one.
    void done(int32_t result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(result);
        threads.push_back(std::this_thread::get_id());
    }

    VSmartPtr<VInputStreamAsyncReader::Completion> completion()
    {
        return VSmartPtr<VInputStreamAsyncReader::Completion>(
            new VSelectorDetail::MemberListener<VLoopCompletionSink, decltype(&VLoopCompletionSink::done), int32_t>(
                this, &VLoopCompletionSink::done));
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }

    std::mutex mutex;
    std::vector<int32_t> results;
    std::vector<std::thread::id> threads;
};

}

// The reader on a real event loop: a pipe written from another thread is read
// whole by readAll, the completion runs on the loop's thread, and the end of
// the pipe answers -103.
TEST(VInputStreamAsyncReaderOnLoop, ReadsAPipeWholeAndThenItsEnd)
{
    int64_t liveAtStart = VObject::liveObjectCount("VInputStreamAsyncReader");
    {
        VTestLoopThread thread;
        int fds[2];
        // The reading end goes to the stream's file handle. The writing end stays with the test,
        // which closes it to produce the end of the pipe.
        ASSERT_EQ(pipe(fds), 0);
        VSmartPtr<VInputStream> stream
            = VFileInputStream::createWithFileHandle(VFileHandle::fileHandleWithFileDescriptor(fds[0], true));
        VSmartPtr<VInputStreamAsyncReader> reader = newObject<VInputStreamAsyncReader>();
        VSmartPtr<VLoopCompletionSink> sink = newObject<VLoopCompletionSink>();

        std::string expected;
        // The pieces start at shifting letters, as 3000 % 26 is 10, so a lost or swapped piece
        // changes the text.
        for (int i = 0; i < 20000; ++i)
            expected += char('a' + i % 26);
        std::vector<char> buffer(expected.size());
        // Begins before the writer exists, so the reader has to wait for its first bytes.
        reader->readAll(stream, thread.loop(), buffer.data(), buffer.size(), sink->completion());
        std::thread writer([&] {
            // Several writes, so the reader sees the bytes arrive in pieces.
            for (size_t offset = 0; offset < expected.size(); offset += 3000) {
                // Six pieces of 3000 and a last one of 2000 make up the 20000.
                size_t length = std::min<size_t>(3000, expected.size() - offset);
                ASSERT_EQ(write(fds[1], expected.data() + offset, length), ssize_t(length));
            }
        });
        ASSERT_TRUE(waitUntil([&] { return sink->count() == 1; }));
        writer.join();
        EXPECT_EQ(sink->results[0], 0);
        EXPECT_EQ(sink->threads[0], thread.threadId());
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);

        close(fds[1]);
        // Starts at 99 so that the 0 expected below must have been stored by the reader.
        uint64_t count = 99;
        char one[16];
        reader->start(stream, thread.loop(), one, sizeof one, &count, sink->completion());
        ASSERT_TRUE(waitUntil([&] { return sink->count() == 2; }));
        EXPECT_EQ(sink->results[1], -103);
        EXPECT_EQ(count, 0u);
        reader->stop();
        ASSERT_TRUE(thread.runAndWait([&] { EXPECT_EQ(thread.loop()->sourceCount(), 0); }));
    }
    // Polled, since the loop may let go of the reader a little later than the test does.
    EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount("VInputStreamAsyncReader") == liveAtStart; }));
}

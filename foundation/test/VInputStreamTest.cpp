/*
 * Checks the blocking reads that VInputStream builds on read and waitReadable, then the streams
 * over memory. VScriptedStream supplies those two calls from a queue of steps guarded by a mutex,
 * so a test can push bytes, an end or a failure from its own thread or another and wake a waiting
 * reader. readFully and readToEnd are then judged by their code, by the count they report and by
 * the time they take. The data stream tests need no script, since their bytes are in memory from
 * the start.
 */
#include "foundation/io/VInputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

// An input stream that answers its reads from a script: each step delivers
// bytes (result 0), or answers a code. When the script is empty, reads answer
// -102 and waits block until cancel, a push, or the time runs out.
class VScriptedStream : public VInputStream {
    V_OBJECT(VScriptedStream, VInputStream)
public:
    // A step with bytes may serve several reads, each answering the same result; one without bytes
    // answers its code once and is gone.
    struct Step {
        int32_t result;
        std::string bytes;
    };

    void push(Step step)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps.push_back(std::move(step));
        m_changed.notify_all();
    }

    // An empty script leaves *count as it was. Otherwise count gets the bytes taken, which is 0
    // for a step that holds only a code. If length is shorter than the step, the rest stays at the
    // front for the next read.
    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++reads;
        if (m_steps.empty())
            return kVResultSocketEmpty;
        Step& step = m_steps.front();
        uint64_t take = std::min<uint64_t>(length, step.bytes.size());
        memcpy(buffer, step.bytes.data(), take);
        if (count)
            *count = take;
        // Copied out first, because step refers into the deque and dangles once pop_front has run.
        int32_t result = step.result;
        step.bytes.erase(0, take);
        if (step.bytes.empty())
            m_steps.pop_front();
        return result;
    }

    // A cancel is looked at first and stays in force for later waits, even when steps are queued.
    // A failure at the front counts as readable and gives 0, so the caller meets the code in its
    // next read; only a bare end is reported from here.
    VResult waitReadable(double timeoutSeconds) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++waits;
        bool ready = m_changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
            [&] { return !m_steps.empty() || m_cancelledWait; });
        if (m_cancelledWait)
            return kVResultCancelled;
        if (!ready)
            return kVResultSocketEmpty;
        return m_steps.front().result == kVResultEOF && m_steps.front().bytes.empty() ? kVResultEOF : 0;
    }

    void cancel() override
    {
        // The base class is called before the mutex is taken, so its work never runs under
        // m_mutex.
        VInputStream::cancel();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex that the waiter holds while it tests its condition, so the wake-up
        // cannot fall between that test and its sleep.
        m_cancelledWait = true;
        m_changed.notify_all();
    }

    // Tests read these counters from outside the mutex, hence the atomics.
    std::atomic<int> reads { 0 };
    std::atomic<int> waits { 0 };

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Step> m_steps;
    bool m_cancelledWait = false;
};

TEST(VInputStreamTest, ReadFullyOutcomes)
{
    // Nothing asked: no read at all.
    {
        VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
        // Starts at 99 to show that a request for nothing still writes 0 to the count.
        uint64_t count = 99;
        EXPECT_EQ(stream->readFully(nullptr, 0, &count).m_code, 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(stream->reads.load(), 0);
    }
    // Pieces that arrive one by one, with empty reads between them.
    {
        VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
        stream->push({ 0, "ab" });
        // The pushes may land before, between or during the reads of the other thread; the eight
        // bytes must come out in the same order in each case.
        std::thread later([&] {
            stream->push({ 0, "cde" });
            stream->push({ 0, "fgh" });
        });
        char buffer[8] = {};
        uint64_t count = 0;
        EXPECT_EQ(stream->readFully(buffer, 8, &count).m_code, 0);
        later.join();
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    }
    // Three bytes, then the end.
    {
        VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
        stream->push({ 0, "xyz" });
        // The end has no bytes, so it is met only after "xyz" is used up: the code is kVResultEOF
        // and the count tells that 3 of 10 bytes are valid.
        stream->push({ kVResultEOF, "" });
        char buffer[10];
        uint64_t count = 0;
        EXPECT_EQ(stream->readFully(buffer, 10, &count).m_code, kVResultEOF);
        EXPECT_EQ(count, 3u);
    }
    // A failure of the stream is passed on with the count so far.
    {
        VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
        stream->push({ 0, "q" });
        stream->push({ kVResultFileIOError, "" });
        char buffer[4];
        uint64_t count = 0;
        EXPECT_EQ(stream->readFully(buffer, 4, &count).m_code, kVResultFileIOError);
        EXPECT_EQ(count, 1u);
    }
}

TEST(VInputStreamTest, ReadFullyTimesOutAfterTheReadTimeout)
{
    VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
    EXPECT_EQ(stream->readTimeout(), 60.0);
    // Two of four bytes come and then nothing, so the wait runs out. The lower bound is exact,
    // while the upper one leaves room for a busy machine yet stays far below the default of 60
    // seconds.
    stream->setReadTimeout(0.2);
    stream->push({ 0, "ab" });
    char buffer[4];
    uint64_t count = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->readFully(buffer, 4, &count).m_code, kVResultTimeout);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(count, 2u);
    EXPECT_GE(elapsed, 0.2);
    EXPECT_LT(elapsed, 5.0);
}

TEST(VInputStreamTest, CancelEndsAWaitingReadFullyWithoutTheCount)
{
    VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
    stream->push({ 0, "a" });
    // The 77 must survive: a cancelled readFully leaves the caller's count alone, unlike the
    // timeout, end and failure cases above, which report what was read.
    uint64_t count = 77;
    std::atomic<int32_t> result { 1 };
    std::thread reader([&] {
        char buffer[4];
        result = stream->readFully(buffer, 4, &count).m_code;
    });
    // Spins until readFully has entered waitReadable, so that cancel meets a read under way and
    // not one that has yet to begin.
    while (stream->waits.load() == 0)
        std::this_thread::yield();
    stream->cancel();
    reader.join();
    EXPECT_EQ(result.load(), kVResultCancelled);
    EXPECT_EQ(count, 77u);
    EXPECT_TRUE(stream->isCancelled());
}

TEST(VInputStreamTest, ReadToEnd)
{
    VSmartPtr<VScriptedStream> ended = newObject<VScriptedStream>();
    ended->push({ kVResultEOF, "" });
    // A stream that ends at once gives an empty object. Null is kept for reads that fail, as with
    // the stalled stream below, whose seven bytes are dropped.
    VSmartPtr<VMutableData> empty = ended->readToEnd();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0u);

    VSmartPtr<VScriptedStream> full = newObject<VScriptedStream>();
    std::string large(5000, 'z');
    // Different first and last bytes make a lost or shifted piece show up in a run of equal
    // letters.
    large[0] = 'a';
    large[4999] = 'b';
    full->push({ 0, large });
    full->push({ kVResultEOF, "" });
    VSmartPtr<VMutableData> data = full->readToEnd();
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), large);

    VSmartPtr<VScriptedStream> stalled = newObject<VScriptedStream>();
    stalled->setReadTimeout(0.05);
    stalled->push({ 0, "partial" });
    EXPECT_FALSE(stalled->readToEnd());
}

TEST(VInputStreamTest, PollEventsMapsTheWait)
{
    VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
    // An argument of 2 is answered with 4 whatever the script holds. With 1 the answer follows the
    // wait: 0 while the script is empty, 1 with a byte ready, 8 at the end and 4 after a cancel.
    EXPECT_EQ(stream->pollEvents(2), 4);
    EXPECT_EQ(stream->pollEvents(1), 0);
    stream->push({ 0, "x" });
    EXPECT_EQ(stream->poll(1), 1);
    uint64_t count = 0;
    char byte;
    // Takes the "x" away so that the end pushed next stands at the front of the script.
    EXPECT_EQ(stream->read(&byte, 1, &count).m_code, 0);
    stream->push({ kVResultEOF, "" });
    EXPECT_EQ(stream->pollEvents(1), 8);
    stream->cancel();
    EXPECT_EQ(stream->pollEvents(1), 4);
}

TEST(VInputStreamTest, CastsAndInterfaces)
{
    VSmartPtr<VScriptedStream> stream = newObject<VScriptedStream>();
    EXPECT_EQ(vCast<VInputStream>(stream.get()), stream.get());
    EXPECT_EQ(vCast<VStream>(stream.get()), stream.get());
    MCancellable* cancellable = vCast<MCancellable>(stream.get());
    ASSERT_NE(cancellable, nullptr);
    EXPECT_NE(vCast<MRunLoopSourcePoll>(stream.get()), nullptr);
    EXPECT_NE(vCast<MRunLoopSource>(stream.get()), nullptr);
    // The cast to MRunLoopSource works, yet the scripted stream has no source to offer and answers
    // null.
    EXPECT_FALSE(stream->runLoopSource());
    cancellable->cancel();
    EXPECT_TRUE(stream->isCancelled());
}

TEST(VDataInputStreamTest, ReadsInPiecesThenEnds)
{
    const char bytes[] = "12345";
    VSmartPtr<VDataInputStream> stream = VDataInputStream::inputStreamWithData(VData::dataWithBytes(bytes, 5));
    char buffer[4];
    uint64_t count = 0;
    // Five bytes read by fours come as 4, then 1, each with code 0. The end is a separate answer
    // with a count of 0, never joined to the last bytes.
    EXPECT_EQ(stream->waitReadable(0).m_code, 0);
    EXPECT_EQ(stream->read(buffer, 4, &count).m_code, 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "1234");
    EXPECT_EQ(stream->read(buffer, 4, &count).m_code, 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], '5');
    EXPECT_EQ(stream->read(buffer, 4, &count).m_code, kVResultEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(stream->read(buffer, 4, &count).m_code, kVResultEOF);
    // Seeking back moves the position but the end stays reported.
    EXPECT_EQ(stream->seekToOffset(1).m_code, 0);
    EXPECT_EQ(stream->offset(), 1);
    EXPECT_EQ(stream->read(buffer, 4, &count).m_code, kVResultEOF);
    // Offsets run up to the length of 5; 6 lies past it and is refused.
    EXPECT_EQ(stream->seekToOffset(6).m_code, kVResultInvalidArguments);
    EXPECT_EQ(stream->seekToEnd(), 5);

    // Without any data a read fails, which differs from having reached the end. resetWithBytes
    // makes the same object readable.
    VSmartPtr<VDataInputStream> none = newObject<VDataInputStream>();
    EXPECT_EQ(none->read(buffer, 4, &count).m_code, kVResultFail);
    none->resetWithBytes("ab", 2);
    EXPECT_EQ(none->read(buffer, 4, &count).m_code, 0);
    EXPECT_EQ(count, 2u);
    EXPECT_NE(vCast<MStreamSeeking>(none.get()), nullptr);
}

TEST(VDataOutputStreamTest, AppendsEverything)
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    VSmartPtr<VDataOutputStream> stream = VDataOutputStream::outputStreamWithData(data);
    EXPECT_EQ(stream->write("ab", 2).m_code, 0);
    EXPECT_EQ(stream->write(nullptr, 0).m_code, 0);
    EXPECT_EQ(stream->write("cd", 2).m_code, 0);
    // The bytes turn up in the object passed in, so the stream appends to the caller's data and
    // not to a copy.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "abcd");
    EXPECT_FALSE(stream->isClosed());
    vCast<MCancellable>(stream.get())->cancel();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(stream->writeTimeout(), 60.0);
    EXPECT_EQ(stream->bytesWritten(), 0u);
}

}

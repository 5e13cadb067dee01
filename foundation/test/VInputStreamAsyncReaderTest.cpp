/*
 * Drives VInputStreamAsyncReader by hand, so that a test decides when a queued perform or a stream
 * event happens. A read either queues a perform on VHandRunLoop, when the stream can answer at
 * once, or registers the stream as a source; the test then turns the queue with runPending or
 * calls fire. The reader fills the test's buffer and count and reports through VCompletionSink,
 * whose results list keeps growing when the same reader is started again. Loop, reader and sink
 * belong to the fixture, which checks at teardown that the reader and its selectors are gone.
 */
#include "foundation/io/VInputStreamAsyncReader.h"

#include "foundation/base/VCallback.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileInputStream.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A run loop that the test turns by hand: performs wait in a queue until
// runPending, and events reach a source's handler when the test fires them.
class VHandRunLoop : public VRunLoop {
    V_OBJECT(VHandRunLoop, VRunLoop)
public:
    ~VHandRunLoop() override
    {
        // Performs that were never run still hold the retain taken in performSelector, so it is
        // given back here.
        for (VSmartPtr<VSelectorBase>& selector : m_performs)
            selector->releaseTarget();
    }

    VResult runWithTimeout(double) override { return 0; }
    VResult run() override { return 0; }
    void stop() override { }
    void performSelector(const VSmartPtr<VSelectorBase>& selector, bool) override
    {
        // A queued selector keeps its target alive until it is run, cancelled or dropped with the
        // loop; each of those three paths must release it exactly once.
        selector->retainTarget();
        m_performs.push_back(selector);
    }
    void performSelectorAfterDelay(const VSmartPtr<VSelectorBase>& selector, double) override { performSelector(selector, false); }
    void cancelPerformsForTarget(const void* target) override
    {
        // The index moves on only when nothing was erased, because erase shifts the next selector
        // into the current slot.
        for (size_t i = 0; i < m_performs.size();) {
            if (m_performs[i]->isTarget(target)) {
                m_performs[i]->releaseTarget();
                m_performs.erase(m_performs.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    int64_t sourceCount() override { return int64_t(m_sources.size()); }
    VResult addSource(MObject* source, const VSmartPtr<VRunLoopSourceHandler>& handler, int32_t event, const char* name) override
    {
        EXPECT_EQ(event, kVRunLoopEventRead);
        EXPECT_STRNE(name, "");
        // A source has one entry at most: adding it again answers 0 and keeps the first handler.
        for (Source& s : m_sources) {
            if (s.source.get() == source)
                return 0;
        }
        m_sources.push_back({ VSmartPtr<MObject>(source), handler });
        return 0;
    }
    VResult removeSource(MObject* source, int32_t) override
    {
        for (size_t i = 0; i < m_sources.size(); ++i) {
            if (m_sources[i].source.get() == source) {
                m_sources.erase(m_sources.begin() + long(i));
                return 0;
            }
        }
        return kVResultFail;
    }
    int64_t timerCount() override { return 0; }
    VRunLoopTimer addTimer(const VSmartPtr<VRunLoopTimerHandler>&, double, bool, const char*) override { return {}; }
    void removeTimer(int64_t) override { }
    int64_t resolveHost(const VSmartPtr<VString>&, const VSmartPtr<VRunLoopResolveHandler>&, const char*) override { return -1; }
    void cancelResolve(int64_t) override { }
    void dumpDebugInfo() override { }

    size_t pending() const { return m_performs.size(); }

    void runPending()
    {
        std::vector<VSmartPtr<VSelectorBase>> performs;
        // The queue is emptied before anything runs, so a perform queued by a running selector
        // waits for the next turn, and m_performs can change without upsetting this loop.
        performs.swap(m_performs);
        for (VSmartPtr<VSelectorBase>& selector : performs) {
            selector->perform();
            selector->releaseTarget();
        }
    }

    void fire(int32_t events)
    {
        ASSERT_EQ(m_sources.size(), 1u);
        // The handler may remove its own source while it runs. The copy keeps source and handler
        // alive until perform has returned, and the reference into m_sources is not needed any
        // more.
        Source source = m_sources[0];
        source.handler->retainTarget();
        source.handler->perform(source.source.get(), events);
        source.handler->releaseTarget();
    }

private:
    struct Source {
        VSmartPtr<MObject> source;
        VSmartPtr<VRunLoopSourceHandler> handler;
    };
    std::vector<VSmartPtr<VSelectorBase>> m_performs;
    std::vector<Source> m_sources;
};

// Collects completions.
class VCompletionSink : public VObject {
    V_OBJECT(VCompletionSink, VObject)
public:
    void done(int32_t result) { results.push_back(result); }

    // Makes a new listener at each call, so every start or readAll gets its own, while all of them
    // append to the same results.
    VSmartPtr<VInputStreamAsyncReader::Completion> completion()
    {
        return VSmartPtr<VInputStreamAsyncReader::Completion>(
            new VSelectorDetail::MemberListener<VCompletionSink, decltype(&VCompletionSink::done), int32_t>(
                this, &VCompletionSink::done));
    }

    std::vector<int32_t> results;
};

struct PipeStream {
    PipeStream()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        stream = VFileInputStream::createWithFileHandle(VFileHandle::fileHandleWithFileDescriptor(fds[0], true));
        writeEnd = fds[1];
    }
    ~PipeStream() { closeWriter(); }
    void send(const std::string& bytes) { EXPECT_EQ(write(writeEnd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closeWriter()
    {
        if (writeEnd >= 0)
            close(writeEnd);
        // The mark of -1 lets a test close the writer early without the destructor closing the
        // same descriptor number a second time.
        writeEnd = -1;
    }
    VSmartPtr<VFileInputStream> stream;
    int writeEnd = -1;
};

class VInputStreamAsyncReaderTest : public testing::Test {
protected:
    void TearDown() override
    {
        // All three are let go before counting, since a selector still queued in the loop or a
        // handler still registered there would keep objects alive.
        m_reader.reset();
        m_loop.reset();
        m_sink.reset();
        EXPECT_EQ(VObject::liveObjectCount("VInputStreamAsyncReader"), 0);
        EXPECT_EQ(VObject::liveObjectCount("VSelectorWithTarget"), m_selectorsBefore);
    }

    VSmartPtr<VHandRunLoop> m_loop = newObject<VHandRunLoop>();
    VSmartPtr<VInputStreamAsyncReader> m_reader = newObject<VInputStreamAsyncReader>();
    VSmartPtr<VCompletionSink> m_sink = newObject<VCompletionSink>();
    // Members are initialised in the order they are declared, so this baseline is taken after the
    // loop, reader and sink exist and before the test body makes any selector.
    int64_t m_selectorsBefore = VObject::liveObjectCount("VSelectorWithTarget");
};

TEST_F(VInputStreamAsyncReaderTest, DataAlreadyThereCompletesOnTheNextTurn)
{
    const char bytes[] = "hello";
    VSmartPtr<VDataInputStream> stream = VDataInputStream::inputStreamWithBytes(bytes, 5);
    char buffer[16] = {};
    uint64_t count = 0;
    m_reader->start(stream, m_loop, buffer, sizeof buffer, &count, m_sink->completion());
    // Even with the bytes at hand the completion must not run from inside start; it comes with the
    // queued perform.
    EXPECT_TRUE(m_sink->results.empty());
    EXPECT_EQ(m_loop->pending(), 1u);
    m_loop->runPending();
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { 0 }));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(m_loop->sourceCount(), 0);
}

TEST_F(VInputStreamAsyncReaderTest, WaitsOnTheStreamsSourceUntilBytesArrive)
{
    PipeStream pipe;
    char buffer[8] = {};
    uint64_t count = 0;
    m_reader->start(pipe.stream, m_loop, buffer, sizeof buffer, &count, m_sink->completion());
    // An empty pipe has nothing to deliver, so the reader registers the stream as a source and
    // queues no perform.
    EXPECT_EQ(m_loop->pending(), 0u);
    EXPECT_EQ(m_loop->sourceCount(), 1);
    // A wake-up with nothing to read keeps waiting.
    m_loop->fire(kVRunLoopEventRead);
    EXPECT_TRUE(m_sink->results.empty());
    EXPECT_EQ(m_loop->sourceCount(), 1);
    pipe.send("abc");
    m_loop->fire(kVRunLoopEventRead);
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { 0 }));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(m_loop->sourceCount(), 0);
}

TEST_F(VInputStreamAsyncReaderTest, ErrorAndEndEvents)
{
    PipeStream failing;
    char buffer[8];
    uint64_t count = 0;
    m_reader->start(failing.stream, m_loop, buffer, sizeof buffer, &count, m_sink->completion());
    // The error bit wins over the read bit that comes with it: the completion gets kVResultFail
    // and the source is removed.
    m_loop->fire(kVRunLoopEventRead | kVRunLoopEventError);
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { kVResultFail }));
    EXPECT_EQ(m_loop->sourceCount(), 0);

    // The end arrives with the last bytes still unread: they come first.
    PipeStream ending;
    m_reader->start(ending.stream, m_loop, buffer, sizeof buffer, &count, m_sink->completion());
    ending.send("xy");
    ending.closeWriter();
    m_loop->fire(kVRunLoopEventRead | kVRunLoopEventEOF);
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { kVResultFail, 0 }));
    EXPECT_EQ(count, 2u);
    // The two bytes are gone and the writer is closed, so this start finds the end at once. It
    // takes the queued path, which is why runPending and not fire delivers kVResultEOF.
    m_reader->start(ending.stream, m_loop, buffer, sizeof buffer, &count, m_sink->completion());
    m_loop->runPending();
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { kVResultFail, 0, kVResultEOF }));
}

TEST_F(VInputStreamAsyncReaderTest, StopBeforeAnyEventMeansNoCompletion)
{
    PipeStream pipe;
    char buffer[8];
    uint64_t count = 0;
    m_reader->start(pipe.stream, m_loop, buffer, sizeof buffer, &count, m_sink->completion());
    EXPECT_EQ(m_loop->sourceCount(), 1);
    // Here stop has a registered source to take back; further down it has a queued perform to
    // cancel. In neither case may the sink hear of it.
    m_reader->stop();
    EXPECT_EQ(m_loop->sourceCount(), 0);

    const char bytes[] = "z";
    m_reader->start(VDataInputStream::inputStreamWithBytes(bytes, 1), m_loop, buffer, sizeof buffer, &count,
        m_sink->completion());
    m_reader->stop();
    EXPECT_EQ(m_loop->pending(), 0u);
    m_loop->runPending();
    EXPECT_TRUE(m_sink->results.empty());
}

TEST_F(VInputStreamAsyncReaderTest, ReadAllGathersPieces)
{
    PipeStream pipe;
    char buffer[10] = {};
    m_reader->readAll(pipe.stream, m_loop, buffer, 10, m_sink->completion());
    // Ten bytes are wanted: four arrive, then four more, and the completion waits each time. Of
    // the last six only "89" fits, which leaves "tail" in the pipe for the next readAll.
    pipe.send("0123");
    m_loop->fire(kVRunLoopEventRead);
    EXPECT_TRUE(m_sink->results.empty());
    pipe.send("4567");
    m_loop->fire(kVRunLoopEventRead);
    EXPECT_TRUE(m_sink->results.empty());
    pipe.send("89tail");
    m_loop->fire(kVRunLoopEventRead);
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { 0 }));
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    char more[8];
    m_reader->readAll(pipe.stream, m_loop, more, 8, m_sink->completion());
    // This turn takes the four bytes of "tail" and leaves the reader waiting for four more, so
    // fire finds its source. The end then comes with 4 of 8 bytes read, and readAll reports
    // kVResultEOF, not success.
    m_loop->runPending();
    pipe.closeWriter();
    m_loop->fire(kVRunLoopEventRead | kVRunLoopEventEOF);
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { 0, kVResultEOF }));

    // A length of zero succeeds even on a stream that has ended, but its completion still waits
    // for the next turn.
    m_reader->readAll(pipe.stream, m_loop, more, 0, m_sink->completion());
    EXPECT_EQ(m_sink->results.size(), 2u);
    m_loop->runPending();
    EXPECT_EQ(m_sink->results, (std::vector<int32_t> { 0, kVResultEOF, 0 }));
}

}

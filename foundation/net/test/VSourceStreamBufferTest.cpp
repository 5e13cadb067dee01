/*
 * Checks the read-ahead ring that VSourceStreamBuffer puts in front of another input stream. The
 * tests feed a pipe by hand and read through the buffer, looking at the minimum fill, the end of
 * the source, order across the wrap point, waiting and cancelling. The last test puts a doubler's
 * second reader underneath, as a source that can succeed without giving a byte.
 */
#include "foundation/net/VSourceStreamBuffer.h"

#include "foundation/net/VSourceStreamDoubler.h"
#include "foundation/net/test/VTestPipeStreams.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(VSourceStreamBufferTest, DeliversOnlyOnceTheMinimumHasGathered)
{
    VTestPipeStreams f;
    auto buffer = newObject<VSourceStreamBuffer>(VSmartPtr<VInputStream>(f.input), 64);
    buffer->setMinimumFill(4);

    f.pipe->feed({ 1, 2, 3 });
    uint8_t out[8] = {};
    // A value no read here could produce, to show that an empty answer leaves count alone.
    uint64_t count = 99;
    EXPECT_EQ(buffer->read(out, sizeof out, &count).m_code, kVResultSocketEmpty);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(buffer->waitReadable(0).m_code, kVResultSocketEmpty);

    // Five bytes now pass the minimum of four, and the read hands out all five: the minimum is a
    // threshold, not a portion size.
    f.pipe->feed({ 4, 5 });
    ASSERT_EQ(buffer->read(out, sizeof out, &count).m_code, kVResultOK);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t> { 1, 2, 3, 4, 5 }));

    // Under the minimum at the source's end: the end wins over the bytes.
    f.pipe->feed({ 6, 7 });
    f.pipe->end();
    EXPECT_EQ(buffer->read(out, sizeof out, &count).m_code, kVResultEOF);
    EXPECT_EQ(buffer->waitReadable(0).m_code, kVResultEOF);
}

TEST(VSourceStreamBufferTest, EndedSourceWithEmptyRingAnswersEnd)
{
    VTestPipeStreams f;
    f.pipe->end();
    auto buffer = newObject<VSourceStreamBuffer>(VSmartPtr<VInputStream>(f.input), 16);
    uint8_t out[4];
    uint64_t count = 0;
    EXPECT_EQ(buffer->read(out, sizeof out, &count).m_code, kVResultEOF);
}

TEST(VSourceStreamBufferTest, KeepsOrderAcrossManyWrapsOfASmallRing)
{
    VTestPipeStreams f;
    std::vector<uint8_t> sent = pipePattern(100000);
    f.pipe->feed(sent);
    f.pipe->end();
    // 1000 becomes a ring of 1024; reads of 333 and a minimum of 100 make
    // the fill and the copy-out meet the wrap point at ever other offsets.
    auto buffer = newObject<VSourceStreamBuffer>(VSmartPtr<VInputStream>(f.input), 1000);
    buffer->setMinimumFill(100);
    std::vector<uint8_t> got;
    uint8_t chunk[333];
    for (;;) {
        uint64_t count = 0;
        VResult result = buffer->read(chunk, sizeof chunk, &count);
        if (result.m_code == kVResultEOF)
            break;
        // All data and the end are in the pipe before the first read, so an empty answer would be
        // a failure here.
        ASSERT_EQ(result.m_code, kVResultOK);
        got.insert(got.end(), chunk, chunk + count);
    }
    // The last bytes, fewer than the minimum, stay behind.
    ASSERT_GE(got.size(), sent.size() - 100);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

TEST(VSourceStreamBufferTest, WaitReadableWaitsOnTheSourceAndNoticesCancel)
{
    VTestPipeStreams f;
    auto buffer = newObject<VSourceStreamBuffer>(VSmartPtr<VInputStream>(f.input), 64);
    // The byte may arrive before or during the wait; both must end it with OK.
    std::thread feeder([&] { f.pipe->feed({ 9 }); });
    EXPECT_EQ(buffer->waitReadable(10.0).m_code, kVResultOK);
    feeder.join();
    uint8_t byte = 0;
    uint64_t count = 0;
    ASSERT_EQ(buffer->read(&byte, 1, &count).m_code, kVResultOK);
    EXPECT_EQ(byte, 9);

    EXPECT_EQ(buffer->waitReadable(0.01).m_code, kVResultSocketEmpty);

    buffer->cancel();
    f.pipe->feed({ 10 });
    // One byte against a minimum of two would otherwise leave the wait empty-handed, so the answer
    // below can come only from the cancel.
    buffer->setMinimumFill(2);
    EXPECT_EQ(buffer->waitReadable(0.01).m_code, kVResultCancelled);
    // Cancelling the buffer does not reach the source.
    EXPECT_FALSE(f.input->isCancelled());
}

TEST(VSourceStreamBufferTest, SourceThatAnswersNothingDoesNotSpin)
{
    VTestPipeStreams f;
    auto doubler = newObject<VSourceStreamDoubler>(VSmartPtr<VInputStream>(f.input));
    auto second = VDoublerInputStream::create(doubler);
    auto buffer = newObject<VSourceStreamBuffer>(VSmartPtr<VInputStream>(second), 64);
    uint8_t out[4];
    uint64_t count = 0;
    // With nothing copied, the second reader answers OK with a count of zero. The buffer has to
    // report that as empty instead of asking again without end.
    EXPECT_EQ(buffer->read(out, sizeof out, &count).m_code, kVResultSocketEmpty);
}

}

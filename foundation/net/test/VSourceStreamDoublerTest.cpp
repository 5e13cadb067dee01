/*
 * Checks that a second reader receives a copy of what the first reader takes from a shared source.
 * Reads on the doubler pull from the pipe and leave copies, which the VDoublerInputStream then
 * hands out; it gets nothing until the first reader has read. The tests cover split reads, the
 * end, timeouts and two threads.
 */
#include "foundation/net/VSourceStreamDoubler.h"

#include "foundation/net/test/VTestPipeStreams.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(VSourceStreamDoublerTest, SecondReaderSeesTheSameBytesInOrder)
{
#ifdef V_OBJECT_CHECKS
    // Counted before the inner scope and again after it, when its references are gone, so an
    // object kept alive by a reference cycle would show.
    const char* names[] = { "VSourceStreamDoubler", "VDoublerInputStream", "VTestPipe" };
    int64_t before[3];
    for (int i = 0; i < 3; ++i)
        before[i] = VObject::liveObjectCount(names[i]);
#endif
    {
        VTestPipeStreams f;
        auto doubler = newObject<VSourceStreamDoubler>(VSmartPtr<VInputStream>(f.input));
        auto second = VDoublerInputStream::create(doubler);
        // The code is -1 while no copied bytes wait for the second reader and 0 once some do.
        EXPECT_EQ(doubler->copiedBytesPending().m_code, -1);
        EXPECT_EQ(second->waitReadable(10.0).m_code, kVResultSocketEmpty);

        std::vector<uint8_t> sent = pipePattern(10);
        f.pipe->feed(sent);
        uint8_t first[10];
        uint64_t count = 0;
        ASSERT_EQ(doubler->read(first, 10, &count).m_code, kVResultOK);
        ASSERT_EQ(count, 10u);
        EXPECT_EQ(std::vector<uint8_t>(first, first + 10), sent);
        EXPECT_EQ(doubler->copiedBytesPending().m_code, 0);
        EXPECT_EQ(second->waitReadable(0).m_code, kVResultOK);

        std::vector<uint8_t> got(10);
        // Reads of 4 and 6 split one copied block of 10, so the second must resume inside it.
        ASSERT_EQ(second->read(got.data(), 4, &count).m_code, kVResultOK);
        EXPECT_EQ(count, 4u);
        ASSERT_EQ(second->read(got.data() + 4, 6, &count).m_code, kVResultOK);
        EXPECT_EQ(count, 6u);
        EXPECT_EQ(got, sent);
        // Set to 77 so that the zero below must have been written by the read itself.
        count = 77;
        EXPECT_EQ(second->read(got.data(), 10, &count).m_code, kVResultOK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(doubler->copiedBytesPending().m_code, -1);

        // Nothing now and the end pass through the doubler and copy nothing.
        EXPECT_EQ(doubler->read(first, 10, &count).m_code, kVResultSocketEmpty);
        f.pipe->end();
        EXPECT_EQ(doubler->read(first, 10, &count).m_code, kVResultEOF);
        EXPECT_EQ(doubler->waitReadable(0).m_code, kVResultEOF);
        EXPECT_EQ(doubler->copiedBytesPending().m_code, -1);
    }
#ifdef V_OBJECT_CHECKS
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(VObject::liveObjectCount(names[i]), before[i]) << names[i];
#endif
}

TEST(VSourceStreamDoublerTest, SecondReaderReadFullyWaitsForTheFirstReader)
{
    VTestPipeStreams f;
    auto doubler = newObject<VSourceStreamDoubler>(VSmartPtr<VInputStream>(f.input));
    auto second = VDoublerInputStream::create(doubler);
    std::vector<uint8_t> sent = pipePattern(3000);
    f.pipe->feed(sent);

    // Only this thread moves bytes out of the pipe. Its chunks hold at most 700 of the 3000 bytes,
    // so readFully() has to join at least five pieces.
    std::thread first([&] {
        std::vector<uint8_t> chunk(700);
        uint64_t total = 0;
        while (total < sent.size()) {
            uint64_t count = 0;
            if (doubler->read(chunk.data(), chunk.size(), &count).m_code == kVResultOK)
                total += count;
        }
    });
    std::vector<uint8_t> got(sent.size());
    uint64_t count = 0;
    EXPECT_EQ(second->readFully(got.data(), got.size(), &count).m_code, kVResultOK);
    // Joined before the pipe is fed again, so that the later bytes are read by this thread alone.
    first.join();
    EXPECT_EQ(count, sent.size());
    EXPECT_EQ(got, sent);

    // With nothing more coming the wait ends at the read timeout, with the
    // count of what was there.
    f.pipe->feed({ 1, 2 });
    ASSERT_EQ(doubler->read(got.data(), 2, &count).m_code, kVResultOK);
    second->setReadTimeout(0.05);
    count = 0;
    // Five bytes are wanted and two were copied, so the wait runs out after 0.05 seconds and still
    // reports the two.
    EXPECT_EQ(second->readFully(got.data(), 5, &count).m_code, kVResultTimeout);
    EXPECT_EQ(count, 2u);
}

}

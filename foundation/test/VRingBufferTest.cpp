/*
 * Checks a byte queue kept in circular storage whose capacity is rounded up to a power of two.
 * Bytes go in and out either by copying with write and read, or in place: ask for the contiguous
 * length, use the pointer, then commit with didWrite or skip. Both ways share the same offsets and
 * count, so they can be mixed, and order must survive wrapping and resizing.
 */
#include "foundation/containers/VRingBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

// Reading consumes, so the ring is empty afterwards. The vector is sized from the count first
// because read needs to be told how much to take.
std::vector<uint8_t> readAll(VRingBuffer& ring)
{
    std::vector<uint8_t> out(ring.count());
    ring.read(out.data(), out.size());
    return out;
}

// Consecutive values make a lost, repeated or misplaced byte visible, and let the remains of
// several writes be compared as a single run.
std::vector<uint8_t> run(uint8_t first, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(first + i);
    return bytes;
}

TEST(VRingBufferTest, WrapsAndGrowsKeepingTheOrder)
{
    VRingBuffer ring;
    EXPECT_EQ(ring.capacity(), 0u);
    // A request for 5 is rounded up to 8.
    ring.setCapacity(5);
    EXPECT_EQ(ring.capacity(), 8u);

    std::vector<uint8_t> first = run(0, 6);
    ring.write(first.data(), first.size());
    uint8_t out[4];
    ring.read(out, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), run(0, 4));

    // Five more bytes wrap past the end of the 8-byte storage.
    std::vector<uint8_t> second = run(6, 5);
    // The read offset is 4 and the write offset 6, so two bytes go to offsets 6 and 7 and three to
    // offsets 0 to 2. That leaves a stored run of four bytes at offset 4 and a single free byte at
    // offset 3.
    ring.write(second.data(), second.size());
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(ring.count(), 7u);
    uint64_t offset = 99;
    EXPECT_EQ(ring.contiguousReadLength(&offset), 4u);
    EXPECT_EQ(offset, 4u);
    EXPECT_EQ(ring.contiguousWriteLength(&offset), 1u);
    EXPECT_EQ(offset, 3u);

    // Twenty more grow it to 32, the content moved to offset 0 in order.
    std::vector<uint8_t> third = run(11, 20);
    // The 7 stored bytes and 20 new ones need 27, which takes the capacity from 8 to 32.
    ring.write(third.data(), third.size());
    EXPECT_EQ(ring.capacity(), 32u);
    EXPECT_EQ(ring.count(), 27u);
    EXPECT_EQ(ring.contiguousReadLength(&offset), 27u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(readAll(ring), run(4, 27));
    EXPECT_EQ(ring.freeSpace(), 32u);
}

TEST(VRingBufferTest, ResizingBelowTheContentIsRefused)
{
    VRingBuffer ring(16);
    EXPECT_EQ(ring.capacity(), 16u);
    std::vector<uint8_t> bytes = run(1, 10);
    ring.write(bytes.data(), bytes.size());
    // The refusal is silent: neither capacity nor content changes, so a caller has to look at
    // capacity() to notice.
    ring.setCapacity(4);
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(ring.count(), 10u);

    // A smaller capacity that still holds the content is taken.
    ring.skip(2);
    // Nine is rounded up to 16, so nothing changes; the next call asks for exactly the 8 bytes
    // still stored.
    ring.setCapacity(9);
    EXPECT_EQ(ring.capacity(), 16u);
    ring.setCapacity(8);
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(ring.count(), 8u);
    // Full after the move: the write offset wraps to 0.
    EXPECT_EQ(ring.contiguousWriteLength(), 0u);
    // The two pointers also meet when the ring is empty, so only the count tells full from empty.
    EXPECT_EQ(ring.writePointer(), ring.readPointer());
    EXPECT_EQ(readAll(ring), run(3, 8));
}

TEST(VRingBufferTest, DirectWritesAndReadsThroughTheRuns)
{
    VRingBuffer ring;
    ring.setCapacity(8);
    // A producer fills the free run, a consumer drains the stored run.
    uint8_t next = 0;
    uint8_t expected = 0;
    // Up to three bytes go in and two come out per round, so the ring gradually fills. A run ends
    // at the end of the storage: in the third round the write offset is 6, so only two bytes fit
    // even though more space is free.
    for (int round = 0; round < 50; ++round) {
        uint64_t free = ring.contiguousWriteLength();
        uint64_t n = free < 3 ? free : 3;
        for (uint64_t i = 0; i < n; ++i)
            ring.writePointer()[i] = next++;
        // Bytes placed through the write pointer do not belong to the content until this call
        // counts them.
        ring.didWrite(int64_t(n));
        uint64_t readable = ring.contiguousReadLength();
        uint64_t m = readable < 2 ? readable : 2;
        for (uint64_t i = 0; i < m; ++i)
            ASSERT_EQ(ring.readPointer()[i], expected++);
        ring.skip(int64_t(m));
    }
    ring.didWrite(0);
    // Zero and negative lengths must be ignored; a shifted offset or count would break the
    // comparison of the remaining bytes below.
    ring.didWrite(-4);
    ring.skip(0);
    ring.skip(-1);
    uint64_t count = ring.count();
    std::vector<uint8_t> rest = readAll(ring);
    ASSERT_EQ(rest.size(), count);
    for (uint8_t byte : rest)
        EXPECT_EQ(byte, expected++);

    // Resetting drops the content but keeps the storage, and the free space is again one run of 8.
    ring.reset();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(ring.contiguousWriteLength(), 8u);
}

TEST(VRingBufferTest, MatchesAQueueUnderRandomTraffic)
{
    std::mt19937 random(12345);
    VRingBuffer ring;
    ring.setCapacity(16);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 5000; ++step) {
        if (random() % 2) {
            // Writes of up to 39 bytes against a starting capacity of 16 force growth at varying
            // offsets; a length of zero is included.
            size_t n = random() % 40;
            std::vector<uint8_t> bytes(n);
            for (uint8_t& byte : bytes) {
                byte = next++;
                model.push_back(byte);
            }
            ring.write(bytes.data(), n);
        } else {
            // The + 1 lets a read drain the queue completely, while no read asks for more than is
            // stored.
            size_t n = model.empty() ? 0 : random() % (model.size() + 1);
            std::vector<uint8_t> out(n);
            ring.read(out.data(), n);
            for (uint8_t byte : out) {
                ASSERT_EQ(byte, model.front());
                model.pop_front();
            }
        }
        ASSERT_EQ(ring.count(), model.size());
        ASSERT_LE(ring.count(), ring.capacity());
    }
}

}

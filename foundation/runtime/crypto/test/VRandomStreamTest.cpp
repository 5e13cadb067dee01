/*
 * Checks the random stream that the class registry supplies for VRandomStream: its concrete class,
 * the interfaces it can be cast to, and how its reads behave. The content checks are statistical,
 * since random bytes have no expected value, but their odds of failing by chance are negligible.
 */
#include "foundation/runtime/crypto/VRandomStream.h"
#include "foundation/runtime/crypto/VRandomStreamApple.h"

#include "foundation/base/VClassFactory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(VRandomStreamTest, RegisteredUnderItsInterfaceName)
{
    EXPECT_GE(VClassFactory::count<VRandomStream>(), 1);
    VSmartPtr<VRandomStream> stream = VRandomStream::create();
    ASSERT_TRUE(stream);
    EXPECT_STREQ(stream->className(), "VRandomStreamApple");
    EXPECT_TRUE(vCast<VRandomStream>(stream.get()));
    EXPECT_TRUE(vCast<VInputStream>(stream.get()));
    EXPECT_TRUE(vCast<MCancellable>(stream.get()));
    EXPECT_TRUE(vCast<MRunLoopSourcePoll>(stream.get()));
}

TEST(VRandomStreamTest, ReadsFillExactCountsAndDiffer)
{
    VSmartPtr<VRandomStream> first = VRandomStream::create();
    VSmartPtr<VRandomStream> second = VRandomStream::create();
    // A zero timeout asks for the state right now; the stream must be readable before anything was
    // read.
    EXPECT_EQ(first->waitReadable(0.0), 0);

    uint8_t a[16], b[16];
    uint64_t count = 0;
    ASSERT_EQ(first->readFully(a, sizeof(a), &count), 0);
    EXPECT_EQ(count, 16u);
    ASSERT_EQ(second->readFully(b, sizeof(b), &count), 0);
    // Two independent 16-byte reads agree by chance once in 2^128.
    EXPECT_NE(memcmp(a, b, 16), 0);

    // One read of a large buffer delivers something, at most what was asked.
    std::vector<uint8_t> large(1 << 20);
    // Unlike readFully, read may deliver less than asked, so only the bounds of count are checked.
    ASSERT_EQ(first->read(large.data(), large.size(), &count), 0);
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, large.size());

    // The bytes look random: every value turns up in 64 KiB.
    std::vector<uint8_t> sample(65536);
    ASSERT_EQ(first->readFully(sample.data(), sample.size(), &count), 0);
    bool seen[256] = {};
    // Each value is expected 65536 / 256 = 256 times, so one that is missing points to a broken
    // source, not to bad luck.
    for (uint8_t byte : sample)
        seen[byte] = true;
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(seen[i]) << i;
}

}

/*
 * Checks the fixed 15-byte version header: how it is written, which bytes decode accepts, and from
 * which version on the two announces methods answer true. Decode gives -10 for too few bytes and
 * -1 for bytes that can't be a header.
 */
#include "Engine/KTP/Protocol/KTPVersionHeader.h"

#include "foundation/containers/VWriteByteBuffer.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <gtest/gtest.h>

using ktptest::Bytes;

namespace {

Bytes encoded(const KTPVersionHeader& header)
{
    VWriteByteBuffer writer;
    EXPECT_EQ(header.encode(writer), 0);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

}

TEST(KTPVersionHeaderTest, DefaultIsOnePointFourAndEncodesToFifteenBytesWithItsNul)
{
    KTPVersionHeader header;
    EXPECT_EQ(header.major, 1);
    EXPECT_EQ(header.minor, 4);
    EXPECT_EQ(header.patch, 0);
    Bytes bytes = encoded(header);
    // The three letters, three groups of three digits and two dots are 14 characters; the NUL
    // makes 15.
    EXPECT_EQ(ktptest::hex(bytes), ktptest::hex(ktptest::concat({ ktptest::text("KTP001.004.000"), Bytes { 0 } })));
    EXPECT_EQ(bytes, ktptest::versionHeader(1, 4, 0));
    EXPECT_EQ(encoded(KTPVersionHeader(12, 345, 7)), ktptest::versionHeader(12, 345, 7));
}

TEST(KTPVersionHeaderTest, ReadsExactlyFifteenBytes)
{
    struct Case {
        Bytes bytes;
        int32_t result;
        int major, minor, patch;
    };
    // Eight characters and seven NULs also fill 15 bytes: decode does not need the leading zeros
    // that encode writes.
    Bytes padded = ktptest::concat({ ktptest::text("KTP1.4.0"), Bytes(7, 0) });
    Bytes sixteen = ktptest::versionHeader(1, 4, 0);
    sixteen.push_back(0);
    Bytes fourteen = ktptest::versionHeader(1, 4, 0);
    fourteen.pop_back();
    Bytes notKTP = ktptest::versionHeader(1, 4, 0);
    notKTP[0] = 'R';
    Bytes letters = ktptest::concat({ ktptest::text("KTPabc.def.ghi"), Bytes { 0 } });
    const Case cases[] = {
        { ktptest::versionHeader(1, 4, 0), 0, 1, 4, 0 },
        { ktptest::versionHeader(1, 3, 9), 0, 1, 3, 9 },
        { padded, 0, 1, 4, 0 },
        { fourteen, -10, 0, 0, 0 },
        { sixteen, -1, 0, 0, 0 },
        { notKTP, -1, 0, 0, 0 },
        { letters, -1, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        // Starts from zeros because a default header is already 1.4.0, which would hide a decode
        // that stored nothing.
        KTPVersionHeader header(0, 0, 0);
        EXPECT_EQ(int32_t(header.decode(c.bytes.data(), c.bytes.size())), c.result) << ktptest::hex(c.bytes);
        if (c.result == 0) {
            EXPECT_EQ(header.major, c.major);
            EXPECT_EQ(header.minor, c.minor);
            EXPECT_EQ(header.patch, c.patch);
        }
    }
}

TEST(KTPVersionHeaderTest, VersionsThatUnlockTheVarintFramingAndTheSecondAuthentication)
{
    // The first needs 1.3 and the second 1.4; a high patch does not make up for a low minor, as
    // 1.2.9 shows. 2.0.0 has a smaller minor than both, so the major has to count first.
    EXPECT_FALSE(KTPVersionHeader(1, 2, 9).announcesVarintFraming());
    EXPECT_TRUE(KTPVersionHeader(1, 3, 0).announcesVarintFraming());
    EXPECT_TRUE(KTPVersionHeader(2, 0, 0).announcesVarintFraming());
    EXPECT_FALSE(KTPVersionHeader(1, 3, 5).announcesSecondAuthentication());
    EXPECT_TRUE(KTPVersionHeader(1, 4, 0).announcesSecondAuthentication());
    EXPECT_TRUE(KTPVersionHeader(2, 0, 0).announcesSecondAuthentication());
}

/*
 * Checks a decoder of chunked HTTP bodies by feeding it coded text and comparing the decoded
 * bytes, piece sizes and final result code. The cases wrap a string in a memory stream through
 * over() and drain it with readAll(), except one that puts TrickleStream underneath, whose pauses
 * make the decoder resume in the middle of its parsing. A finished body and a source that stops
 * too early end with the same code; isBodyComplete() tells them apart.
 */
#include "foundation/modules/HTTPProto/VHTTPChunkedInputStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Hands out one byte per read, answering -102 before every byte when asked
// to, and -103 at the end.
class TrickleStream final : public VInputStream {
    V_OBJECT(TrickleStream, VInputStream)
public:
    TrickleStream(std::string bytes, bool pause) : m_bytes(std::move(bytes)), m_pause(pause) { }
    VResult waitReadable(double) override { return m_offset < m_bytes.size() ? VResult(0) : VResult(kVResultEOF); }
    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        if (count)
            *count = 0;
        if (m_offset >= m_bytes.size())
            return kVResultEOF;
        // The flag flips on each call, so with m_pause set the first read gives
        // kVResultSocketEmpty, the second gives bytes and the third pauses again. The end is
        // tested first and so comes without a pause.
        if (m_pause && (m_paused = !m_paused))
            return kVResultSocketEmpty;
        size_t take = std::min(size_t(length), m_bytes.size() - m_offset);
        memcpy(buffer, m_bytes.data() + m_offset, take);
        m_offset += take;
        if (count)
            *count = take;
        return 0;
    }

private:
    std::string m_bytes;
    bool m_pause;
    bool m_paused = false;
    size_t m_offset = 0;
};

VSmartPtr<VHTTPChunkedInputStream> over(const std::string& bytes)
{
    VSmartPtr<VHTTPChunkedInputStream> stream = VHTTPChunkedInputStream::create();
    VSmartPtr<VData> copy = VData::dataWithBytes(bytes.data(), bytes.size());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_EQ(stream->setSourceStream(VDataInputStream::inputStreamWithData(copy)), 0);
    return stream;
}

// Reads with the buffer size until a failure; answers the last code and
// collects the bytes and the piece sizes.
int32_t readAll(const VSmartPtr<VHTTPChunkedInputStream>& stream, size_t size, std::string* out,
    std::vector<uint64_t>* pieces = nullptr)
{
    std::string buffer(size, '\0');
    for (int guard = 0; guard < 100000; ++guard) {
        uint64_t count = 99;
        VResult result = stream->read(buffer.data(), size, &count);
        // Must come before the test for negative codes: a pause is negative too and would end the
        // loop.
        if (result == kVResultSocketEmpty)
            continue;
        if (result < 0)
            return result;
        out->append(buffer.data(), size_t(count));
        // The read that takes the last chunk's line ends may deliver nothing.
        if (pieces && count)
            pieces->push_back(count);
    }
    // The guard ran out. The failure codes are negative, so 1 matches none of them and a decoder
    // that never ends fails the caller's comparison instead of hanging the test.
    return 1;
}

}

TEST(VHTTPChunkedInputStream, Registered)
{
    EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, VHTTPChunkedInputStream::kClassName, 0),
        nullptr);
}

TEST(VHTTPChunkedInputStream, DecodesBodies)
{
    const std::string wiki = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
    std::string out;
    EXPECT_EQ(readAll(over(wiki + "NEXT"), 100, &out), kVResultEOF);
    EXPECT_EQ(out, "Wikipedia");
    out.clear();
    std::vector<uint64_t> pieces;
    EXPECT_EQ(readAll(over(wiki), 3, &out, &pieces), kVResultEOF);
    EXPECT_EQ(out, "Wikipedia");
    // Chunks of 4 and 5 bytes read by threes give "Wik", "ipe" and "dia": the second read is
    // filled from two chunks.
    EXPECT_EQ(pieces, (std::vector<uint64_t> { 3, 3, 3 }));

    struct Case {
        std::string coded;
        std::string decoded;
    } cases[] = {
        { "A\r\n0123456789\r\n0\r\n\r\n", "0123456789" },
        { "a\r\n0123456789\r\n0\r\n\r\n", "0123456789" },
        { "3 ;x=1\r\nabc\r\n0\r\n\r\n", "abc" },
        // An extension after a semicolon is skipped too, digits and all.
        { "3;x=1f\r\nabc\r\n0;last\r\n\r\n", "abc" },
        { "000003\r\nabc\r\n0\r\n\r\n", "abc" },
    };
    for (const Case& c : cases) {
        out.clear();
        EXPECT_EQ(readAll(over(c.coded), 7, &out), kVResultEOF) << c.coded;
        EXPECT_EQ(out, c.decoded) << c.coded;
    }

    // Every split of the bytes across reads gives the same result.
    VSmartPtr<VHTTPChunkedInputStream> trickled = VHTTPChunkedInputStream::create();
    ASSERT_EQ(trickled->setSourceStream(newObject<TrickleStream>(wiki, true)), 0);
    uint8_t byte;
    uint64_t count = 5;
    EXPECT_EQ(trickled->read(&byte, 1, &count), kVResultSocketEmpty);
    out.clear();
    EXPECT_EQ(readAll(trickled, 2, &out), kVResultEOF);
    EXPECT_EQ(out, "Wikipedia");
    EXPECT_TRUE(trickled->isBodyComplete());
    EXPECT_EQ(trickled->waitReadable(1.0), 0);
    EXPECT_EQ(trickled->read(&byte, 0, &count), kVResultEOF);
}

TEST(VHTTPChunkedInputStream, RefusesMalformedBodies)
{
    // A byte other than CR after the data: the bytes first, then -1.
    std::string out;
    EXPECT_EQ(readAll(over("3\r\nabcX\r\n0\r\n\r\n"), 3, &out), kVResultFail);
    EXPECT_EQ(out, "abc");
    char buffer[100];
    uint64_t count = 99;
    // With room for 100, one read runs past "abc" into the X, so it fails and reports 0 bytes.
    // With room for 3, as above, the data came out before the failure.
    EXPECT_EQ(over("3\r\nabcX\r\n0\r\n\r\n")->read(buffer, 100, &count), kVResultFail);
    EXPECT_EQ(count, 0u);

    // The long run of zeros fails although its value is 3, while "000003" decodes in the test
    // above. "5\r\nab" lacks three bytes and simply ends with its source.
    struct Case {
        const char* coded;
        int32_t result;
    } cases[] = {
        { "0\r\nX-Trailer: 1\r\n\r\n", kVResultFail },
        { "3\rabc\r\n", kVResultFail },
        { "3\r\nabc\rX", kVResultFail },
        { "\r\n", kVResultFail },
        { "ffffffff\r\n", kVResultOverflow },
        { "00000000000000003\r\nabc\r\n", kVResultFail },
        { "5\r\nab", kVResultEOF },
    };
    for (const Case& c : cases) {
        out.clear();
        EXPECT_EQ(readAll(over(c.coded), 100, &out), c.result) << c.coded;
    }
    VSmartPtr<VHTTPChunkedInputStream> cut = over("5\r\nab");
    out.clear();
    (void)readAll(cut, 100, &out);
    EXPECT_FALSE(cut->isBodyComplete());
}

/*
 * Tests the gzip streams and the zlib helper against other programs as well as against each other.
 * The helpers above the tests make repeatable text, compress it with VGZipStream, run shell
 * commands and read a VGUnZipStream to its end. PieceStream stands in for a slow source, so the
 * reading side has to cope with pauses and split input. Files passed to outside tools are written
 * to the host's root folder, and those tests need python3, gzip, pigz and busybox on the machine.
 */
#include "foundation/runtime/compression/VGUnZipStream.h"
#include "foundation/runtime/compression/VGZipStream.h"
#include "foundation/runtime/compression/VZLibHelper.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <zlib.h>

namespace {

// Hands out its bytes in pieces of a fixed size, answering -102 between two
// pieces, and -103 at the end.
class PieceStream final : public VInputStream {
    V_OBJECT(PieceStream, VInputStream)
public:
    // The piece size must be above zero, or read would hand out nothing and the offset would not
    // move.
    PieceStream(std::string bytes, size_t piece) : m_bytes(std::move(bytes)), m_piece(piece) { }

    // Answers at once and ignores the timeout; a pause between pieces still counts as readable,
    // because the read after it delivers.
    VResult waitReadable(double) override { return m_offset < m_bytes.size() ? VResult(0) : VResult(kVResultEOF); }

    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        // The count is cleared before any return, so a caller can add it up without looking at the
        // code first.
        if (count)
            *count = 0;
        // The end is tested before the pause, so no pause follows the last piece. 250 bytes in
        // pieces of 100 read as 100, -102, 100, -102, 50, -103.
        if (m_offset >= m_bytes.size())
            return kVResultEOF;
        if (m_pause) {
            m_pause = false;
            return kVResultSocketEmpty;
        }
        // The smallest of the caller's room, the piece size and the rest, so a read may be shorter
        // than a piece.
        size_t take = std::min({ size_t(length), m_piece, m_bytes.size() - m_offset });
        memcpy(buffer, m_bytes.data() + m_offset, take);
        m_offset += take;
        m_pause = true;
        if (count)
            *count = take;
        return 0;
    }

    // Lets a test check how many source bytes the reader above took.
    size_t offset() const { return m_offset; }

private:
    std::string m_bytes;
    size_t m_piece;
    size_t m_offset = 0;
    bool m_pause = false;
};

// Returns what the command wrote to its standard output. If it cannot be started the result is
// empty, which then fails the caller's comparison.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[65536];
    size_t got;
    // Appending by count keeps zero bytes, which compressed data contains.
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps the bytes unchanged, and the file is closed on return, so a command
    // started afterwards sees all of it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string folder()
{
    return VHostSettings::root();
}

// Log-like text with enough repetition to compress and enough variety to
// take many deflate blocks.
std::string sampleText(size_t length)
{
    // The fixed seed gives the same text on every run, so a failure can be repeated.
    std::mt19937 random(7);
    static const char* words[] = { "connection", "accepted", "from", "127.0.0.1", "session", "closed", "bytes",
        "GET", "/index.html", "200", "timeout", "retry" };
    std::string text;
    while (text.size() < length) {
        text += std::to_string(random() % 100000) + " ";
        for (int i = 0; i < 6; ++i)
            text += std::string(words[random() % 12]) + " ";
        text += "\n";
    }
    // The last line usually runs past the length, so the text is cut to the exact size.
    text.resize(length);
    return text;
}

// Writes the data in about the given number of pieces and returns the compressed bytes gathered in
// memory.
std::string compressWithOurs(const std::string& data, int32_t format, bool syncFlush = false, size_t pieces = 1)
{
    VSmartPtr<VMutableData> sink = VMutableData::data();
    VSmartPtr<VGZipStream> zip = VGZipStream::init(format);
    zip->setOutputStream(VDataOutputStream::outputStreamWithData(sink));
    zip->setSyncFlush(syncFlush);
    // Rounded up, so that the pieces cover everything: 300000 bytes in 7 pieces gives steps of
    // 42858, with 42852 left for the last write.
    size_t step = (data.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < data.size(); at += step)
        EXPECT_EQ(zip->write(data.data() + at, std::min(step, data.size() - at)), 0);
    // finish comes before the sink is read, so that whatever it writes is part of the result.
    EXPECT_EQ(zip->finish(), 0);
    return std::string(reinterpret_cast<const char*>(sink->bytes()), size_t(sink->length()));
}

// Reads the stream to its end in reads of the given size; the result is the
// last read's code.
int32_t inflateAll(const VSmartPtr<VGUnZipStream>& stream, std::string* out, size_t readSize = 4096)
{
    std::string buffer(readSize, '\0');
    // The bound turns a stream that makes no progress into the result 1, which no test expects,
    // instead of a hang.
    for (int guard = 0; guard < 1000000; ++guard) {
        uint64_t count = 0;
        VResult result = stream->read(buffer.data(), readSize, &count);
        // Bytes are kept before the code is looked at, so data delivered together with an end or
        // error code is not lost.
        out->append(buffer.data(), size_t(count));
        if (result == kVResultSocketEmpty) {
            VResult wait = stream->waitReadable(1.0);
            // An end answered by the wait is let through, since the next read is the one that
            // reports it.
            if (wait < 0 && wait != kVResultEOF)
                return wait;
            continue;
        }
        if (result < 0)
            return result;
    }
    return 1;
}

// A length of -1 means the compressed size is not known in advance; otherwise it is the number of
// source bytes that belong to the body.
VSmartPtr<VGUnZipStream> unzipOver(const VSmartPtr<VInputStream>& source, int32_t format, int64_t length)
{
    VSmartPtr<VGUnZipStream> stream = VGUnZipStream::initWithFormat(format);
    EXPECT_EQ(stream->setInputStream(source), 0);
    stream->setInputLength(length);
    return stream;
}

const char* kPython = "/usr/bin/python3";

}

TEST(VCompression, RegisteredClasses)
{
    for (const char* name : { VZLibHelper::kClassName, VGUnZipStream::kClassName, VGZipStream::kClassName })
        EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, name, 0), nullptr) << name;
}

// Our deflate in each format, read by independent inflaters: busybox's own
// gunzip and python3's zlib with the matching window bits.
TEST(VCompression, OurOutputReadByOtherInflaters)
{
    std::string data = sampleText(300000);
    // Pairs each format number with the window bits python3 needs to read it, the same values
    // windowBitsForFormat gives.
    struct Case {
        int32_t format;
        int wbits;
    } cases[] = { { 2, 31 }, { 1, 15 }, { 0, -15 } };
    for (const Case& c : cases) {
        // Seven writes, so the deflate state has to carry over from one write to the next.
        std::string compressed = compressWithOurs(data, c.format, false, 7);
        // Makes sure the text was really compressed, as data merely stored would also read back
        // correctly.
        ASSERT_LT(compressed.size(), data.size() / 2);
        std::string path = folder() + "/ours-" + std::to_string(c.format) + ".bin";
        writeFile(path, compressed);
        // python3's one-shot decompress raises an error on an unfinished stream, so this also
        // proves that the end was written. The output goes through the byte buffer, which leaves
        // it unchanged.
        std::string script = "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open('" + path + "','rb').read(), "
            + std::to_string(c.wbits) + "))";
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole text.
        EXPECT_TRUE(run(std::string(kPython) + " -c \"" + script + "\"") == data) << "format " << c.format;
        // gunzip reads the gzip wrapper and not the other two formats.
        if (c.format == 2) {
            EXPECT_TRUE(run("busybox gunzip -c " + path) == data);
        }
    }
    // gzip's own tool agrees on the gzip file as well.
    EXPECT_TRUE(run("gzip -dc " + folder() + "/ours-2.bin") == data);
}

// Inputs made by gzip -9, pigz in zlib format and python3's raw deflate, read
// with their exact compressed length: the text, then -103, with nothing
// after the body consumed.
TEST(VCompression, OtherDeflatersReadThroughTheStream)
{
    std::string data = sampleText(200000);
    std::string path = folder() + "/plain.txt";
    writeFile(path, data);
    struct Case {
        const char* name;
        std::string command;
        int32_t format;
    } cases[] = {
        { "gzip -9", "gzip -9 -c " + path, 2 },
        { "pigz -z", "pigz -z -c " + path, 1 },
        { "python3 raw", std::string(kPython) + " -c \"import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
            "sys.stdout.buffer.write(c.compress(open('" + path + "','rb').read())+c.flush())\"", 0 },
    };
    for (const Case& c : cases) {
        std::string compressed = run(c.command);
        // A tool that is missing gives empty output, and the test stops here with its name.
        ASSERT_GT(compressed.size(), 100u) << c.name;
        // Four foreign bytes follow the body, as the next message on a shared connection would.
        // Pieces of 1000 do not line up with the end of the body, so the set length has to stop
        // the reading.
        auto source = newObject<PieceStream>(compressed + "NEXT", 1000);
        VSmartPtr<VGUnZipStream> stream = unzipOver(source, c.format, int64_t(compressed.size()));
        std::string out;
        EXPECT_EQ(inflateAll(stream, &out, 3000), kVResultEOF) << c.name;
        EXPECT_TRUE(out == data) << c.name;
        EXPECT_TRUE(stream->hasEnded());
        // Equality shows that none of the four extra bytes was taken from the source.
        EXPECT_EQ(source->offset(), compressed.size()) << c.name;
        uint64_t count = 7;
        char byte;
        // Reading again after the end must give the same answer.
        EXPECT_EQ(stream->read(&byte, 1, &count), kVResultEOF);

        // Without a length the stream ends at the end of the compressed data
        // all the same.
        std::string again;
        // Different piece and read sizes from the first pass move the places where input and
        // output are split.
        EXPECT_EQ(inflateAll(unzipOver(newObject<PieceStream>(compressed, 333), c.format, -1), &again, 8192),
            kVResultEOF);
        EXPECT_TRUE(again == data) << c.name;
    }
}

// A body cut a few bytes short of its end, with the expected length set to
// what arrived, fails with -1 instead of waiting for bytes that cannot come.
TEST(VCompression, TruncatedBodyFails)
{
    std::string data = sampleText(50000);
    std::string compressed = compressWithOurs(data, 2);
    // The gzip trailer has 8 bytes, so cuts of 1 and 4 fall inside it, 9 also takes the last byte
    // of the deflate data, and half the size stops in the middle of the text.
    for (size_t cut : { size_t(1), size_t(4), size_t(9), compressed.size() / 2 }) {
        std::string shorter = compressed.substr(0, compressed.size() - cut);
        VSmartPtr<VGUnZipStream> stream
            = unzipOver(VDataInputStream::inputStreamWithBytes(shorter.data(), shorter.size()), 2,
                int64_t(shorter.size()));
        // Checked before the first read, while the stream has still inflated nothing.
        EXPECT_EQ(stream->waitReadable(0.0), 0);
        std::string out;
        EXPECT_EQ(inflateAll(stream, &out), kVResultFail) << cut;
        EXPECT_FALSE(stream->hasEnded());
        // Whatever came out before the failure must be a true beginning of the text.
        EXPECT_TRUE(data.compare(0, out.size(), out) == 0);
    }
    // Without a length the source's end is answered, and the stream has not
    // ended.
    std::string shorter = compressed.substr(0, compressed.size() - 5);
    // Five bytes short again, but now the stream has no length to compare with, so the shortage
    // cannot be told from the source's normal end.
    VSmartPtr<VGUnZipStream> open
        = unzipOver(VDataInputStream::inputStreamWithBytes(shorter.data(), shorter.size()), 2, -1);
    std::string out;
    EXPECT_EQ(inflateAll(open, &out), kVResultEOF);
    EXPECT_FALSE(open->hasEnded());
}

TEST(VCompression, BrokenDataFails)
{
    // Text does not begin with the two marker bytes of gzip, so the failure comes from the header
    // check.
    std::string garbage = "this is not deflate data at all, not even close";
    std::string out;
    EXPECT_EQ(inflateAll(unzipOver(VDataInputStream::inputStreamWithBytes(garbage.data(), garbage.size()), 2,
                             int64_t(garbage.size())),
                  &out),
        kVResultZlibError);
    EXPECT_TRUE(VZLibHelper::decompressData(VData::dataWithBytes(garbage.data(), garbage.size()).get(), 2)->length()
        == 0);
    // A null input must still give an object, here an empty one, because callers use the result
    // without a check.
    EXPECT_EQ(VZLibHelper::decompressData(nullptr, 1)->length(), 0u);
}

TEST(VCompression, ZeroLengthWriteAndSyncFlush)
{
    VSmartPtr<VMutableData> sink = VMutableData::data();
    VSmartPtr<VGZipStream> zip = VGZipStream::init(2);
    zip->setOutputStream(VDataOutputStream::outputStreamWithData(sink));
    // A write of no bytes is refused, not treated as a success.
    EXPECT_EQ(zip->write("x", 0), kVResultFail);

    // With the sync-flush flag, finish leaves a stream that inflates to all
    // that was written, without its end.
    std::string data = sampleText(20000);
    // Three writes of 6667, 6667 and 6666 bytes.
    std::string flushed = compressWithOurs(data, 2, true, 3);
    std::string path = folder() + "/flushed.gz";
    writeFile(path, flushed);
    // A decompressobj accepts a stream that has not ended and tells so in eof, where the one-shot
    // decompress would raise. The word added at the end brings that answer back with the text.
    std::string script = "import sys,zlib; d=zlib.decompressobj(31); out=d.decompress(open('" + path
        + "','rb').read()); sys.stdout.buffer.write(out+(b'EOF' if d.eof else b'OPEN'))";
    EXPECT_TRUE(run(std::string(kPython) + " -c \"" + script + "\"") == data + "OPEN");
    std::string out;
    // With no length and no end in the data, the end code can come from the source alone.
    EXPECT_EQ(inflateAll(unzipOver(newObject<PieceStream>(flushed, 100), 2, -1), &out), kVResultEOF);
    EXPECT_TRUE(out == data);
}

TEST(VCompression, HelperSteps)
{
    std::string data = sampleText(100000);
    // The one-step compress in pieces into small output, then the whole
    // buffer inflate and zlib's one-shot uncompress of it.
    VSmartPtr<VZLibHelper> helper = VZLibHelper::helper();
    std::string compressed;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(data.data());
    uint64_t inCount = data.size();
    // Much smaller than the data and of an odd size, so the compressed bytes are cut at arbitrary
    // places.
    uint8_t block[777];
    VResult step = 0;
    // Runs until the input is taken, not until the output is out; zlib may still hold data back,
    // which the loop after this one collects.
    while (inCount) {
        uint8_t* out = block;
        uint64_t outCount = sizeof(block);
        step = helper->compressBufferPart(&in, &inCount, &out, &outCount, VZLibHelper::kFlushNone, 1, 6);
        // Stops the test on an error, which might otherwise leave the input count unchanged and
        // the loop endless.
        ASSERT_GE(step, 0);
        compressed.append(reinterpret_cast<char*>(block), sizeof(block) - outCount);
    }
    // Finishing without input: 0 means the block was filled and more is waiting, and kVResultEOF
    // ends the loop.
    do {
        uint8_t* out = block;
        uint64_t outCount = sizeof(block);
        step = helper->compressBufferPart(nullptr, nullptr, &out, &outCount, VZLibHelper::kFlushFinish, 1, 6);
        compressed.append(reinterpret_cast<char*>(block), sizeof(block) - outCount);
    } while (step == 0);
    EXPECT_EQ(step, kVResultEOF);

    VSmartPtr<VMutableData> whole
        = VZLibHelper::decompressData(VData::dataWithBytes(compressed.data(), compressed.size()).get(), 1);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(whole->bytes()), size_t(whole->length())) == data);
    // The whole-buffer inflate keeps to its bound.
    EXPECT_EQ(VZLibHelper::decompressData(VData::dataWithBytes(compressed.data(), compressed.size()).get(), 1, 1000)
                  ->length(),
        1000u);

    std::string room(data.size(), '\0');
    // Holds the room on the way in and the true length on the way out.
    uint64_t roomCount = room.size();
    EXPECT_EQ(VZLibHelper::uncompressBuffer(reinterpret_cast<uint8_t*>(room.data()), &roomCount,
                  reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size()),
        0);
    EXPECT_EQ(roomCount, data.size());
    // Far less than the text needs, so the answer must be the too-small code and not the general
    // failure.
    uint64_t tooSmall = 10;
    EXPECT_EQ(VZLibHelper::uncompressBuffer(reinterpret_cast<uint8_t*>(room.data()), &tooSmall,
                  reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size()),
        kVResultZlibBufError);

    // decompressBuffer answers -130 at the end of the stream, as for any
    // result but a plain success.
    VSmartPtr<VZLibHelper> inflater = VZLibHelper::helper();
    const uint8_t* zin = reinterpret_cast<const uint8_t*>(compressed.data());
    // The first half ends inside the stream, which makes the first step a plain success.
    uint64_t zinCount = compressed.size() / 2;
    uint8_t* zout = reinterpret_cast<uint8_t*>(room.data());
    uint64_t zoutCount = room.size();
    EXPECT_EQ(inflater->decompressBuffer(&zin, &zinCount, &zout, &zoutCount), 0);
    // The pointer has already moved to the middle, so the count alone is set, to the rest. Taking
    // the difference also covers an odd size.
    zinCount = compressed.size() - compressed.size() / 2;
    EXPECT_EQ(inflater->decompressBuffer(&zin, &zinCount, &zout, &zoutCount), kVResultZlibError);
    // The text is complete in spite of the error code, because the counts are updated before the
    // result is judged.
    EXPECT_EQ(room.size() - zoutCount, data.size());
    EXPECT_TRUE(room == data);
}

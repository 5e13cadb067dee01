/*
 * Reads the same WebSocket bytes twice, once from memory with large reads and once through a
 * source that delivers them in small pieces, and aborts if the two readings disagree. The first
 * input byte gives the number of piece sizes, the sizes follow it, and the rest is frame data. The
 * sizes drive both the source and the lengths the second reading asks for. Each reading becomes a
 * text of tagged payload bytes with a closing letter, and those texts are what is compared.
 */
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// A source that hands its bytes out in pieces of the sizes the input asks
// for, answering "nothing yet" between some of them, as a socket does.
class VPieceInputStream : public VInputStream {
    V_OBJECT(VPieceInputStream, VInputStream)
public:
    VPieceInputStream(const uint8_t* bytes, size_t length, const uint8_t* sizes, size_t sizeCount)
        : m_bytes(bytes)
        , m_length(length)
        , m_sizes(sizes)
        , m_sizeCount(sizeCount)
    {
    }

    VResult waitReadable(double) override { return m_position < m_length ? 0 : kVResultEOF; }
    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        if (count)
            *count = 0;
        if (m_position >= m_length)
            return kVResultEOF;
        // The sizes are used in rotation, one per call, and a zero spends its turn on an empty
        // answer. With sizes 0 and 3, calls alternate between nothing and at most three bytes.
        uint8_t size = m_sizeCount ? m_sizes[m_turn++ % m_sizeCount] : 255;
        if (size == 0)
            return kVResultSocketEmpty;
        uint64_t handed = length < size ? length : size;
        // The end was ruled out above, so this subtraction cannot wrap.
        if (handed > m_length - m_position)
            handed = m_length - m_position;
        memcpy(buffer, m_bytes + m_position, size_t(handed));
        m_position += handed;
        if (count)
            *count = handed;
        return 0;
    }

private:
    // Borrowed, like the sizes: both point into the fuzz input, which must outlive the stream.
    const uint8_t* m_bytes;
    size_t m_length;
    size_t m_position = 0;
    const uint8_t* m_sizes;
    size_t m_sizeCount;
    size_t m_turn = 0;
};

// Every payload byte tagged with its kind, and a mark for each control
// frame's start: what the reader reports, whatever the read sizes.
std::string transcript(const VSmartPtr<VWebSocketInputStream>& stream, const uint8_t* sizes, size_t sizeCount,
    size_t inputLength)
{
    std::string out;
    std::string buffer(70000, '\0');
    size_t payload = 0;
    // The turns are bounded because a source whose sizes are all zero would answer "nothing yet"
    // forever. Ten input bytes allow 104 turns.
    for (size_t turn = 0; turn < 4 * inputLength + 64; ++turn) {
        // Asks for 1 to 300 bytes, never zero and well inside the buffer: a size byte of 100 gives
        // 1300 % 300 + 1 = 101.
        size_t size = sizeCount ? size_t(sizes[turn % sizeCount]) * 13 % 300 + 1 : buffer.size();
        uint64_t count = 0;
        VResult result = stream->read(buffer.data(), size, &count);
        check(count <= size);
        if (result.m_code == kVResultEOF)
            return out + "E";
        if (result.m_code == kVResultFail)
            return out + "F";
        check(result.m_code == 0 || result.m_code == kVResultSocketEmpty || result.m_code == kVResultWebSocketText
            || result.m_code == kVResultWebSocketControl);
        check(result.m_code != kVResultSocketEmpty || count == 0);
        if (result.m_code == kVResultWebSocketControl && count == 0) {
            int32_t opcode = -1;
            int64_t remaining = -1;
            check(stream->frameInfo(&opcode, &remaining) == 0);
            check(opcode >= 0 && opcode < 16 && remaining >= 0);
        }
        payload += size_t(count);
        // Payload is carved out of the input, so a larger total means that bytes were invented or
        // delivered twice.
        check(payload <= inputLength);
        char kind = result.m_code == 0 ? 'b' : result.m_code == kVResultWebSocketText ? 't' : 'c';
        for (uint64_t i = 0; i < count; ++i) {
            out += kind;
            out += buffer[size_t(i)];
        }
    }
    // Out of turns before an end or a failure, so the text may be only a beginning.
    return out + "?";
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // At most 15 sizes. A first byte of 19 gives three, so the frames start at offset 4 and an
    // input of four bytes has none.
    size_t sizeCount = data[0] % 16;
    if (size < 1 + sizeCount)
        return 0;
    const uint8_t* sizes = data + 1;
    const uint8_t* frames = data + 1 + sizeCount;
    size_t length = size - 1 - sizeCount;
    if (length == 0)
        return 0;

    VSmartPtr<VWebSocketInputStream> whole = VWebSocketInputStream::initWithStream(
        VDataInputStream::inputStreamWithData(VData::dataWithBytes(frames, length)));
    VSmartPtr<VWebSocketInputStream> pieces
        = VWebSocketInputStream::initWithStream(newObject<VPieceInputStream>(frames, length, sizes, sizeCount));
    std::string expected = transcript(whole, nullptr, 0, length);
    std::string got = transcript(pieces, sizes, sizeCount, length);
    // Control starts and empty frames may show differently when reads are
    // cut short; the payload bytes and their kinds may not.
    auto payloadOnly = [](const std::string& text) {
        std::string bytes;
        // The text is pairs of kind and byte plus one closing letter, so the bound drops that
        // letter: "bHbiE" becomes "bHbi".
        for (size_t i = 0; i + 1 < text.size(); i += 2)
            bytes += text.substr(i, 2);
        return bytes;
    };
    // A reading that ran out of turns proves nothing about the rest, so only two finished readings
    // are compared.
    if (expected.back() != '?' && got.back() != '?') {
        check(expected.back() == got.back());
        check(payloadOnly(expected) == payloadOnly(got));
    }
    return 0;
}

/*
 * Hands out text one UTF-16 unit or one code point at a time, either from a string in memory or
 * decoded from a byte stream. The string reader needs only an index into its string. The stream
 * reader gathers the bytes of one character in m_pendingBytes, and both of its read methods decode
 * and then empty that buffer. Units beyond the first wait in m_pendingUnits, which only
 * readCharacter serves, so a pair begun with readCharacter has to be finished with it before
 * readCodePoint is called.
 */
#include "foundation/text/VTextInput.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/io/VInputStream.h"
#include "foundation/text/VString.h"
#include "foundation/text/VUTF8.h"

namespace {

// The longest sequence a lead byte can announce.
constexpr int64_t kMaximumSequenceBytes = 6;

inline bool isHighSurrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

inline bool isLowSurrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}

// VStringTextInput

VStringTextInput::VStringTextInput(const VSmartPtr<VString>& string) : m_string(string) { }

VStringTextInput::~VStringTextInput() = default;

VSmartPtr<VStringTextInput> VStringTextInput::textInputWithString(const VSmartPtr<VString>& string)
{
    return newObject<VStringTextInput>(string);
}

void VStringTextInput::setString(const VSmartPtr<VString>& string)
{
    m_string = string;
    m_index = 0;
}

VResult VStringTextInput::readCharacter(VUnichar* unit)
{
    // A null string reads like an empty one, and the index stays put at the end, so further calls
    // keep answering end of text.
    if (!m_string || m_index >= m_string->length())
        return kVResultEOF;
    VUnichar value = m_string->characterAtIndex(m_index++);
    if (unit)
        *unit = value;
    return 0;
}

VResult VStringTextInput::readCodePoint(uint32_t* codePoint)
{
    VUnichar high = 0;
    VResult first = readCharacter(&high);
    if (first.m_code < 0)
        return first;
    if (!isHighSurrogate(high)) {
        if (codePoint)
            *codePoint = high;
        return 0;
    }
    VUnichar low = 0;
    VResult second = readCharacter(&low);
    // A text that ends right after a high surrogate gives the end result here, not -1.
    if (second.m_code < 0)
        return second;
    // Both units have been consumed by now, so the next read starts after the unit that did not
    // fit.
    if (!isLowSurrogate(low)) {
        logMessage("VStringTextInput", this, 3, "bad low surrogate %d", int(low));
        return -1;
    }
    // Each half carries ten bits above the base 0x10000: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    if (codePoint)
        *codePoint = 0x10000 + ((uint32_t(high) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
    return 0;
}

// VStreamToString

VStreamToString::VStreamToString() = default;

VStreamToString::~VStreamToString() = default;

VSmartPtr<VStreamToString> VStreamToString::textInputWithStream(const VSmartPtr<VInputStream>& stream, int32_t encoding)
{
    VSmartPtr<VStreamToString> input = newObject<VStreamToString>();
    input->setInputStream(stream, encoding);
    return input;
}

void VStreamToString::setInputStream(const VSmartPtr<VInputStream>& stream, int32_t encoding)
{
    m_stream = stream;
    m_encoding = encoding;
}

// Makes sure m_pendingBytes holds one whole character: a full sequence for UTF-8, a single byte
// otherwise. Bytes already pending are used before the stream is asked.
VResult VStreamToString::fillPendingBytes()
{
    if (!m_stream)
        return kVResultNotReady;
    if (m_pendingBytes.isEmpty()) {
        uint8_t byte = 0;
        uint64_t count = 0;
        VResult result = m_stream->readFully(&byte, 1, &count);
        if (V_FAILED(result))
            return result;
        m_pendingBytes.append(byte);
    }
    if (m_encoding != 4)
        return 0;
    int64_t length = utf8SequenceLength(m_pendingBytes[0]);
    // The lead byte is dropped, so the next call goes on with the byte after it.
    if (length < 0 || length > kMaximumSequenceBytes) {
        m_pendingBytes.setCount(0);
        return -1;
    }
    // The array grows first because readFully writes straight into it: a lead byte 0xE2 announces
    // 3 bytes, so 2 more are read behind it. On failure the count goes back, so the unfilled
    // places never pass for data.
    if (m_pendingBytes.count() < uint64_t(length)) {
        uint64_t have = m_pendingBytes.count();
        m_pendingBytes.setCount(uint64_t(length));
        uint64_t count = 0;
        VResult result = m_stream->readFully(m_pendingBytes.items() + have, uint64_t(length) - have, &count);
        if (V_FAILED(result)) {
            m_pendingBytes.setCount(have);
            return result;
        }
    }
    return 0;
}

VResult VStreamToString::readCharacter(VUnichar* unit)
{
    // The second half of a surrogate pair has to go out before new bytes are decoded, or the units
    // would change order.
    if (!m_pendingUnits.isEmpty()) {
        VUnichar value = m_pendingUnits[0];
        m_pendingUnits.replaceInRange(0, 1, nullptr, 0);
        if (unit)
            *unit = value;
        return 0;
    }
    VResult filled = fillPendingBytes();
    if (filled.m_code < 0)
        return filled;
    if (m_encoding == 4) {
        VUnichar units[kMaximumSequenceBytes];
        uint64_t unitCount = 0;
        bool converted = utf8ToUTF16(units, m_pendingBytes.items(), m_pendingBytes.count(), &unitCount);
        // Emptied before the result is checked, so a malformed character is not decoded again on
        // the next call.
        m_pendingBytes.setCount(0);
        if (!converted || unitCount == 0)
            return -1;
        // A four-byte sequence gives two units; the first is answered now and the other is queued.
        for (uint64_t i = 1; i < unitCount; ++i)
            m_pendingUnits.append(units[i]);
        if (unit)
            *unit = units[0];
        return 0;
    }
    VUnichar value = m_pendingBytes[0];
    m_pendingBytes.replaceInRange(0, 1, nullptr, 0);
    if (unit)
        *unit = value;
    return 0;
}

VResult VStreamToString::readCodePoint(uint32_t* codePoint)
{
    VResult filled = fillPendingBytes();
    if (filled.m_code < 0)
        return filled;
    uint32_t points[kMaximumSequenceBytes];
    uint64_t pointCount = 0;
    bool converted = utf8ToUTF32(points, m_pendingBytes.items(), m_pendingBytes.count(), &pointCount);
    m_pendingBytes.setCount(0);
    if (!converted || pointCount != 1)
        return -1;
    if (codePoint)
        *codePoint = points[0];
    return 0;
}

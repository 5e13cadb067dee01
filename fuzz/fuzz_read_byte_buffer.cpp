#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VWriteByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A value read back from its own coding must come out unchanged.
void checkRoundTrip(int64_t value)
{
    VWriteByteBuffer writer;
    if (writer.writeVarInt(value) != 0)
        abort();
    VReadByteBuffer again { writer.bytes(), writer.length(), 0 };
    int64_t decoded = 0;
    if (VReadByteBuffer::readVarInt64(again, &decoded) != 0 || decoded != value || again.position != writer.length())
        abort();
}

}

// Reads arbitrary bytes as a message of varints, the first byte of each step
// choosing the reader. Whatever the bytes, a reader never moves outside the
// message, moves exactly past the varint on success or overflow, and leaves
// the position alone when the bytes run out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VReadByteBuffer record { data, size, 0 };
    while (record.position < record.length) {
        uint8_t selector = data[record.position++];
        uint64_t before = record.position;
        int64_t count = varIntByteCount(data + before, size - before);
        VResult result;
        int64_t value = 0;
        switch (selector % 4) {
        case 0:
            result = VReadByteBuffer::readVarInt64(record, &value);
            break;
        case 1: {
            uint64_t unsignedValue = 0;
            result = VReadByteBuffer::readVarUInt64(record, &unsignedValue);
            value = int64_t(unsignedValue);
            break;
        }
        case 2: {
            uint32_t smallValue = 0;
            result = VReadByteBuffer::readVarUInt32(record, &smallValue);
            value = smallValue;
            break;
        }
        default:
            result = VReadByteBuffer::readVarInt64(record, nullptr);
            break;
        }
        if (record.position > record.length)
            abort();
        if (result == kVResultInsufficientData) {
            // Cut off, or longer than ten bytes.
            if (record.position != before || (count > 0 && count <= kVarIntMaxLength))
                abort();
            record.position = before + 1;
            continue;
        }
        if (count <= 0 || count > kVarIntMaxLength || record.position != before + uint64_t(count))
            abort();
        if (result == kVResultOverflow) {
            if (selector % 4 != 1 && selector % 4 != 2)
                abort();
            continue;
        }
        if (result != 0)
            abort();
        checkRoundTrip(value);
    }
    return 0;
}

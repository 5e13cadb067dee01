/*
 * Drives the bit reader with a script taken from the input and checks each step against a naive
 * model. The model is the position counter, advanced only when a read or skip succeeds; the
 * reader's remaining count and byte position must agree with it throughout. Values read are also
 * passed to a bit writer, whose output is compared with the source at the end.
 */
#include "foundation/runtime/bitstream/VBitStreamReader.h"
#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// The plain form: one bit at a time.
uint64_t bitsAt(const uint8_t* data, int64_t position, int32_t n)
{
    uint64_t value = 0;
    for (int32_t i = 0; i < n; ++i) {
        int64_t bit = position + i;
        // Bits run from the top of each byte: position 6 with n = 3 takes the two lowest bits of
        // byte 0, then the highest bit of byte 1.
        value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return value;
}

}

// The first bytes script the reads (widths and skips), the rest is the
// range read. Every value must equal the plain bit-by-bit reading, failures
// must leave the position alone, and writing the values read back gives the
// bytes read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Between 0 and 31 script bytes: a first byte of 35 gives 3, and the input then needs at least
    // 4 bytes.
    size_t scriptLength = data[0] % 32;
    if (size < 1 + scriptLength)
        return 0;
    const uint8_t* script = data + 1;
    const uint8_t* bytes = script + scriptLength;
    int32_t length = int32_t(size - 1 - scriptLength);
    VBitStreamReader reader;
    reader.init(bytes, length);
    VBitStreamWriter writer;
    int64_t position = 0;
    bool onlyBits = true;
    for (int round = 0; round < 64 && scriptLength; ++round) {
        uint8_t step = script[round % scriptLength];
        // Widths run from -2 (step 0) to 67 (step 69), crossing both ends of the valid 1 to 64.
        int32_t n = int32_t(step % 70) - 2;
        int64_t before = reader.bitsRemaining();
        check(before == int64_t(length) * 8 - position);
        if (step >= 250) {
            VResult skipped = reader.skipBits(n);
            if (skipped == 0 && n > 0) {
                position += n;
                // Skipped bits never reach the writer, so its output can no longer be matched with
                // the source.
                onlyBits = false;
            }
            check(skipped == (n < 0 ? -1 : n > before ? -10 : 0));
            continue;
        }
        // Starts nonzero so that the check for 0 below proves a refused width clears the value.
        uint64_t value = 1;
        VResult result = reader.readBits64(n, &value);
        if (n <= 0 || n > 64) {
            check(result == -1 && value == 0);
        } else if (n > before) {
            check(result == -10);
            check(reader.bitsRemaining() == before);
        } else {
            check(result == 0);
            check(value == bitsAt(bytes, position, n));
            check(writer.writeBits64(n, value) == 0);
            position += n;
        }
        uint8_t peeked = 0;
        uint8_t read8 = 0;
        if (reader.peekBits8(8, &peeked) == 0) {
            check(peeked == uint8_t(bitsAt(bytes, position, 8)));
            check(reader.bitsRemaining() == int64_t(length) * 8 - position);
            (void)read8;
        }
    }
    check(reader.byteIndex() == int32_t(position / 8));
    check(reader.bitsLeftInByte() == 8 - int32_t(position % 8));
    if (onlyBits) {
        // Only whole bytes count: after 13 bits the writer must report 1 byte, and the last 5 bits
        // are not compared.
        check(writer.length() == position / 8);
        check(writer.length() == 0 || memcmp(writer.bytes(), bytes, size_t(writer.length())) == 0);
    }
    return 0;
}

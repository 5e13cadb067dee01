/*
 * Turns a version triple into its fixed-width text record and back. encode pads each number to
 * three digits, which keeps the record at a constant size. decode collects the numbers in a local
 * array and assigns the members last, so a failed call leaves the object unchanged.
 */
#include "Engine/KTP/Protocol/KTPVersionHeader.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VWriteByteBuffer.h"

#include <cstdio>
#include <cstring>

VResult KTPVersionHeader::encode(VWriteByteBuffer& writer) const
{
    char text[32];
    int length = snprintf(text, sizeof text, "KTP%03d.%03d.%03d", int(major), int(minor), int(patch));
    // snprintf answers the length it wanted, so a number such as 1000 is refused here even if the
    // text was cut short.
    if (length != int(kEncodedLength) - 1)
        return kVResultInvalidArguments;
    // The terminating NUL is part of the record.
    V_RETURN_IF_FAILED(writer.writeBytes(text, kEncodedLength));
    if (extra && extra->length())
        V_RETURN_IF_FAILED(writer.writeBytes(extra->bytes(), extra->length()));
    return kVResultOK;
}

namespace {

// One to three decimal digits at position; moves position past them.
bool readNumber(const uint8_t* bytes, uint64_t length, uint64_t* position, int32_t* value)
{
    int32_t number = 0;
    int digits = 0;
    while (digits < 3 && *position < length && bytes[*position] >= '0' && bytes[*position] <= '9') {
        number = number * 10 + (bytes[*position] - '0');
        ++*position;
        ++digits;
    }
    if (!digits)
        return false;
    *value = number;
    return true;
}

}

VResult KTPVersionHeader::decode(const uint8_t* bytes, uint64_t length)
{
    if (length < kEncodedLength)
        return kVResultInsufficientData;
    if (length > kEncodedLength || memcmp(bytes, "KTP", 3) != 0)
        return kVResultFail;
    uint64_t position = 3;
    int32_t numbers[3];
    for (int i = 0; i < 3; ++i) {
        // A fourth digit in either of the first two numbers stops here, because readNumber takes
        // three at most.
        if (i && (position >= length || bytes[position++] != '.'))
            return kVResultFail;
        if (!readNumber(bytes, length, &position, &numbers[i]))
            return kVResultFail;
    }
    major = numbers[0];
    minor = numbers[1];
    patch = numbers[2];
    // Drops an extra from earlier use, which the next encode would otherwise append.
    extra = nullptr;
    return kVResultOK;
}

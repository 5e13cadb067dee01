/*
 * Converts between bytes and Base64 text with the standard alphabet. Both encoders compute the
 * exact output size first and share one template, which writes either string characters or raw
 * bytes. Decoding looks characters up in a table built at compile time from the same alphabet, and
 * gives null at the first group holding an invalid one.
 */
#include "foundation/runtime/crypto/VBase64.h"

#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable()
{
    std::array<int8_t, 256> table {};
    // Unlisted characters must be -1, since 0 is the valid value of 'A'.
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[uint8_t(kAlphabet[i])] = int8_t(i);
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

// Rounds up to whole groups of three bytes, four characters each: 3 bytes give 4 characters, 4
// give 8.
inline uint64_t encodedLength(uint64_t length) { return (length + 2) / 3 * 4; }

// Writes encodedLength(length) characters of type Unit.
template <class Unit> void encode(const uint8_t* input, uint64_t length, Unit* output)
{
    uint64_t full = length / 3 * 3;
    for (uint64_t i = 0; i < full; i += 3, output += 4) {
        uint32_t group = (uint32_t(input[i]) << 16) | (uint32_t(input[i + 1]) << 8) | input[i + 2];
        output[0] = Unit(kAlphabet[group >> 18]);
        output[1] = Unit(kAlphabet[(group >> 12) & 63]);
        output[2] = Unit(kAlphabet[(group >> 6) & 63]);
        output[3] = Unit(kAlphabet[group & 63]);
    }
    // One or two bytes left over still fill four characters, with '=' as padding: 4D becomes
    // "TQ==" and 4D 61 becomes "TWE=".
    uint64_t rest = length - full;
    if (rest == 1) {
        uint8_t b0 = input[full];
        output[0] = Unit(kAlphabet[b0 >> 2]);
        output[1] = Unit(kAlphabet[(b0 & 3) << 4]);
        output[2] = Unit('=');
        output[3] = Unit('=');
    } else if (rest == 2) {
        uint8_t b0 = input[full];
        uint8_t b1 = input[full + 1];
        output[0] = Unit(kAlphabet[b0 >> 2]);
        output[1] = Unit(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        output[2] = Unit(kAlphabet[(b1 & 15) << 2]);
        output[3] = Unit('=');
    }
}

}

int32_t base64CharValue(VUnichar character)
{
    // The bound keeps the index inside the 256-entry table; '=' also gives -1.
    return character < 256 ? kDecodeTable[character] : -1;
}

VSmartPtr<VMutableString> base64EncodeToString(const VData* data)
{
    VSmartPtr<VMutableString> result = VMutableString::string();
    uint64_t length = data ? data->length() : 0;
    if (!length)
        return result;
    uint64_t count = encodedLength(length);
    VUnichar* units = static_cast<VUnichar*>(allocateMemory(size_t(count * sizeof(VUnichar))));
    encode(static_cast<const uint8_t*>(data->bytes()), length, units);
    result->appendCharacters(units, count);
    freeMemory(units);
    return result;
}

void base64EncodeAppend(const VData* data, VMutableData* buffer)
{
    uint64_t length = data ? data->length() : 0;
    if (!length || !buffer)
        return;
    // Taken before the buffer grows, because the new characters go right after the existing bytes.
    uint64_t start = buffer->length();
    buffer->setLength(start + encodedLength(length));
    encode(static_cast<const uint8_t*>(data->bytes()), length, static_cast<uint8_t*>(buffer->mutableBytes()) + start);
}

VSmartPtr<VMutableData> base64DecodeString(const VString* string)
{
    uint64_t n = string ? string->length() : 0;
    // Trailing '=' are dropped whatever their number, so padding is optional; one further in fails
    // the table look-up.
    while (n && string->characterAtIndex(n - 1) == '=')
        --n;

    // Every character is taken by the low 8 bits of its code unit.
    auto value = [string](uint64_t index) { return kDecodeTable[uint8_t(string->characterAtIndex(index))]; };

    uint64_t groups = n / 4;
    uint64_t rest = n % 4;
    // Two leftover characters carry one whole byte and three carry two. A single one has just six
    // bits and adds no output, though it must still be valid.
    uint64_t outputLength = groups * 3 + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
    VSmartPtr<VMutableData> result = VMutableData::dataWithLength(outputLength);
    uint8_t* output = static_cast<uint8_t*>(result->mutableBytes());

    uint64_t index = 0;
    for (uint64_t group = 0; group < groups; ++group, index += 4, output += 3) {
        int32_t x0 = value(index), x1 = value(index + 1), x2 = value(index + 2), x3 = value(index + 3);
        // Valid values are 0 to 63, so the OR is negative exactly when at least one of the four is
        // -1.
        if ((x0 | x1 | x2 | x3) < 0)
            return nullptr;
        uint32_t bits = (uint32_t(x0) << 18) | (uint32_t(x1) << 12) | (uint32_t(x2) << 6) | uint32_t(x3);
        output[0] = uint8_t(bits >> 16);
        output[1] = uint8_t(bits >> 8);
        output[2] = uint8_t(bits);
    }

    int32_t x[3] = { 0, 0, 0 };
    for (uint64_t i = 0; i < rest; ++i) {
        x[i] = value(index + i);
        if (x[i] < 0)
            return nullptr;
    }
    // For "TWE" the values are 19, 22 and 4: 19 << 2 | 22 >> 4 is 4D, and the low byte of 22 << 4
    // | 4 >> 2 is 61. Bits beyond the last whole byte are discarded.
    if (rest >= 2)
        output[0] = uint8_t((x[0] << 2) | (x[1] >> 4));
    if (rest == 3)
        output[1] = uint8_t((x[1] << 4) | (x[2] >> 2));
    return result;
}

#include "foundation/base/VCharacters.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Hex digits decoded and encoded again must give the same digits, in the case
// that was asked for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 3 < size; i += 4) {
        VUnichar high = VUnichar(data[i] | (data[i + 1] << 8));
        VUnichar low = VUnichar(data[i + 2] | (data[i + 3] << 8));
        if (!isHexDigit(high) || !isHexDigit(low))
            continue;
        uint8_t byte = hexCharactersToByte(high, low);
        VUnichar out[2];
        byteToHexCharacters(byte, out, true);
        if (out[0] != toUpperASCII(high) || out[1] != toUpperASCII(low))
            abort();
        if (digitValue(high) != hexDigitValue(high))
            abort();
    }
    return 0;
}

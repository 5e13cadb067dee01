// Output of a shell command cut into reads at random places, passed on as the
// shell task passes it on: the pieces join to the output, and no well-formed
// UTF-8 character is ever split between two pieces.

#include "agent/tasks/KTATaskUnix.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The length of the well-formed character at the position, or 0.
size_t characterLength(const uint8_t* bytes, size_t size, size_t at)
{
    uint8_t lead = bytes[at];
    size_t length = lead >= 0xC0 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF7 ? 4 : 0;
    if (length == 0 || at + length > size)
        return 0;
    for (size_t index = 1; index < length; ++index) {
        if (bytes[at + index] < 0x80 || bytes[at + index] > 0xBF)
            return 0;
    }
    return length;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte sets the read sizes: a run of lengths taken from the
    // bytes after it, cycling.
    if (size < 2 || size > 65536)
        return 0;
    uint8_t seed = data[0];
    const uint8_t* output = data + 1;
    size_t length = size - 1;
    std::vector<uint8_t> pending;
    std::vector<uint8_t> joined;
    std::vector<size_t> boundaries;
    size_t at = 0;
    size_t turn = 0;
    while (at < length) {
        size_t read = 1 + (output[(turn * 31 + seed) % length] ^ seed) % 17;
        ++turn;
        if (read > length - at)
            read = length - at;
        pending.insert(pending.end(), output + at, output + at + read);
        at += read;
        size_t complete = KTATaskUnix::completeUTF8Length(pending.data(), pending.size());
        if (complete > pending.size())
            abort();
        joined.insert(joined.end(), pending.begin(), pending.begin() + ptrdiff_t(complete));
        pending.erase(pending.begin(), pending.begin() + ptrdiff_t(complete));
        boundaries.push_back(joined.size());
    }
    joined.insert(joined.end(), pending.begin(), pending.end());
    if (joined.size() != length || !std::equal(joined.begin(), joined.end(), output))
        abort();
    std::vector<bool> inside(length + 1, false);
    for (size_t position = 0; position < length;) {
        size_t character = characterLength(output, length, position);
        if (character == 0) {
            ++position;
            continue;
        }
        for (size_t index = 1; index < character; ++index)
            inside[position + index] = true;
        position += character;
    }
    for (size_t boundary : boundaries) {
        if (inside[boundary])
            abort();
    }
    return 0;
}

#include "platform/mac/Updater/VUpdater.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes arbitrary signature texts; the output never exceeds three bytes
// for every four characters of the input, plus a final two.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> decoded = VUpdater::decodeBase64(text);
    return decoded.size() > size / 4 * 3 + 2 ? 1 : 0;
}

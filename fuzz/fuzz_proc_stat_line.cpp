#include "host/Mach/VHostProcessTable.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Parses arbitrary /proc stat lines for a process's id, name and start.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view line(reinterpret_cast<const char*>(data), size);
    VHostProcessTable::Process process;
    if (!VHostProcessTable::parseStatLine(line, 1699999000, 100, &process))
        return 0;
    return process.name.size() > size || process.startMicroseconds >= 1000000 ? 1 : 0;
}

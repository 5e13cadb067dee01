/*
 * Turns the 32 hexadecimal digits of /etc/machine-id into an upper-case UUID grouped 8-4-4-4-12,
 * or returns "" if the first line holds anything else.
 */
#include "host/IOKit/VHostPlatformUUID.h"

#include "host/base/VHostSettings.h"

#include <cctype>
#include <fstream>

std::string VHostPlatformUUID::platformUUID()
{
    std::ifstream file(VHostSettings::machinePath("/etc/machine-id"));
    std::string line;
    if (!file || !std::getline(file, line))
        return "";
    std::string digits;
    for (char c : line) {
        // White space is skipped wherever it stands and doesn't count towards the 32.
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return "";
        digits += char(std::toupper(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 32)
        return "";
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4)
        + "-" + digits.substr(20);
}

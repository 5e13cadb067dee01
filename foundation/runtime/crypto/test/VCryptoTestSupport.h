#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Hexadecimal text and bytes for the test tables, and a way to ask the
// independent implementations installed on the machine (python3's hashlib,
// the openssl tool) for their answer.
namespace cryptotest {

inline std::string hex(const void* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[p[i] >> 4];
        text += digits[p[i] & 15];
    }
    return text;
}

inline std::vector<uint8_t> bytes(const std::string& hexText)
{
    std::vector<uint8_t> result;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        result.push_back(uint8_t(std::stoi(hexText.substr(i, 2), nullptr, 16)));
    return result;
}

// Runs a shell command and answers its standard output; an empty answer
// when it cannot be run.
inline std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

}

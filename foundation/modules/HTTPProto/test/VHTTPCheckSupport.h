#pragma once

#include "host/base/VHostSettings.h"

#include <cstdio>
#include <fstream>
#include <string>

// The output of a command of the test's own making (no outside text in it).
inline std::string runCheckCommand(const std::string& command)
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

// Runs a script with Debian's python3; its arguments are file names of the
// test's private folder.
inline std::string runPythonCheck(const std::string& name, const std::string& script,
    const std::string& arguments = std::string())
{
    std::string path = VHostSettings::root() + "/" + name + ".py";
    std::ofstream(path) << script;
    return runCheckCommand("/usr/bin/python3 " + path + (arguments.empty() ? "" : " " + arguments));
}

inline std::string hexOf(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

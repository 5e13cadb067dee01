/*
 * Answers questions about the machine from sysfs and /proc/cpuinfo, with each path passed through
 * VHostSettings::machinePath first. The text getters are thin wrappers over two line readers, and
 * nothing is cached, so a call always rereads the files. What can't be read comes back as an empty
 * string or 0, while the power query returns false only if its folder can't be opened.
 */
#include "host/IOKit/VHostPlatformExpert.h"

#include "host/base/VHostSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace {

// A missing, unreadable or empty file gives "", so callers can't tell these cases apart. Only
// trailing padding is trimmed.
std::string firstLine(const std::string& linuxPath)
{
    std::ifstream file(VHostSettings::machinePath(linuxPath));
    std::string line;
    if (!file || !std::getline(file, line))
        return "";
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The value of the first "name : value" line of /proc/cpuinfo with that name.
std::string cpuInfoValue(const std::string& name)
{
    std::ifstream file(VHostSettings::machinePath("/proc/cpuinfo"));
    std::string line;
    while (file && std::getline(file, line)) {
        // Splitting at the first colon keeps any later colons in the value.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        // The names are padded before the colon: "cpu MHz\t\t: 2400.000" has to compare equal to
        // "cpu MHz".
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        if (key != name)
            continue;
        std::string value = line.substr(colon + 1);
        size_t start = value.find_first_not_of(" \t");
        return start == std::string::npos ? "" : value.substr(start);
    }
    return "";
}

// On failure *value is left as it was, so callers preset the default they want to fall back on.
bool readNumber(const std::string& path, int64_t* value)
{
    std::string text = firstLine(path);
    if (text.empty())
        return false;
    char* end = nullptr;
    long long number = std::strtoll(text.c_str(), &end, 10);
    // No digits were consumed. Text after a number is accepted, so "85 x" gives 85.
    if (end == text.c_str())
        return false;
    *value = number;
    return true;
}

}

std::string VHostPlatformExpert::serialNumber() { return firstLine("/sys/class/dmi/id/product_serial"); }

std::string VHostPlatformExpert::model() { return firstLine("/sys/class/dmi/id/product_name"); }

std::string VHostPlatformExpert::cpuBrandString() { return cpuInfoValue("model name"); }

int64_t VHostPlatformExpert::cpuFrequencyMHz()
{
    std::string text = cpuInfoValue("cpu MHz");
    if (text.empty())
        return 0;
    // This is the first processor listed, rounded to the nearest: "2399.998" gives 2400.
    return int64_t(std::llround(std::strtod(text.c_str(), nullptr)));
}

bool VHostPlatformExpert::powerSources(std::vector<VHostPowerSource>* sources, bool* externalPower)
{
    const std::string folder = "/sys/class/power_supply";
    DIR* directory = opendir(VHostSettings::machinePath(folder).c_str());
    if (!directory)
        return false;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(directory);
    // readdir promises no order; sorting keeps the list the same from call to call.
    std::sort(names.begin(), names.end());

    bool mains = false;
    std::vector<VHostPowerSource> batteries;
    for (const std::string& name : names) {
        std::string base = folder + "/" + name + "/";
        std::string type = firstLine(base + "type");
        int64_t online = 0;
        if (type == "Mains" || type == "USB") {
            if (readNumber(base + "online", &online) && online)
                mains = true;
            continue;
        }
        if (type != "Battery")
            continue;
        // A battery without a "present" file counts as present.
        int64_t present = 1;
        if (readNumber(base + "present", &present) && !present)
            continue;
        VHostPowerSource source;
        source.name = name;
        std::string status = firstLine(base + "status");
        source.isCharging = status == "Charging";
        int64_t capacity = 0;
        if (readNumber(base + "capacity", &capacity)) {
            source.currentCapacity = int32_t(capacity);
            // The capacity file holds a percentage, hence the fixed maximum.
            source.maxCapacity = 100;
        }
        int64_t energy = 0;
        int64_t power = 0;
        // Stored energy over the drain gives hours, times 60 minutes: 30000000 / 10000000 gives
        // 180. The power > 0 test also prevents a division by zero.
        if (status == "Discharging" && (readNumber(base + "energy_now", &energy) || readNumber(base + "charge_now", &energy))
            && (readNumber(base + "power_now", &power) || readNumber(base + "current_now", &power)) && power > 0)
            source.timeToEmpty = int32_t(energy * 60 / power);
        // These states imply external power even if no adapter reports itself online.
        if (status == "Charging" || status == "Full" || status == "Not charging")
            mains = true;
        batteries.push_back(source);
    }
    // This needs a second pass, since an adapter may sort after the batteries.
    for (VHostPowerSource& source : batteries)
        source.powerSourceState = mains ? "AC Power" : "Battery Power";
    *sources = batteries;
    // A machine without batteries must be running on external power.
    if (externalPower)
        *externalPower = mains || batteries.empty();
    return true;
}

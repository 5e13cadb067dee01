/*
 * Describes the machine's batteries as dictionaries built from /sys/class/power_supply, unless a
 * test has installed its own list. An installed list wins over the machine and is copied out under
 * the mutex; otherwise the folder is read afresh on each call.
 */
#include "host/IOKit/VHostPowerSources.h"

#include "host/base/VHostSettings.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace {

std::mutex gMutex;
// Unset means read the machine. An installed but empty list is different: it reports success with
// no sources.
std::optional<std::vector<VHostIOValue>> gInstalled;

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

}

// Fails only if the folder can't be opened, and the list is then empty. A machine without
// batteries succeeds with an empty list.
bool VHostPowerSources::descriptions(std::vector<VHostIOValue>* descriptions)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gInstalled) {
            *descriptions = *gInstalled;
            return true;
        }
    }
    descriptions->clear();
    const std::string folder = "/sys/class/power_supply";
    DIR* directory = ::opendir(VHostSettings::machinePath(folder).c_str());
    if (!directory)
        return false;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(directory);
    // Gives the batteries a fixed order, as readdir has none.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string base = folder + "/" + name + "/";
        // Only an explicit "0" rules a battery out; a missing "present" file reads as "" and
        // passes.
        if (firstLine(base + "type") != "Battery" || firstLine(base + "present") == "0")
            continue;
        VHostIOValue description = VHostIOValue::dictionary();
        description.set("Name", VHostIOValue::string(name));
        description.set("Type", VHostIOValue::string("InternalBattery"));
        std::string serial = firstLine(base + "serial_number");
        // Keys without a value are left out, not set to "".
        if (!serial.empty())
            description.set("Hardware Serial Number", VHostIOValue::string(serial));
        std::string health = firstLine(base + "health");
        if (!health.empty())
            description.set("BatteryHealth", VHostIOValue::string(health));
        descriptions->push_back(description);
    }
    return true;
}

// Copies the list, so the caller's may go away afterwards; null returns to the machine's own
// batteries.
void VHostPowerSources::setDescriptionsForTesting(const std::vector<VHostIOValue>* descriptions)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (descriptions)
        gInstalled = *descriptions;
    else
        gInstalled.reset();
}

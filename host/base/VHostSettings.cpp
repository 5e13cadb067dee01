/*
 * Holds one process-wide set of host settings, filled from the environment on first use, and joins
 * paths onto the two roots it contains. Getters return copies taken under one mutex, and the test
 * setters write under the same mutex, so a reader cannot see a half-written string. Path mapping
 * and version parsing work on such copies after the lock is released.
 */
#include "host/base/VHostSettings.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Settings {
    std::string root;
    std::string macOSVersion;
    std::string bundleIdentifier;
    std::string display;
    std::string machineRoot;
    std::string sessionID;
    std::string appearance;
};

// A variable that is set but empty counts as unset and gives the fallback.
std::string fromEnvironment(const char* name, const char* fallback)
{
    const char* value = getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// Strips trailing slashes so that a path starting with "/" can be appended directly:
// "/srv/kt-root/" becomes "/srv/kt-root", and "//" becomes "/".
std::string normalisedRoot(std::string root)
{
    if (root.empty())
        return "/";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::mutex& settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The caller must hold settingsMutex() while it uses the reference. The object is made on the
// first call and is not deleted, so the reference stays valid until the process ends.
Settings& settings()
{
    static Settings* values = [] {
        auto* s = new Settings;
        s->root = normalisedRoot(fromEnvironment("KT_HOST_ROOT", "/"));
        s->macOSVersion = fromEnvironment("KT_HOST_MACOS_VERSION", "10.15.7");
        s->bundleIdentifier = fromEnvironment("KT_HOST_BUNDLE_ID", "com.velmor.ktagentmac");
        s->display = fromEnvironment("DISPLAY", "");
        s->machineRoot = normalisedRoot(fromEnvironment("KT_HOST_MACHINE_ROOT", "/"));
        s->sessionID = fromEnvironment("KT_HOST_SESSION_ID", "");
        s->appearance = fromEnvironment("KT_HOST_APPEARANCE", "light");
        return s;
    }();
    return *values;
}

std::string read(std::string Settings::*field)
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    return settings().*field;
}

// An empty value reads the variable again, so a change made with setenv since first use takes
// effect here. The mutex is not recursive, so nothing called under it may lock it again.
void replace(std::string Settings::*field, const std::string& value, const char* variable, const char* fallback)
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    settings().*field = value.empty() ? fromEnvironment(variable, fallback) : value;
}

}

std::string VHostSettings::root()
{
    return read(&Settings::root);
}

std::string VHostSettings::macOSVersion()
{
    return read(&Settings::macOSVersion);
}

std::string VHostSettings::bundleIdentifier()
{
    return read(&Settings::bundleIdentifier);
}

std::string VHostSettings::display()
{
    return read(&Settings::display);
}

void VHostSettings::macOSVersionNumbers(int& major, int& minor, int& patch)
{
    // Zeroed first because sscanf leaves unmatched numbers alone: "11.2" gives 11, 2, 0.
    major = minor = patch = 0;
    std::string version = macOSVersion();
    sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch);
}

std::string VHostSettings::hostPath(const std::string& macPath)
{
    if (macPath.empty() || macPath[0] != '/')
        return macPath;
    std::string hostRoot = root();
    // Without this case "/" and "/tmp" would join to "//tmp".
    if (hostRoot == "/")
        return macPath;
    return hostRoot + macPath;
}

void VHostSettings::setRootForTesting(const std::string& root)
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    // Not done through replace(), which would store the root with its trailing slashes.
    settings().root = normalisedRoot(root.empty() ? fromEnvironment("KT_HOST_ROOT", "/") : root);
}

void VHostSettings::setMacOSVersionForTesting(const std::string& version)
{
    replace(&Settings::macOSVersion, version, "KT_HOST_MACOS_VERSION", "10.15.7");
}

void VHostSettings::setBundleIdentifierForTesting(const std::string& bundleIdentifier)
{
    replace(&Settings::bundleIdentifier, bundleIdentifier, "KT_HOST_BUNDLE_ID", "com.velmor.ktagentmac");
}

void VHostSettings::setDisplayForTesting(const std::string& display)
{
    replace(&Settings::display, display, "DISPLAY", "");
}

std::string VHostSettings::machineRoot()
{
    return read(&Settings::machineRoot);
}

std::string VHostSettings::machinePath(const std::string& linuxPath)
{
    std::string machine = machineRoot();
    if (linuxPath.empty() || linuxPath[0] != '/' || machine == "/")
        return linuxPath;
    return machine + linuxPath;
}

void VHostSettings::setMachineRootForTesting(const std::string& root)
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    settings().machineRoot = normalisedRoot(root.empty() ? fromEnvironment("KT_HOST_MACHINE_ROOT", "/") : root);
}

std::string VHostSettings::sessionID()
{
    return read(&Settings::sessionID);
}

void VHostSettings::setSessionIDForTesting(const std::string& sessionID)
{
    replace(&Settings::sessionID, sessionID, "KT_HOST_SESSION_ID", "");
}

std::string VHostSettings::appearance()
{
    return read(&Settings::appearance);
}

void VHostSettings::setAppearanceForTesting(const std::string& appearance)
{
    replace(&Settings::appearance, appearance, "KT_HOST_APPEARANCE", "light");
}

bool VHostSettings::drawsWindows()
{
    // KT_HOST_HEADLESS is read from the environment on each call, while the display comes from the
    // stored settings. A value such as "0" does not count as headless.
    if (fromEnvironment("KT_HOST_HEADLESS", "") == "1")
        return false;
    return !display().empty() || !fromEnvironment("WAYLAND_DISPLAY", "").empty();
}

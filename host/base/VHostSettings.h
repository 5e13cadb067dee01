#pragma once

#include <string>

// The machine-wide settings of the host layer. They are read from the
// environment once, on first use; nothing else in the product reads the
// environment for them.
//
// KT_HOST_ROOT       the folder that stands for "/" for every absolute macOS path (default "/").
// KT_HOST_MACOS_VERSION  the macOS version the system reports (default "10.15.7").
// KT_HOST_BUNDLE_ID  the main bundle identifier (default "com.velmor.ktagentmac").
// DISPLAY            when set, the display, input and cursor modules use X11 on it.
// KT_HOST_APPEARANCE the user's appearance choice, "light" or "dark" (default "light").
// WAYLAND_DISPLAY    when set (or DISPLAY is), the application kit draws its windows with GTK.
// KT_HOST_HEADLESS   "1" keeps the application kit's headless widget tree even with a display.
// KT_HOST_MACHINE_ROOT  where the Linux machine's own facts (/proc, /sys, /etc/machine-id) are read (default "/").
class VHostSettings {
public:
    static std::string root();
    static std::string macOSVersion();
    static std::string bundleIdentifier();
    static std::string display();

    // The macOS version as major, minor and patch numbers ("10.15.7" -> 10, 15, 7).
    static void macOSVersionNumbers(int& major, int& minor, int& patch);

    // Maps an absolute macOS path onto the host root; relative paths and the
    // empty path are returned unchanged.
    static std::string hostPath(const std::string& macPath);

    // Tests replace the settings with their own values; an empty string
    // restores the environment's (or the default) for that setting.
    static void setRootForTesting(const std::string& root);
    static void setMacOSVersionForTesting(const std::string& version);
    static void setBundleIdentifierForTesting(const std::string& bundleIdentifier);
    static void setDisplayForTesting(const std::string& display);

    // The folder the machine's own facts are read under, and a Linux path
    // mapped onto it.
    static std::string machineRoot();
    static std::string machinePath(const std::string& linuxPath);
    static void setMachineRootForTesting(const std::string& root);

    // KT_HOST_SESSION_ID: the window-server session number the launcher
    // started this process for; empty when it named none.
    static std::string sessionID();
    static void setSessionIDForTesting(const std::string& sessionID);

    // KT_HOST_APPEARANCE: "light" or "dark", the appearance the user chose.
    static std::string appearance();
    static void setAppearanceForTesting(const std::string& appearance);

    // Whether the application kit may draw its windows: a display is named
    // (DISPLAY or WAYLAND_DISPLAY) and KT_HOST_HEADLESS is not "1".
    static bool drawsWindows();
};

inline std::string hostPath(const std::string& macPath)
{
    return VHostSettings::hostPath(macPath);
}

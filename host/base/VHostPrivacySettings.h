#pragma once

#include <cstdint>
#include <string>

// The privacy permissions that the system grants each application: screen
// recording, accessibility (input control) and the microphone. Linux
// restricts none of them, so the host keeps their states in its settings
// file /Library/Preferences/com.kantoro.privacy.conf under the host root:
// "Key = Value" lines ("#" begins a comment) with the keys "ScreenCapture",
// "Accessibility" and "Microphone" and the values "authorized",
// "notDetermined", "restricted" or "denied". A key that is absent (or no
// file) counts as authorized; a value the host does not know counts as
// denied. Read afresh on every call; any thread.
//
// Linux shows no prompt either; the host counts the prompts the system
// would have shown, for tests to read.
class VHostPrivacySettings {
public:
    enum Service : int { kScreenCapture = 0, kAccessibility = 1, kMicrophone = 2 };
    // The platform's authorisation statuses.
    enum : int32_t {
        kStatusNotDetermined = 0,
        kStatusRestricted = 1,
        kStatusDenied = 2,
        kStatusAuthorized = 3,
    };

    static std::string settingsFilePath();
    static int32_t status(Service service);
    static bool isAuthorized(Service service) { return status(service) == kStatusAuthorized; }

    // The system's prompt for the service, which the host only counts.
    static void notePrompt(Service service);
    static uint64_t promptCount(Service service);
    static void resetPromptCountsForTesting();
};

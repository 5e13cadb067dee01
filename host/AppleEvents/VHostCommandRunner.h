#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A four-character code from its text, the first character most significant.
constexpr uint32_t VHostFourCC(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8
        | uint32_t(uint8_t(text[3]));
}

// Apple event descriptors, as far as the system actions build them.
struct VHostAEDesc {
    uint32_t type = VHostFourCC("null");
    std::vector<uint8_t> data;
};

struct VHostAppleEvent {
    uint32_t eventClass = 0;
    uint32_t eventID = 0;
    VHostAEDesc target;
    int16_t returnID = 0;
    int32_t transactionID = 0;
};

// Results of the Apple event and script calls, the platform's OSErr values.
enum : int32_t {
    kVHostNoErr = 0,
    kVHostParamErr = -50,
    kVHostErrAEEventNotHandled = -1708,
    kVHostErrAEEventNotPermitted = -1743,
    kVHostErrOSAScriptError = -1753,
};

inline constexpr uint32_t kVHostTypeProcessSerialNumber = VHostFourCC("psn ");
inline constexpr uint32_t kVHostCoreEventClass = VHostFourCC("aevt");
inline constexpr uint32_t kVHostAERestart = VHostFourCC("rest");
inline constexpr uint32_t kVHostAEShutDown = VHostFourCC("shut");

int32_t VHostAECreateDesc(uint32_t type, const void* bytes, size_t length, VHostAEDesc* desc);
int32_t VHostAECreateAppleEvent(uint32_t eventClass, uint32_t eventID, const VHostAEDesc& target, int16_t returnID,
    int32_t transactionID, VHostAppleEvent* event);
// Sends through the command runner; the reply descriptor's type is set.
int32_t VHostAESend(const VHostAppleEvent& event, VHostAEDesc* reply, int32_t sendMode, int16_t priority,
    int32_t timeout);

// What performs the actions: the system's, or a test's recorder.
class VHostCommandRunner {
public:
    virtual ~VHostCommandRunner() = default;
    // The status of the shell command as system() gives it (0 when it ran and
    // succeeded).
    virtual int32_t runShellCommand(const std::string& command) = 0;
    // Sends an event to the process its target names; an OSErr.
    virtual int32_t sendAppleEvent(const VHostAppleEvent& event, VHostAEDesc* reply) = 0;
    // Compiles and runs a script: 0, or the script error's number with its
    // description set.
    virtual int32_t runAppleScript(const std::string& source, std::string* errorDescription) = 0;
    // Launches the application of that name; false when it cannot.
    virtual bool launchApplication(const std::string& name) = 0;
    // Opens the URL in the application that handles its scheme (the default
    // browser for web pages); false when it cannot.
    virtual bool openURL(const std::string& url) = 0;

    // The runner in use: the test's, else the system's.
    static std::shared_ptr<VHostCommandRunner> current();
    // Null restores the system's.
    static void setForTesting(std::shared_ptr<VHostCommandRunner> runner);
    static std::shared_ptr<VHostCommandRunner> createSystemRunner();
};

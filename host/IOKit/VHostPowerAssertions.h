#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Power assertions and declared user activity (IOPMAssertionCreateWithName,
// IOPMAssertionDeclareUserActivity, IOPMAssertionRelease). Under DISPLAY,
// while any assertion is held the X screen saver is suspended, and declared
// user activity resets it; otherwise assertions are only kept. Tests install
// the fake (fake/VHostPowerAssertionsFake.h). Any thread.

using VHostIOPMAssertionID = uint32_t;

enum : uint32_t {
    kVHostIOPMAssertionLevelOff = 0,
    kVHostIOPMAssertionLevelOn = 255,
};

enum : uint32_t {
    kVHostIOPMUserActiveLocal = 0,
    kVHostIOPMUserActiveRemote = 1,
};

// IOKit's return codes.
enum : int32_t {
    kVHostIOReturnSuccess = 0,
    kVHostIOReturnError = int32_t(0xE00002BC),
    kVHostIOReturnBadArgument = int32_t(0xE00002C2),
    kVHostIOReturnNotFound = int32_t(0xE00002F0),
};

inline constexpr char kVHostIOPMAssertionTypeNoDisplaySleep[] = "NoDisplaySleepAssertion";

int32_t VHostIOPMAssertionCreateWithName(const std::string& type, uint32_t level, const std::string& name,
    VHostIOPMAssertionID* assertion);
int32_t VHostIOPMAssertionDeclareUserActivity(const std::string& name, uint32_t userType,
    VHostIOPMAssertionID* assertion);
int32_t VHostIOPMAssertionRelease(VHostIOPMAssertionID assertion);

// What answers the calls above.
class VHostPowerAssertionsBackend {
public:
    virtual ~VHostPowerAssertionsBackend() = default;
    virtual int32_t create(const std::string& type, uint32_t level, const std::string& name,
        VHostIOPMAssertionID* assertion)
        = 0;
    virtual int32_t declareUserActivity(const std::string& name, uint32_t userType, VHostIOPMAssertionID* assertion) = 0;
    virtual int32_t release(VHostIOPMAssertionID assertion) = 0;

    static std::shared_ptr<VHostPowerAssertionsBackend> current();
    // Null restores the default.
    static void setForTesting(std::shared_ptr<VHostPowerAssertionsBackend> backend);
    static std::shared_ptr<VHostPowerAssertionsBackend> createDefault();
};

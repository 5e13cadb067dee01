/*
 * Checks the arguments of the power-assertion calls and passes them to the backend in use: the
 * installed test backend, else a default made on first use and then kept. The lock covers the
 * choice of backend, not the call made on it.
 */
#include "host/IOKit/VHostPowerAssertions.h"

#include <mutex>

namespace {

std::mutex gLock;
std::shared_ptr<VHostPowerAssertionsBackend> gTestBackend;
std::shared_ptr<VHostPowerAssertionsBackend> gDefaultBackend;

}

std::shared_ptr<VHostPowerAssertionsBackend> VHostPowerAssertionsBackend::current()
{
    // The returned shared pointer keeps the backend alive for the caller even if setForTesting
    // replaces it meanwhile.
    std::lock_guard<std::mutex> guard(gLock);
    if (gTestBackend)
        return gTestBackend;
    // Made under the lock, so two first callers share one default.
    if (!gDefaultBackend)
        gDefaultBackend = createDefault();
    return gDefaultBackend;
}

void VHostPowerAssertionsBackend::setForTesting(std::shared_ptr<VHostPowerAssertionsBackend> backend)
{
    std::lock_guard<std::mutex> guard(gLock);
    gTestBackend = std::move(backend);
}

int32_t VHostIOPMAssertionCreateWithName(const std::string& type, uint32_t level, const std::string& name,
    VHostIOPMAssertionID* assertion)
{
    // Only the levels 0 and 255 pass, nothing between.
    if (!assertion || type.empty() || (level != kVHostIOPMAssertionLevelOff && level != kVHostIOPMAssertionLevelOn))
        return kVHostIOReturnBadArgument;
    return VHostPowerAssertionsBackend::current()->create(type, level, name, assertion);
}

int32_t VHostIOPMAssertionDeclareUserActivity(const std::string& name, uint32_t userType,
    VHostIOPMAssertionID* assertion)
{
    if (!assertion || userType > kVHostIOPMUserActiveRemote)
        return kVHostIOReturnBadArgument;
    return VHostPowerAssertionsBackend::current()->declareUserActivity(name, userType, assertion);
}

int32_t VHostIOPMAssertionRelease(VHostIOPMAssertionID assertion)
{
    return VHostPowerAssertionsBackend::current()->release(assertion);
}

/*
 * Builds descriptors and events as plain structs and passes a finished event to the runner in use,
 * a test's or the system's. One mutex guards the choice of runner. Callers hold a shared pointer
 * during the call, so replacing the runner does not destroy one that is still working.
 */
#include "host/AppleEvents/VHostCommandRunner.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex& runnerMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<VHostCommandRunner>& testRunner()
{
    static std::shared_ptr<VHostCommandRunner> runner;
    return runner;
}

}

int32_t VHostAECreateDesc(uint32_t type, const void* bytes, size_t length, VHostAEDesc* desc)
{
    // Null bytes are accepted with length 0, which gives an empty payload.
    if (!desc || (length && !bytes))
        return kVHostParamErr;
    desc->type = type;
    const auto* start = static_cast<const uint8_t*>(bytes);
    desc->data.assign(start, start + length);
    return kVHostNoErr;
}

int32_t VHostAECreateAppleEvent(uint32_t eventClass, uint32_t eventID, const VHostAEDesc& target, int16_t returnID,
    int32_t transactionID, VHostAppleEvent* event)
{
    if (!event)
        return kVHostParamErr;
    event->eventClass = eventClass;
    event->eventID = eventID;
    event->target = target;
    event->returnID = returnID;
    event->transactionID = transactionID;
    return kVHostNoErr;
}

int32_t VHostAESend(const VHostAppleEvent& event, VHostAEDesc* reply, int32_t, int16_t, int32_t)
{
    // The runner gets a real descriptor even when the caller passes a null reply. The answer is
    // copied out on failure too.
    VHostAEDesc answer;
    int32_t result = VHostCommandRunner::current()->sendAppleEvent(event, &answer);
    if (reply)
        *reply = answer;
    return result;
}

std::shared_ptr<VHostCommandRunner> VHostCommandRunner::current()
{
    std::lock_guard<std::mutex> guard(runnerMutex());
    if (testRunner())
        return testRunner();
    // Made under the lock by the first call that finds no test runner, then kept, so restoring the
    // system's runner brings back the same instance.
    static std::shared_ptr<VHostCommandRunner> system = createSystemRunner();
    return system;
}

void VHostCommandRunner::setForTesting(std::shared_ptr<VHostCommandRunner> runner)
{
    std::lock_guard<std::mutex> guard(runnerMutex());
    testRunner() = std::move(runner);
}

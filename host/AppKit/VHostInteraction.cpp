/*
 * Decides whether a question can reach a person, and keeps the refusals' count and latest text
 * under one mutex; the test override is an atomic read without it.
 */
#include "host/AppKit/VHostInteraction.h"

#include "host/AppKit/VHostWindowBridge.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/OSLog/VOSLog.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex gMutex;
std::atomic<bool> gPersonPresent { false };
uint64_t gRefusals = 0;
std::string gLastRefusal;

}

bool VHostInteraction::personCanAnswer()
{
    if (gPersonPresent)
        return true;
    // Off the main thread this is false even while a bridge runs, unless the override is set.
    return VHostMainThread::isMainThread() && VHostWindowBridge::active();
}

void VHostInteraction::refuse(const std::string& what)
{
    std::string line = "AppKit: no one can answer " + what + " without a display; refused.";
    {
        std::lock_guard<std::mutex> lock(gMutex);
        ++gRefusals;
        gLastRefusal = what;
    }
    // Written after the lock is released, so logging does not hold up readers of the count.
    VOSLog::write(line.c_str());
}

uint64_t VHostInteraction::refusalCount()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gRefusals;
}

std::string VHostInteraction::lastRefusal()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gLastRefusal;
}

void VHostInteraction::setPersonPresentForTesting(bool present)
{
    gPersonPresent = present;
}

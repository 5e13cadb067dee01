/*
 * Holds one registered maker and the bridge it makes, so that start, stop and active all work on
 * the same pair of globals.
 */
#include "host/AppKit/VHostWindowBridge.h"

#include "host/base/VHostSettings.h"

namespace {

// Both live on the main thread.
VHostWindowBridge::Maker& maker()
{
    // Heap-allocated and left undestroyed, so registration during static initialization and use at
    // exit both find it alive.
    static VHostWindowBridge::Maker* instance = new VHostWindowBridge::Maker;
    return *instance;
}

std::unique_ptr<VHostWindowBridge>& running()
{
    static std::unique_ptr<VHostWindowBridge>* instance = new std::unique_ptr<VHostWindowBridge>;
    return *instance;
}

}

VHostWindowBridge* VHostWindowBridge::active()
{
    return running().get();
}

bool VHostWindowBridge::registerMaker(Maker made)
{
    maker() = std::move(made);
    return true;
}

bool VHostWindowBridge::startIfDrawing()
{
    if (!VHostSettings::drawsWindows())
        return active() != nullptr;
    return start();
}

bool VHostWindowBridge::start()
{
    if (running())
        return true;
    if (!maker())
        return false;
    running() = maker()();
    return running() != nullptr;
}

void VHostWindowBridge::stop()
{
    // The maker stays registered, so start works again.
    running().reset();
}

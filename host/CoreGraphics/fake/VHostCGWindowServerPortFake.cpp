/*
 * Supplies window-server ports through a factory and remembers the latest one weakly, so lastPort
 * answers null once its users have dropped it. install starts the count afresh; uninstall leaves
 * the count and the last port readable.
 */
#include "host/CoreGraphics/fake/VHostCGWindowServerPortFake.h"

#include <mutex>

namespace {

std::mutex gMutex;
std::weak_ptr<VHostCGWindowServerPortFake> gLast;
int gCreated = 0;

}

void VHostCGWindowServerPortFake::install(bool available)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gCreated = 0;
        gLast.reset();
    }
    setFactoryForTesting([available]() -> std::shared_ptr<VHostCGWindowServerPort> {
        // A refused creation is not counted and leaves lastPort as it was.
        if (!available)
            return nullptr;
        auto port = std::make_shared<VHostCGWindowServerPortFake>();
        std::lock_guard<std::mutex> lock(gMutex);
        gLast = port;
        ++gCreated;
        return port;
    });
}

void VHostCGWindowServerPortFake::uninstall() { setFactoryForTesting(nullptr); }

std::shared_ptr<VHostCGWindowServerPortFake> VHostCGWindowServerPortFake::lastPort()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gLast.lock();
}

int VHostCGWindowServerPortFake::created()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gCreated;
}

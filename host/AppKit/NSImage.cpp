#include "host/AppKit/NSImage.h"

#include <map>
#include <mutex>

namespace {

std::mutex& imagesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, NSSize>& images()
{
    static std::map<std::string, NSSize> table;
    return table;
}

}

bool NSImage::registerImage(const std::string& name, NSSize size)
{
    std::lock_guard<std::mutex> lock(imagesMutex());
    images()[name] = size;
    return true;
}

void NSImage::unregisterImageForTesting(const std::string& name)
{
    std::lock_guard<std::mutex> lock(imagesMutex());
    images().erase(name);
}

std::optional<NSSize> NSImage::imageNamed(const std::string& name)
{
    std::lock_guard<std::mutex> lock(imagesMutex());
    auto found = images().find(name);
    if (found == images().end())
        return std::nullopt;
    return found->second;
}

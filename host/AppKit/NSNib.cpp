#include "host/AppKit/NSNib.h"

#include "host/AppKit/NSWindow.h"

#include <map>
#include <mutex>

namespace {

std::mutex& nibMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, NSNib::Builder>& nibs()
{
    static auto* table = new std::map<std::string, NSNib::Builder>;
    return *table;
}

}

bool NSNib::registerNib(const std::string& name, Builder builder)
{
    std::lock_guard<std::mutex> guard(nibMutex());
    nibs()[name] = std::move(builder);
    return true;
}

std::shared_ptr<NSWindow> NSNib::instantiate(const std::string& name)
{
    Builder builder;
    {
        std::lock_guard<std::mutex> guard(nibMutex());
        auto found = nibs().find(name);
        if (found == nibs().end())
            return nullptr;
        builder = found->second;
    }
    return builder ? builder() : nullptr;
}

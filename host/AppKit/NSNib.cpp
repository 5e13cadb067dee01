/*
 * Keeps a process-wide table from nib names to builder functions and makes windows from it.
 * Instantiating looks the builder up, runs it, and only when the whole window stands wakes its
 * views from the content view down.
 */
#include "host/AppKit/NSNib.h"

#include "host/AppKit/NSView.h"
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
    // Made on first use, so registrations from namespace-scope constants work in whatever order
    // the program's statics are initialized.
    static auto* table = new std::map<std::string, NSNib::Builder>;
    return *table;
}

// Every view of the tree, parents before their subviews.
void awaken(NSView* view)
{
    view->awakeFromNib();
    // A view may add subviews as it wakes; those are woken as well.
    for (size_t index = 0; index < view->subviews().size(); ++index)
        awaken(view->subviews()[index].get());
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
        // The builder is copied and run after the lock is released; one that itself registers or
        // instantiates a nib would otherwise deadlock on the mutex.
        builder = found->second;
    }
    std::shared_ptr<NSWindow> window = builder ? builder() : nullptr;
    if (window && window->contentView())
        awaken(window->contentView());
    return window;
}

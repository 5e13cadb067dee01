/*
 * Keeps a table from image name to size, drawing function and finished pixels, under one mutex.
 * Registering a name again replaces the whole entry, pixels included. A drawing runs when its
 * pixels are first asked for, and results are copies or shared pointers, so they outlive the
 * entry's removal.
 */
#include "host/AppKit/NSImage.h"

#include <map>
#include <mutex>

namespace {

std::mutex& imagesMutex()
{
    // Being local to the function, it is built at first use, so a registration from another file's
    // static initializer works in whatever order those run.
    static std::mutex mutex;
    return mutex;
}

struct Entry {
    NSSize size;
    NSImage::Drawing drawing;
    std::shared_ptr<const NSImage::Bitmap> bitmap;
};

std::map<std::string, Entry>& images()
{
    static std::map<std::string, Entry> table;
    return table;
}

}

bool NSImage::registerImage(const std::string& name, NSSize size)
{
    std::lock_guard<std::mutex> lock(imagesMutex());
    images()[name] = Entry { size, nullptr, nullptr };
    return true;
}

bool NSImage::registerImage(const std::string& name, NSSize size, Drawing drawing)
{
    std::lock_guard<std::mutex> lock(imagesMutex());
    images()[name] = Entry { size, std::move(drawing), nullptr };
    return true;
}

std::shared_ptr<const NSImage::Bitmap> NSImage::bitmapNamed(const std::string& name)
{
    Drawing drawing;
    NSSize size {};
    {
        std::lock_guard<std::mutex> lock(imagesMutex());
        auto found = images().find(name);
        if (found == images().end())
            return nullptr;
        // Covers both pixels already kept and an image with a size only, for which this returns
        // null.
        if (found->second.bitmap || !found->second.drawing)
            return found->second.bitmap;
        // Copied out so that the drawing runs unlocked and may itself use the registry without
        // deadlock.
        drawing = found->second.drawing;
        size = found->second.size;
    }
    auto bitmap = std::make_shared<Bitmap>(drawing(size));
    // Four bytes a pixel: 16 by 8 needs exactly 512. A bitmap that fails this is not kept, so the
    // next call draws again.
    if (bitmap->width <= 0 || bitmap->height <= 0
        || bitmap->rgba.size() != size_t(bitmap->width) * size_t(bitmap->height) * 4)
        return nullptr;
    std::lock_guard<std::mutex> lock(imagesMutex());
    // Looked up again, as the entry may have been removed while the lock was free.
    auto found = images().find(name);
    if (found == images().end())
        return nullptr;
    // Two threads may have drawn it at once: the first kept stays.
    if (!found->second.bitmap)
        found->second.bitmap = bitmap;
    return found->second.bitmap;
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
    return found->second.size;
}

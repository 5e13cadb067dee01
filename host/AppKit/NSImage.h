#pragma once

#include "host/Foundation/NSGeometry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The application bundle's images, known by name with their size in points,
// and those the program draws itself with their pixels (the headless tree
// shows none of them). The program registers the images
// it ships at start-up, as it does its nibs; a test may take one away to see
// the fallbacks. Any thread.
class NSImage {
public:
    // Answers true so that a namespace-scope constant can register an image.
    static bool registerImage(const std::string& name, NSSize size);
    // The pixels of an image the program draws itself: width and height in
    // pixels, then R, G, B, A bytes (not premultiplied), top row first.
    struct Bitmap {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> rgba;
    };
    // Draws the image's pixels at its size; called once, when they are
    // first asked for, never under the registry's lock.
    using Drawing = std::function<Bitmap(NSSize size)>;
    static bool registerImage(const std::string& name, NSSize size, Drawing drawing);
    // The pixels of a drawn image, or null for an image known by its size
    // only (or one whose drawing gave no pixels of that size).
    static std::shared_ptr<const Bitmap> bitmapNamed(const std::string& name);
    static void unregisterImageForTesting(const std::string& name);
    // The image's size, or nothing when the bundle has no image of that name.
    static std::optional<NSSize> imageNamed(const std::string& name);
};

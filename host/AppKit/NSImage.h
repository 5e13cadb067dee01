#pragma once

#include "host/Foundation/NSGeometry.h"

#include <optional>
#include <string>

// The application bundle's images, known by name with their size in points
// (nothing is drawn in the headless tree). The program registers the images
// it ships at start-up, as it does its nibs; a test may take one away to see
// the fallbacks. Any thread.
class NSImage {
public:
    // Answers true so that a namespace-scope constant can register an image.
    static bool registerImage(const std::string& name, NSSize size);
    static void unregisterImageForTesting(const std::string& name);
    // The image's size, or nothing when the bundle has no image of that name.
    static std::optional<NSSize> imageNamed(const std::string& name);
};

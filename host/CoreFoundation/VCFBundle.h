#pragma once

#include "host/CoreFoundation/VCFString.h"

#include <string>

// The main bundle as far as the product uses it: its resources folder and the
// localised strings there. The resources folder is "Resources" beside the
// folder of the running executable (the layout of an application bundle,
// where the executable sits in Contents/MacOS); tests point it elsewhere.
//
// Localised strings come from "Localizable.strings" in the "<language>.lproj"
// folder of the user's language, else of "en", else from the resources folder
// itself; the files are read once and kept. Any thread.
class VCFBundle {
public:
    static std::string mainBundleResourcesPath();
    static void setMainBundleResourcesPathForTesting(const std::string& path);

    // The translation of key, or key itself when no strings file holds it.
    static std::u16string localizedStringForKey(VCFStringView key);
};

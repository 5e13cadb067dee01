// The images the agent application ships among its resources, by name and
// size in points: the application icon in its two states, the main window's
// banner for the light and the dark theme, and the connections informer's
// template images and user icons, and the main window's button images.
#include "host/AppKit/NSImage.h"

namespace {

bool registerImages()
{
    NSImage::registerImage("AppIcon", NSSize { 512, 512 });
    NSImage::registerImage("AppIconGray", NSSize { 512, 512 });
    NSImage::registerImage("Banner", NSSize { 480, 60 });
    NSImage::registerImage("BannerDark", NSSize { 480, 60 });
    for (const char* name : { "CIDisconnectTemplate", "CISoundTemplate", "CIPrintersTemplate", "CIControlTemplate",
             "CIObserveTemplate" })
        NSImage::registerImage(name, NSSize { 18, 18 });
    NSImage::registerImage("CIChatTemplate", NSSize { 22, 18 });
    for (const char* name : { "CopyTemplate", "EditTemplate", "HelpTemplate" })
        NSImage::registerImage(name, NSSize { 16, 16 });
    NSImage::registerImage("CIUser", NSSize { 32, 32 });
    NSImage::registerImage("CIUserDark", NSSize { 32, 32 });
    return true;
}

[[maybe_unused]] const bool gImagesRegistered = registerImages();

}

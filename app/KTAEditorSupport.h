#pragma once

#include "foundation/text/VString.h"
#include "host/AppKit/NSWindow.h"

#include <memory>
#include <string>

// Small helpers the editor sheets share: texts in UTF-8, their localised
// form, a "%@" filled in, and the end of a sheet by its own window.
namespace KTAEditorSupport {

inline std::string utf8(const VString* string)
{
    return string && string->UTF8String() ? string->UTF8String() : std::string();
}

inline std::string loc(const char* key) { return utf8(VString::localizedString(key).get()); }

inline VSmartPtr<VString> string(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

inline std::string fillObject(std::string format, const std::string& text)
{
    size_t at = format.find("%@");
    if (at != std::string::npos)
        format.replace(at, 2, text);
    return format;
}

// Asks the sheet's parent to end it with the code; nothing when the window
// is no sheet. The parent's handler may free the controller of the sheet.
inline void endSheet(const std::shared_ptr<NSWindow>& sheet, int returnCode)
{
    if (!sheet)
        return;
    std::shared_ptr<NSWindow> kept = sheet;
    if (NSWindow* parent = kept->sheetParent())
        parent->endSheet(kept.get(), returnCode);
}

// Ends whatever sheet is attached to the window with code 0.
inline void endAttachedSheet(NSWindow* window)
{
    if (window && window->attachedSheet())
        window->endSheet(window->attachedSheet(), 0);
}

}

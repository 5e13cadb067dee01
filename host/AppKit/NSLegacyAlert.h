#pragma once

#include "host/AppKit/NSWindow.h"

#include <functional>
#include <memory>
#include <string>

// The older form of an alert: a message, up to three buttons (default,
// alternate, other; an empty title leaves the button out) and an informative
// text, begun as a sheet whose return code tells the button: 1 default, 0
// alternate, -1 other. The sheet is a window of its own with the texts in
// the fields "messageText" and "informativeText" and the buttons
// "defaultButton", "alternateButton" and "otherButton"; when its parent ends
// it from outside the handler gets the code the parent gives. Main thread
// only.
class NSLegacyAlert {
public:
    enum : int { kDefaultReturn = 1, kAlternateReturn = 0, kOtherReturn = -1 };

    static std::shared_ptr<NSLegacyAlert> alertWithMessageText(const std::string& message,
        const std::string& defaultButton, const std::string& alternateButton, const std::string& otherButton,
        const std::string& informativeText);

    const std::string& messageText() const { return m_message; }
    const std::string& informativeText() const { return m_informative; }

    // Attaches the sheet to the window; false when the window takes no
    // sheet now (the handler then never runs).
    bool beginSheetModalForWindow(NSWindow* window, NSWindow::SheetHandler handler);

private:
    NSLegacyAlert() = default;

    std::string m_message;
    std::string m_default;
    std::string m_alternate;
    std::string m_other;
    std::string m_informative;
};

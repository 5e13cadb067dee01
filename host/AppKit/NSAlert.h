#pragma once

#include "host/AppKit/NSWindow.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// An alert of the headless widget tree: style, message, informative text and
// buttons (an alert without buttons has "OK"). It runs modally, through the
// alert panel that tests answer (VHostAlertPanel), or as a sheet on a
// window: then it is a window of its own attached to the parent, with the
// texts in the fields "messageText" and "informativeText" and the buttons
// "button0", "button1" ... that a user clicks; the completion handler gets
// the button's response and the sheet goes away. Main thread only.
class NSAlert : public std::enable_shared_from_this<NSAlert> {
public:
    enum Style { kWarningStyle = 0, kInformationalStyle = 1, kCriticalStyle = 2 };
    static constexpr int kFirstButtonReturn = 1000;
    using Completion = std::function<void(int response)>;

    static std::shared_ptr<NSAlert> create() { return std::shared_ptr<NSAlert>(new NSAlert); }

    Style alertStyle() const { return m_style; }
    void setAlertStyle(Style style) { m_style = style; }
    const std::string& messageText() const { return m_messageText; }
    void setMessageText(const std::string& text) { m_messageText = text; }
    const std::string& informativeText() const { return m_informativeText; }
    void setInformativeText(const std::string& text) { m_informativeText = text; }
    void addButtonWithTitle(const std::string& title) { m_buttons.push_back(title); }
    const std::vector<std::string>& buttonTitles() const { return m_buttons; }

    // The response of the button that ended it (kFirstButtonReturn + index).
    int runModal();
    // Attaches the alert to the window as a sheet; the handler (may be null)
    // runs when a button ends it.
    void beginSheetModalForWindow(NSWindow* window, Completion completion);
    // The sheet's own window while it is attached.
    NSWindow* sheetWindow() const { return m_sheet.lock().get(); }

private:
    NSAlert() = default;
    void endSheetWithResponse(int response);

    Style m_style = kWarningStyle;
    std::string m_messageText;
    std::string m_informativeText;
    std::vector<std::string> m_buttons;
    // The parent window owns the sheet, whose buttons hold the alert.
    std::weak_ptr<NSWindow> m_sheet;
    NSWindow* m_parent = nullptr;
    Completion m_completion;
};

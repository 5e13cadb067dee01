/*
 * Builds an alert in two steps: the factory stores the texts, and beginSheetModalForWindow turns
 * them into a window of fields and buttons that it hands to the parent as a sheet. A button's
 * action only ends the sheet with its own code. The code then reaches the caller's handler through
 * the parent, so nothing here waits for the answer.
 */
#include "host/AppKit/NSLegacyAlert.h"

std::shared_ptr<NSLegacyAlert> NSLegacyAlert::alertWithMessageText(const std::string& message,
    const std::string& defaultButton, const std::string& alternateButton, const std::string& otherButton,
    const std::string& informativeText)
{
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<NSLegacyAlert> alert(new NSLegacyAlert);
    alert->m_message = message;
    // The platform's default button says "OK" when none is named.
    alert->m_default = defaultButton.empty() ? "OK" : defaultButton;
    alert->m_alternate = alternateButton;
    alert->m_other = otherButton;
    alert->m_informative = informativeText;
    return alert;
}

bool NSLegacyAlert::beginSheetModalForWindow(NSWindow* window, NSWindow::SheetHandler handler)
{
    // Tested before anything is built, so a refusal leaves the window as it was and drops the
    // handler.
    if (!window || window->attachedSheet())
        return false;
    std::shared_ptr<NSWindow> sheet = NSWindow::create(NSMakeRect(0, 0, 420, 150), false);
    sheet->setTitle(m_message);
    auto message = std::make_shared<NSTextField>(NSMakeRect(100, 100, 300, 20));
    message->setIdentifier("messageText");
    message->setStringValue(m_message);
    sheet->contentView()->addSubview(message);
    auto informative = std::make_shared<NSTextField>(NSMakeRect(100, 60, 300, 36));
    informative->setIdentifier("informativeText");
    informative->setStringValue(m_informative);
    sheet->contentView()->addSubview(informative);
    struct Entry {
        const char* identifier;
        const std::string* title;
        int code;
    } entries[] = { { "defaultButton", &m_default, kDefaultReturn },
        { "alternateButton", &m_alternate, kAlternateReturn }, { "otherButton", &m_other, kOtherReturn } };
    double x = 310;
    // The buttons know the sheet and its parent without owning them: the
    // parent owns the sheet, which owns its buttons.
    NSWindow* sheetWindow = sheet.get();
    // Buttons run from right to left: default at x 310, alternate at 220, other at 130. An empty
    // title is skipped before x moves, so without an alternate the other button takes 220 and no
    // gap is left.
    for (const Entry& entry : entries) {
        if (entry.title->empty())
            continue;
        auto button = std::make_shared<NSButton>(NSMakeRect(x, 12, 90, 32));
        x -= 90;
        button->setIdentifier(entry.identifier);
        button->setTitle(*entry.title);
        // The action outlives the local entries array, so it captures the number rather than the
        // entry.
        int code = entry.code;
        button->setAction("alertButtonAction:", [sheetWindow, code](NSButton*) {
            if (NSWindow* parent = sheetWindow->sheetParent())
                parent->endSheet(sheetWindow, code);
        });
        sheet->contentView()->addSubview(button);
    }
    return window->beginSheet(sheet, std::move(handler));
}

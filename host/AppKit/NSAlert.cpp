/*
 * Shows an alert in one of two ways: modally, by copying its contents into a VHostAlert for the
 * panel, or as a sheet window built here from text fields and buttons. Both report the chosen
 * button as kFirstButtonReturn plus its index. In the sheet path the button actions own the alert,
 * so it outlives its caller until a click reaches endSheetWithResponse, which detaches the sheet,
 * breaks that ownership and calls the completion last.
 */
#include "host/AppKit/NSAlert.h"

#include "host/AppKit/VHostAlert.h"

int NSAlert::runModal()
{
    VHostAlert alert;
    alert.style = int(m_style);
    alert.messageText = m_messageText;
    alert.informativeText = m_informativeText;
    alert.buttons = m_buttons;
    // The first button is the default one; unanswered, the alert ends with
    // the last, the cancelling one.
    alert.defaultIsFirst = true;
    int pressed = VHostAlertPanel::runModal(alert);
    return kFirstButtonReturn + pressed;
}

void NSAlert::beginSheetModalForWindow(NSWindow* window, Completion completion)
{
    if (!window)
        return;
    if (m_buttons.empty())
        m_buttons.push_back("OK");
    m_parent = window;
    m_completion = std::move(completion);
    std::shared_ptr<NSWindow> sheet = NSWindow::create(NSMakeRect(0, 0, 420, 150), false);
    m_sheet = sheet;
    sheet->setTitle(m_messageText);
    auto message = std::make_shared<NSTextField>(NSMakeRect(100, 100, 300, 20));
    message->setIdentifier("messageText");
    message->setStringValue(m_messageText);
    sheet->contentView()->addSubview(message);
    auto informative = std::make_shared<NSTextField>(NSMakeRect(100, 60, 300, 36));
    informative->setIdentifier("informativeText");
    informative->setStringValue(m_informativeText);
    sheet->contentView()->addSubview(informative);
    for (size_t index = 0; index < m_buttons.size(); ++index) {
        // Buttons are laid out from right to left, 90 apart: index 0 at x = 310, index 1 at 220,
        // index 2 at 130.
        auto button = std::make_shared<NSButton>(NSMakeRect(310 - 90 * double(index), 12, 90, 32));
        button->setIdentifier("button" + std::to_string(index));
        button->setTitle(m_buttons[index]);
        int response = kFirstButtonReturn + int(index);
        // The sheet holds the alert while it is shown, as the platform does.
        std::shared_ptr<NSAlert> protectedThis = shared_from_this();
        button->setAction("buttonPressed:", [protectedThis, response](NSButton*) {
            protectedThis->endSheetWithResponse(response);
        });
        sheet->contentView()->addSubview(button);
    }
    window->beginSheet(sheet, nullptr);
}

void NSAlert::endSheetWithResponse(int response)
{
    // Clearing the button actions below can drop the last other reference to the alert; this one
    // keeps it alive until the method returns.
    std::shared_ptr<NSAlert> protectedThis = shared_from_this();
    std::shared_ptr<NSWindow> sheet = m_sheet.lock();
    m_sheet.reset();
    // The handler is moved to a local and called after the members are reset, so it may begin
    // another sheet on this alert without this method overwriting the new state.
    Completion completion = std::move(m_completion);
    if (m_parent && sheet)
        m_parent->endSheet(sheet.get(), response);
    m_parent = nullptr;
    // The buttons hold the alert; dropping their actions breaks the cycle.
    if (sheet) {
        for (const std::shared_ptr<NSView>& view : sheet->contentView()->subviews()) {
            if (auto* button = dynamic_cast<NSButton*>(view.get()))
                button->setAction(std::string(), nullptr);
        }
    }
    if (completion)
        completion(response);
}

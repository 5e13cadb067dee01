/*
 * Registers a builder function for each of the two updater windows under its nib name, while
 * static initialisation runs. A builder creates the window, then has addView make the views, label
 * them with their outlet names and hand them to the content view. Those identifiers are the
 * strings that other code passes to outlet or viewWithIdentifier, so a rename here has to be made
 * there as well.
 */
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/WebKit/WebView.h"

// The layouts of the updater's two windows, as the application ships them
// among its resources: frames and the outlet names that bind the window
// controllers to the views.

namespace {

template <class T> T* addView(NSWindow* window, const char* identifier, const NSRect& frame)
{
    auto view = std::make_shared<T>(frame);
    view->setIdentifier(identifier);
    // Taken before the move below empties the shared pointer. The caller gets a borrowed pointer;
    // the view belongs to the content view from then on.
    T* raw = view.get();
    window->contentView()->addSubview(std::move(view));
    return raw;
}

std::shared_ptr<NSWindow> updaterStatus()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 440, 132));
    addView<NSTextField>(window.get(), "m_titleField", NSMakeRect(20, 90, 400, 20));
    addView<NSProgressIndicator>(window.get(), "m_progressBar", NSMakeRect(20, 64, 400, 20));
    addView<NSTextField>(window.get(), "m_downloadSizeField", NSMakeRect(20, 44, 400, 16));
    addView<NSButton>(window.get(), "m_leftButton", NSMakeRect(234, 13, 96, 32));
    addView<NSButton>(window.get(), "m_rightButton", NSMakeRect(330, 13, 96, 32))->setKeyEquivalent("\r");
    return window;
}

std::shared_ptr<NSWindow> updaterInfo()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 620, 440));
    addView<NSTextField>(window.get(), "m_titleField", NSMakeRect(20, 398, 580, 22));
    addView<NSTextField>(window.get(), "m_versionHint", NSMakeRect(20, 356, 580, 34));
    addView<WebView>(window.get(), "m_webView", NSMakeRect(20, 60, 580, 284));
    addView<NSButton>(window.get(), "m_skipButton", NSMakeRect(14, 13, 150, 32));
    addView<NSButton>(window.get(), "m_cancelButton", NSMakeRect(400, 13, 110, 32))->setKeyEquivalent("\x1b");
    addView<NSButton>(window.get(), "m_installButton", NSMakeRect(510, 13, 96, 32))->setKeyEquivalent("\r");
    return window;
}

[[maybe_unused]] const bool gUpdaterStatusNib = NSNib::registerNib("UpdaterStatus", updaterStatus);
[[maybe_unused]] const bool gUpdaterInfoNib = NSNib::registerNib("UpdaterInfo", updaterInfo);

}

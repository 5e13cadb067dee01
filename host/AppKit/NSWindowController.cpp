/*
 * Loads a window lazily and keeps two-way links with it: the controller shares ownership, while
 * the window holds plain pointers back as delegate and controller.
 */
#include "host/AppKit/NSWindowController.h"

#include "host/AppKit/NSNib.h"

NSWindowController::~NSWindowController()
{
    // Shared owners can keep the window alive longer, so its pointers back are cleared first.
    if (m_window) {
        m_window->setDelegate(nullptr);
        m_window->setWindowController(nullptr);
        m_window->orderOut();
    }
}

NSWindow* NSWindowController::window()
{
    return sharedWindow().get();
}

std::shared_ptr<NSWindow> NSWindowController::sharedWindow()
{
    if (!m_window) {
        m_window = loadWindow();
        if (!m_window)
            return nullptr;
        // Linked and stored before windowDidLoad, so outlet already works there and window() does
        // not load again.
        m_window->setDelegate(this);
        m_window->setWindowController(this);
        windowDidLoad();
    }
    return m_window;
}

void NSWindowController::showWindow()
{
    if (NSWindow* shown = window())
        shown->makeKeyAndOrderFront();
}

std::shared_ptr<NSWindow> NSWindowController::loadWindow()
{
    return NSNib::instantiate(m_nibName);
}

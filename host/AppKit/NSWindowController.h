#pragma once

#include "host/AppKit/NSWindow.h"

#include <memory>
#include <string>

// Owns one window loaded from a nib on first use and is its delegate. A
// subclass finishes the window in windowDidLoad (texts, targets of the
// buttons) and finds the nib's views through outlet. Main thread only.
class NSWindowController : public NSWindowDelegate {
public:
    explicit NSWindowController(std::string nibName) : m_nibName(std::move(nibName)) { }
    ~NSWindowController() override;
    NSWindowController(const NSWindowController&) = delete;
    NSWindowController& operator=(const NSWindowController&) = delete;

    const std::string& windowNibName() const { return m_nibName; }
    bool isWindowLoaded() const { return bool(m_window); }
    // The window, loaded from the nib on first use; null when the nib is
    // missing.
    NSWindow* window();
    std::shared_ptr<NSWindow> sharedWindow();

    // Puts the window on screen in front and makes it key.
    void showWindow();

protected:
    // Makes the window: from the nib by default; a controller that builds
    // its window in code overrides it.
    virtual std::shared_ptr<NSWindow> loadWindow();
    virtual void windowDidLoad() { }

    template <class T> T* outlet(const std::string& identifier) const
    {
        return m_window ? m_window->outlet<T>(identifier) : nullptr;
    }

private:
    std::string m_nibName;
    std::shared_ptr<NSWindow> m_window;
};

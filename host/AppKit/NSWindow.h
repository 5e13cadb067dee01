#pragma once

#include "host/AppKit/NSDockTile.h"
#include "host/AppKit/NSView.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSToolbar;
class NSWindow;
class NSWindowController;

// Told when a window's animation has run its course.
class NSAnimationDelegate {
public:
    virtual ~NSAnimationDelegate() = default;
    virtual void animationDidStop(NSWindow* window, bool finished) = 0;
};

// A key-frame animation of the window's frame origin: the points it passes
// through (a closed path starts and ends at the origin) and its duration.
struct NSFrameOriginAnimation {
    std::vector<NSPoint> path;
    double duration = 0;
};

// What a window tells its delegate: whether a click on the close box may
// close it, and that it is about to close.
class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate() = default;
    virtual bool windowShouldClose(NSWindow*) { return true; }
    virtual void windowWillClose(NSWindow*) { }
    // The frame's size changed; the window became or stopped being the key
    // window; it went into the Dock or came back.
    virtual void windowDidResize(NSWindow*) { }
    virtual void windowDidBecomeKey(NSWindow*) { }
    virtual void windowDidResignKey(NSWindow*) { }
    virtual void windowDidMiniaturize(NSWindow*) { }
    virtual void windowDidDeminiaturize(NSWindow*) { }
};

// A window of the headless widget tree: its title, frame, close box and the
// tree of views in its content view. On screen it is one of the shared
// application's ordered windows (front to back) and may be the key window;
// the application answers which. Views are found by their identifier, which
// the nib that made them gives their outlet names.
//
// The delegate is not owned; whoever sets it clears it before it goes.
// Main thread only.
class NSWindow : public std::enable_shared_from_this<NSWindow> {
public:
    // A window whose content has the rectangle given; its frame has the
    // title bar on top of that.
    static std::shared_ptr<NSWindow> create(const NSRect& contentRect, bool closable = true);
    ~NSWindow();
    NSWindow(const NSWindow&) = delete;
    NSWindow& operator=(const NSWindow&) = delete;

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }

    // The frame on the screen, title bar included; the content view has the
    // size of the frame's content rectangle.
    const NSRect& frame() const { return m_frame; }
    void setFrame(const NSRect& frame);
    NSView* contentView() const { return m_contentView.get(); }
    // Replaces the content view (a nib's own class, a scroll view); it takes
    // the size of the frame's content rectangle.
    void setContentView(std::shared_ptr<NSView> view);

    // Whether the title bar carries a close box.
    bool hasCloseBox() const { return m_closable; }

    // The style (titled 1, closable 2, miniaturizable 4, resizable 8; a
    // window made with create has titled and, when closable, closable), the
    // level it floats at (normal 0), how it joins spaces, and miniaturising
    // into the Dock.
    enum : unsigned { kStyleTitled = 1, kStyleClosable = 2, kStyleMiniaturizable = 4, kStyleResizable = 8 };
    unsigned styleMask() const { return m_styleMask; }
    void setStyleMask(unsigned mask);
    int64_t level() const { return m_level; }
    void setLevel(int64_t level) { m_level = level; }
    uint64_t collectionBehavior() const { return m_collectionBehavior; }
    void setCollectionBehavior(uint64_t behavior) { m_collectionBehavior = behavior; }
    bool isMiniaturized() const { return m_miniaturized; }
    // Miniaturises a miniaturizable window; the number of requests is kept
    // either way, for tests.
    void miniaturize();
    int miniaturizeRequestCount() const { return m_miniaturizeRequests; }
    // The content rectangle of a frame: the frame less the title bar of a
    // titled window.
    static constexpr double kTitleBarHeight = 22;
    NSRect contentRectForFrameRect(const NSRect& frame) const;
    // The frame of a content rectangle: the rectangle with the title bar of
    // a titled window on top.
    NSRect frameRectForContentRect(const NSRect& content) const;
    // The toolbar above the content (not a view), or null.
    NSToolbar* toolbar() const { return m_toolbar.get(); }
    void setToolbar(std::shared_ptr<NSToolbar> toolbar) { m_toolbar = std::move(toolbar); }
    // Sets the frame; display and animate are accepted as the platform takes
    // them (nothing is drawn or animated here).
    void setFrame(const NSRect& frame, bool display, bool animate);
    // Builds the order in which Tab moves between the views again; the number
    // of times it was asked, for tests.
    void recalculateKeyViewLoop() { ++m_keyViewLoopCount; }
    int keyViewLoopCount() const { return m_keyViewLoopCount; }
    // Paints the content view's tree into its display lists.
    void display();

    NSWindowDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSWindowDelegate* delegate) { m_delegate = delegate; }
    // The controller that loaded the window (not owned), or null.
    NSWindowController* windowController() const { return m_windowController; }
    void setWindowController(NSWindowController* controller) { m_windowController = controller; }

    // The view of that identifier in the content view's tree, or null.
    NSView* viewWithIdentifier(const std::string& identifier) const;
    template <class T> T* outlet(const std::string& identifier) const
    {
        return dynamic_cast<T*>(viewWithIdentifier(identifier));
    }

    bool isVisible() const { return m_visible; }
    bool isKeyWindow() const;
    // The number of times the window was centred on the screen.
    int centerCount() const { return m_centerCount; }

    // Puts the window on screen in front of the others, and makes it key.
    void makeKeyAndOrderFront();
    void orderFront();
    // Takes the window off the screen.
    void orderOut();
    // Places the window in the middle of the screen (horizontally, and a
    // little above the middle vertically, as the platform does).
    void center();
    // The user's click on the close box: nothing without one or when the
    // delegate refuses; otherwise the window closes.
    bool performClose();
    // Tells the delegate that the window closes and takes it off the screen.
    void close();

    // The view that takes the keyboard, or null.
    NSView* firstResponder() const { return m_firstResponder; }
    bool makeFirstResponder(NSView* view);

    // Sheets: a window attached to this one, shown in front of it, until
    // endSheet hands its return code to the handler (which may be null).
    // One sheet at a time; a second one waits for none and is refused.
    using SheetHandler = std::function<void(int returnCode)>;
    bool beginSheet(std::shared_ptr<NSWindow> sheet, SheetHandler handler);
    void endSheet(NSWindow* sheet, int returnCode);
    NSWindow* attachedSheet() const { return m_sheet.get(); }
    NSWindow* sheetParent() const { return m_sheetParent; }

    // Runs the animation: the frame stays where it is (the path is closed),
    // and on the main loop, once the duration has passed, the delegate (not
    // owned; it outlives the animation) hears that it stopped. Each one is
    // recorded until removeAllAnimations.
    // The smallest frame size a user can give the window.
    const NSSize& minSize() const { return m_minSize; }
    void setMinSize(const NSSize& size) { m_minSize = size; }

    // The window's own Dock tile, shown while it is miniaturized;
    // deminiaturize brings a miniaturized window back in front.
    void deminiaturize();
    NSDockTile* dockTile() { return &m_dockTile; }

    void addFrameOriginAnimation(const NSFrameOriginAnimation& animation, NSAnimationDelegate* delegate);
    const std::vector<NSFrameOriginAnimation>& animations() const { return m_animations; }
    void removeAllAnimations() { m_animations.clear(); }

private:
    NSWindow(const NSRect& contentRect, bool closable);
    void fitContentView();

    std::string m_title;
    NSRect m_frame;
    bool m_closable;
    unsigned m_styleMask = 0;
    int64_t m_level = 0;
    uint64_t m_collectionBehavior = 0;
    bool m_miniaturized = false;
    int m_miniaturizeRequests = 0;
    bool m_visible = false;
    int m_centerCount = 0;
    NSWindowDelegate* m_delegate = nullptr;
    NSWindowController* m_windowController = nullptr;
    std::shared_ptr<NSView> m_contentView;
    NSView* m_firstResponder = nullptr;
    std::vector<NSFrameOriginAnimation> m_animations;
    std::shared_ptr<NSWindow> m_sheet;
    SheetHandler m_sheetHandler;
    NSWindow* m_sheetParent = nullptr;
    NSSize m_minSize;
    NSDockTile m_dockTile;
    std::shared_ptr<NSToolbar> m_toolbar;
    int m_keyViewLoopCount = 0;
};

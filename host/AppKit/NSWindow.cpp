/*
 * Carries out what a window does over its life: sizing its content, going on and off screen,
 * closing, holding a sheet and reporting a finished animation. The ordering methods set the
 * window's own visible flag first and then tell the shared application, which answers which window
 * is key. Closing ends in orderOut, and a sheet goes on and off screen by the same calls as other
 * windows.
 */
#include "host/AppKit/NSWindow.h"

#include "host/AppKit/NSApplication.h"
#include "host/Foundation/VHostMainThread.h"

namespace {

// The screen the headless windows are placed on: the built-in display.
const NSRect kScreenFrame = NSMakeRect(0, 0, 1920, 1080);

}

NSWindow::NSWindow(const NSRect& contentRect, bool closable)
    : m_frame(contentRect)
    , m_closable(closable)
    , m_styleMask(kStyleTitled | (closable ? kStyleClosable : 0u))
    , m_contentView(std::make_shared<NSView>(NSMakeRect(0, 0, NSWidth(contentRect), NSHeight(contentRect))))
{
    // Needs m_styleMask, since only a titled window gets the title bar: content of 400 by 300
    // gives a frame 322 high.
    m_frame = frameRectForContentRect(contentRect);
    m_contentView->setWindow(this);
}

std::shared_ptr<NSWindow> NSWindow::create(const NSRect& contentRect, bool closable)
{
    return std::shared_ptr<NSWindow>(new NSWindow(contentRect, closable));
}

NSWindow::~NSWindow()
{
    // The sheet can outlive this window if someone else holds it, so its plain pointer back is
    // cleared.
    if (m_sheet)
        m_sheet->m_sheetParent = nullptr;
    // A window being destroyed tells nobody that it stops being key.
    m_delegate = nullptr;
    m_contentView->setWindow(nullptr);
    NSApplication::sharedApplication()->windowWentAway(this);
}

void NSWindow::setFrame(const NSRect& frame)
{
    // Compared before m_frame is overwritten; a move alone tells the delegate nothing.
    bool resized = NSWidth(frame) != NSWidth(m_frame) || NSHeight(frame) != NSHeight(m_frame);
    m_frame = frame;
    fitContentView();
    if (resized && m_delegate)
        m_delegate->windowDidResize(this);
}

void NSWindow::fitContentView()
{
    NSRect content = contentRectForFrameRect(m_frame);
    m_contentView->setFrame(NSMakeRect(0, 0, NSWidth(content), NSHeight(content)));
}

void NSWindow::deminiaturize()
{
    if (!m_miniaturized)
        return;
    // The calls below may release the last other reference, and m_delegate is still read after
    // them.
    std::shared_ptr<NSWindow> protectedThis = shared_from_this();
    m_miniaturized = false;
    makeKeyAndOrderFront();
    if (m_delegate)
        m_delegate->windowDidDeminiaturize(this);
}

NSView* NSWindow::viewWithIdentifier(const std::string& identifier) const
{
    // Views start with an empty identifier, so an empty name must not be looked up.
    return identifier.empty() ? nullptr : m_contentView->viewWithIdentifier(identifier);
}

bool NSWindow::isKeyWindow() const
{
    return NSApplication::sharedApplication()->keyWindow().get() == this;
}

void NSWindow::makeKeyAndOrderFront()
{
    m_visible = true;
    NSApplication::sharedApplication()->windowOrderedFront(shared_from_this(), true);
}

void NSWindow::orderFront()
{
    m_visible = true;
    NSApplication::sharedApplication()->windowOrderedFront(shared_from_this(), false);
}

void NSWindow::orderOut()
{
    m_visible = false;
    NSApplication::sharedApplication()->windowWentAway(this);
}

void NSWindow::center()
{
    // A frame of 800 by 600 lands at x 560, y 320, with 160 free above it.
    m_frame.origin.x = NSMinX(kScreenFrame) + (NSWidth(kScreenFrame) - NSWidth(m_frame)) / 2;
    // A third of the free height above, two thirds below.
    m_frame.origin.y = NSMinY(kScreenFrame) + (NSHeight(kScreenFrame) - NSHeight(m_frame)) * 2 / 3;
    ++m_centerCount;
}

bool NSWindow::performClose()
{
    if (!m_closable || !m_visible)
        return false;
    if (m_delegate && !m_delegate->windowShouldClose(this))
        return false;
    close();
    return true;
}

void NSWindow::close()
{
    // The delegate may drop the last other reference to the window.
    std::shared_ptr<NSWindow> protectedThis = shared_from_this();
    // Sent while the window still counts as visible.
    if (m_delegate)
        m_delegate->windowWillClose(this);
    orderOut();
}

bool NSWindow::makeFirstResponder(NSView* view)
{
    if (view && view->window() != this)
        return false;
    m_firstResponder = view;
    return true;
}

void NSWindow::addFrameOriginAnimation(const NSFrameOriginAnimation& animation, NSAnimationDelegate* delegate)
{
    m_animations.push_back(animation);
    // Held weakly, so a pending callback does not keep the window alive; if the window goes first,
    // the delegate hears nothing. Clearing the animations does not cancel the callback.
    std::weak_ptr<NSWindow> window = weak_from_this();
    VHostMainThread::performAfterDelay(
        [window, delegate] {
            if (std::shared_ptr<NSWindow> alive = window.lock()) {
                if (delegate)
                    delegate->animationDidStop(alive.get(), true);
            }
        },
        animation.duration);
}

bool NSWindow::beginSheet(std::shared_ptr<NSWindow> sheet, SheetHandler handler)
{
    if (!sheet || m_sheet || sheet.get() == this)
        return false;
    m_sheet = std::move(sheet);
    m_sheetHandler = std::move(handler);
    m_sheet->m_sheetParent = this;
    m_sheet->makeKeyAndOrderFront();
    return true;
}

void NSWindow::endSheet(NSWindow* sheet, int returnCode)
{
    if (!sheet || sheet != m_sheet.get())
        return;
    // Sheet and handler are moved out first, so the handler finds no sheet attached and may begin
    // another one.
    std::shared_ptr<NSWindow> ended = std::move(m_sheet);
    SheetHandler handler = std::move(m_sheetHandler);
    ended->m_sheetParent = nullptr;
    ended->orderOut();
    if (handler)
        handler(returnCode);
}

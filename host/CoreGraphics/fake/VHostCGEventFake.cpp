/*
 * Keeps posted events in lists under one mutex, so a test can post on one thread and read on
 * another. The readers return copies, which later posts do not change. Pointer posts through
 * either call also move a stored position that pointerLocation answers, so code that moves the
 * pointer and then asks for it sees its own move.
 */
#include "host/CoreGraphics/fake/VHostCGEventFake.h"

#include <cstring>

std::shared_ptr<VHostCGEventFake> VHostCGEventFake::install()
{
    auto fake = std::make_shared<VHostCGEventFake>();
    VHostCGEventPoster::setForTesting(fake);
    return fake;
}

void VHostCGEventFake::uninstall()
{
    VHostCGEventPoster::setForTesting(nullptr);
}

void VHostCGEventFake::post(const VHostCGEvent& event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.push_back(event);
    if (!VHostCGEventBatchOpen())
        ++m_unbatchedPosts;
    // Scroll and key events leave the stored pointer alone, whatever their x and y hold.
    if (event.type != kVHostCGEventScrollWheel && event.type != kVHostCGEventKeyDown
        && event.type != kVHostCGEventKeyUp) {
        m_x = event.x;
        m_y = event.y;
    }
}

int32_t VHostCGEventFake::postMouseEvent(double x, double y, bool, const bool buttons[8])
{
    std::lock_guard<std::mutex> guard(m_lock);
    RootMouse mouse { x, y, {} };
    // The parameter is a pointer despite its array form, so the size comes from the record's own
    // array of eight.
    std::memcpy(mouse.buttons, buttons, sizeof(mouse.buttons));
    m_rootMice.push_back(mouse);
    m_x = x;
    m_y = y;
    return 0;
}

int32_t VHostCGEventFake::postKeyboardEvent(uint16_t character, uint16_t keyCode, bool keyDown)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_rootKeys.push_back({ character, keyCode, keyDown });
    return 0;
}

void VHostCGEventFake::pointerLocation(double* x, double* y)
{
    std::lock_guard<std::mutex> guard(m_lock);
    *x = m_x;
    *y = m_y;
}

bool VHostCGEventFake::postedRecently(double, double)
{
    return false;
}

std::vector<VHostCGEvent> VHostCGEventFake::events()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

std::vector<VHostCGEventFake::RootMouse> VHostCGEventFake::rootMice()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rootMice;
}

std::vector<VHostCGEventFake::RootKey> VHostCGEventFake::rootKeys()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rootKeys;
}

void VHostCGEventFake::flush()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_flushes;
}

size_t VHostCGEventFake::flushes()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_flushes;
}

size_t VHostCGEventFake::unbatchedPosts()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_unbatchedPosts;
}

// The pointer position stays, so pointerLocation still answers the last posted place after a
// clear.
void VHostCGEventFake::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_flushes = 0;
    m_unbatchedPosts = 0;
    m_events.clear();
    m_rootMice.clear();
    m_rootKeys.clear();
}

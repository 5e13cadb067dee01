/*
 * Implements the move-only timer handle and the two ways to get a loop. A handle with id -1 owns
 * no timer, so invalidate may be called repeatedly.
 */
#include "foundation/threads/VRunLoop.h"

#include "foundation/base/VClassFactory.h"

#include <mutex>

VRunLoopTimer::VRunLoopTimer(VSmartPtr<VRunLoop> loop, int64_t id) : m_loop(std::move(loop)), m_id(id) { }

VRunLoopTimer::VRunLoopTimer(VRunLoopTimer&& other) noexcept : m_loop(std::move(other.m_loop)), m_id(other.m_id)
{
    // Otherwise the destructor of the moved-from handle could remove the timer that now belongs to
    // this one.
    other.m_id = -1;
}

VRunLoopTimer& VRunLoopTimer::operator=(VRunLoopTimer&& other) noexcept
{
    if (this != &other) {
        // The timer held so far is removed first, or nothing would own it.
        invalidate();
        m_loop = std::move(other.m_loop);
        m_id = other.m_id;
        other.m_id = -1;
    }
    return *this;
}

void VRunLoopTimer::invalidate()
{
    if (m_id >= 0 && m_loop)
        m_loop->removeTimer(m_id);
    m_loop = nullptr;
    m_id = -1;
}

VSmartPtr<VRunLoop> VRunLoop::create() { return VClassFactory::create<VRunLoop>(); }

VSmartPtr<VRunLoop> VRunLoop::mainRunLoop()
{
    // A static holder, so the cached loop is released when the process exits.
    static std::mutex mutex;
    static VSmartPtr<VRunLoop> cached;
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached)
        cached = create();
    return cached;
}

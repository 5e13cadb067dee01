#include "foundation/threads/VOutboxMutex.h"

void VOutboxMutex::lock()
{
    m_mutex.lock();
    if (m_depth++ == 0)
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void VOutboxMutex::unlock()
{
    if (--m_depth > 0) {
        m_mutex.unlock();
        return;
    }
    std::vector<std::function<void()>> calls;
    calls.swap(m_calls);
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
    // A call may lock again and queue more, which its own release makes.
    // NOTE: the object that owns this mutex may be gone once the last call
    // has let go of it, so nothing here touches the members any more.
    for (std::function<void()>& call : calls) {
        call();
        call = nullptr;
    }
}

void VOutboxMutex::defer(std::function<void()> call)
{
    if (!call)
        return;
    if (!isHeldByCurrentThread()) {
        call();
        return;
    }
    m_calls.push_back(std::move(call));
}

VOutboxMutex::Release::Release(VOutboxMutex& mutex) : m_mutex(mutex)
{
    if (!m_mutex.isHeldByCurrentThread())
        return;
    m_depth = m_mutex.m_depth;
    m_calls.swap(m_mutex.m_calls);
    m_mutex.m_depth = 0;
    m_mutex.m_owner.store(std::thread::id(), std::memory_order_relaxed);
    for (int i = 0; i < m_depth; ++i)
        m_mutex.m_mutex.unlock();
}

VOutboxMutex::Release::~Release()
{
    if (m_depth == 0)
        return;
    for (int i = 0; i < m_depth; ++i)
        m_mutex.m_mutex.lock();
    m_mutex.m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_mutex.m_depth = m_depth;
    // Calls another holder queued meanwhile were made at its own release.
    for (std::function<void()>& call : m_calls)
        m_mutex.m_calls.push_back(std::move(call));
}

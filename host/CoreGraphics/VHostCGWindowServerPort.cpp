/*
 * Turns a back-end's report of the window server's death into at most one callback on the main
 * thread. The port and each queued task hold the same heap state, and whichever of death,
 * invalidation or destruction takes its mutex first settles whether the callback runs. New ports
 * come from the test factory when one is set, else from X11.
 */
#include "host/CoreGraphics/VHostCGWindowServerPort.h"

#include "host/Foundation/VHostMainThread.h"

// What the port and a queued invalidation share, so that an invalidation
// queued just before the port was released finds it gone.
struct VHostCGWindowServerPort::Shared {
    std::mutex mutex;
    VHostCGWindowServerPort* port = nullptr;
    InvalidationCallback callback;
    // Set by invalidate or by the first death delivered; a later death task sees it and returns.
    bool fired = false;
};

namespace {

std::mutex gFactoryMutex;
VHostCGWindowServerPort::Factory gFactory;

}

std::shared_ptr<VHostCGWindowServerPort> createX11WindowServerPort();

VHostCGWindowServerPort::~VHostCGWindowServerPort()
{
    if (m_shared) {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->port = nullptr;
        m_shared->callback = nullptr;
    }
}

std::shared_ptr<VHostCGWindowServerPort> VHostCGWindowServerPort::create()
{
    Factory factory;
    {
        // The factory is copied out and called without the lock, so it may itself call
        // setFactoryForTesting.
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gFactory;
    }
    if (factory)
        return factory();
    return createX11WindowServerPort();
}

void VHostCGWindowServerPort::setFactoryForTesting(Factory factory)
{
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gFactory = std::move(factory);
}

std::shared_ptr<VHostCGWindowServerPort::Shared> VHostCGWindowServerPort::shared()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_shared) {
        m_shared = std::make_shared<Shared>();
        m_shared->port = this;
    }
    return m_shared;
}

void VHostCGWindowServerPort::setInvalidationCallback(InvalidationCallback callback)
{
    std::shared_ptr<Shared> state = shared();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->callback = std::move(callback);
}

void VHostCGWindowServerPort::invalidate()
{
    m_valid = false;
    std::shared_ptr<Shared> state = shared();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->fired = true;
        state->callback = nullptr;
    }
    stopWatching();
}

void VHostCGWindowServerPort::died()
{
    std::shared_ptr<Shared> state = shared();
    // The task captures the state, not the port, so it can run after the port's destruction and
    // find a null pointer.
    VHostMainThread::perform([state] {
        InvalidationCallback callback;
        VHostCGWindowServerPort* port = nullptr;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->fired || !state->port)
                return;
            state->fired = true;
            port = state->port;
            port->m_valid = false;
            // Moved out to run after the unlock, since the callback may call invalidate, which
            // takes this same mutex.
            callback = std::move(state->callback);
            state->callback = nullptr;
        }
        if (callback)
            callback(port);
    });
}

/*
 * Passes an input stream's reads and readability waits to the socket it holds. The mutex guards
 * that reference: waitReadable copies it and waits unlocked, while read keeps the mutex through
 * the receive. cancel takes the reference away, after which both answer kVResultFail.
 */
#include "foundation/net/VSocketInputStream.h"

#include "foundation/net/VSocket.h"

VSocketInputStream::VSocketInputStream(const VSmartPtr<VSocket>& socket) : m_socket(socket) { }

VSocketInputStream::~VSocketInputStream() = default;

VSmartPtr<VSocketInputStream> VSocketInputStream::create(const VSmartPtr<VSocket>& socket)
{
    return newObject<VSocketInputStream>(socket);
}

VResult VSocketInputStream::waitReadable(double timeoutSeconds)
{
    // This reference keeps the socket alive through the wait even if cancel gives up m_socket
    // meanwhile.
    VSmartPtr<VSocket> socket;
    {
        VMutexLocker locker(m_mutex);
        socket = m_socket;
    }
    if (!socket)
        return kVResultFail;
    return socket->waitReadable(timeoutSeconds);
}

VResult VSocketInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    if (!m_socket)
        return kVResultFail;
    uint64_t received = 0;
    VResult result = m_socket->receive(buffer, length, &received, nullptr);
    // On a failure the caller's count stays untouched and the stream's total does not grow.
    if (result.m_code >= 0) {
        if (count)
            *count = received;
        addBytesRead(received);
    }
    return result;
}

void VSocketInputStream::cancel()
{
    VInputStream::cancel();
    VSmartPtr<VSocket> socket;
    {
        VMutexLocker locker(m_mutex);
        socket = std::move(m_socket);
        // Cancelling under the mutex keeps a read from starting on a socket
        // that is going away.
        if (socket)
            socket->cancel();
    }
}

VSmartPtr<MRunLoopSource> VSocketInputStream::runLoopSource()
{
    VMutexLocker locker(m_mutex);
    return VSmartPtr<MRunLoopSource>(m_socket ? static_cast<MRunLoopSource*>(m_socket.get()) : nullptr);
}

VSmartPtr<VSocket> VSocketInputStream::socket()
{
    VMutexLocker locker(m_mutex);
    return m_socket;
}

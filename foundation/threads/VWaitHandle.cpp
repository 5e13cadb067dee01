/*
 * Turns a pipe into an event that can be polled: signal writes one byte, reset reads it back, and
 * wait polls the read end without consuming anything, so the handle stays signalled until reset.
 * The flag m_signalled mirrors the byte and keeps it to one.
 */
#include "foundation/threads/VWaitHandle.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VPipe.h"
#include "foundation/threads/VResultPosix.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

VSmartPtr<VWaitHandle> VWaitHandle::create()
{
    VSmartPtr<VWaitHandle> handle(new VWaitHandlePosix);
    if (handle->open().isFailure())
        return nullptr;
    return handle;
}

VWaitHandlePosix::~VWaitHandlePosix()
{
    if (m_readDescriptor >= 0)
        close(m_readDescriptor);
    if (m_writeDescriptor >= 0)
        close(m_writeDescriptor);
}

VResult VWaitHandlePosix::open()
{
    int descriptors[2];
    if (pipe(descriptors) != 0)
        return VResultPosix::lastError();
    if (!setNoSigPipe(descriptors[0]))
        logMessage("VWaitHandlePosix", this, 3, "F_SETNOSIGPIPE on read fail");
    bool writeOption = setNoSigPipe(descriptors[1]);
    if (!writeOption)
        logMessage("VWaitHandlePosix", this, 3, "F_SETNOSIGPIPE on write fail");
    // Stored before the result is decided, so that the destructor closes both ends even when open
    // reports failure.
    VMutexLocker locker(m_mutex);
    m_readDescriptor = descriptors[0];
    m_writeDescriptor = descriptors[1];
    return writeOption ? VResult(0) : VResultPosix::lastError();
}

void VWaitHandlePosix::signal()
{
    VMutexLocker locker(m_mutex);
    if (m_signalled)
        return;
    m_signalled = true;
    uint8_t byte = 0;
    ssize_t written = write(m_writeDescriptor, &byte, 1);
    if (written != 1)
        logMessage("VWaitHandlePosix", this, 3, "wait handle signal fail %d", int(written));
}

void VWaitHandlePosix::reset()
{
    VMutexLocker locker(m_mutex);
    if (!m_signalled)
        return;
    m_signalled = false;
    uint8_t byte;
    ssize_t got;
    // The flag guarantees a byte to read, so this does not block for lack of one. An interrupted
    // read is repeated, since a byte left behind would keep the descriptor readable after the
    // reset.
    do {
        got = read(m_readDescriptor, &byte, 1);
    } while (got < 0 && errno == EINTR);
}

VResult VWaitHandlePosix::wait(double seconds)
{
    int32_t descriptor;
    {
        // Held only to copy the descriptor; holding it during poll would block the signal being
        // waited for.
        VMutexLocker locker(m_mutex);
        descriptor = m_readDescriptor;
    }
    struct pollfd entry = {};
    entry.fd = descriptor;
    entry.events = POLLIN;
    // Fractions of a millisecond are cut off, so 0.0005 polls once without waiting and 1.5 gives
    // 1500.
    int milliseconds = seconds < 0 ? -1 : (seconds * 1000.0 > 2147483647.0 ? 2147483647 : int(seconds * 1000.0));
    int ready = poll(&entry, 1, milliseconds);
    if (ready <= 0)
        return kVResultTimeout;
    if (entry.revents & POLLIN)
        return 0;
    return kVResultFail;
}

int32_t VWaitHandlePosix::readDescriptor()
{
    VMutexLocker locker(m_mutex);
    return m_readDescriptor;
}

/*
 * Runs system calls on one descriptor under a mutex and turns their outcome into result codes. The
 * shared state is m_fd: -1 means closed, and the methods that use the descriptor check for it
 * after locking. A read or write makes a single transfer that may be short, so a caller that needs
 * all bytes has to loop.
 */
#include "foundation/io/VFileHandlePosix.h"

#include "foundation/containers/VData.h"
#include "foundation/threads/VResultPosix.h"
#include "foundation/threads/VTime.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The longest single wait, so that a close from another thread is noticed
// soon.
constexpr double kWaitSlice = 0.5;

// One read or write never asks the system for more than it hands out at once.
constexpr uint64_t kMaximumTransfer = 0x7ffff000;

// Waits are durations, measured on the monotonic clock.
double monotonicSeconds()
{
    return monotonicMicroseconds().seconds();
}

}

VFileHandlePosix::VFileHandlePosix(int32_t descriptor, bool closeOnRelease)
    : m_closeOnRelease(closeOnRelease), m_fd(descriptor)
{
}

VFileHandlePosix::~VFileHandlePosix()
{
    if (m_fd != -1 && m_closeOnRelease)
        ::close(m_fd);
}

int32_t VFileHandlePosix::openDescriptor(const char* path, int flags, int mode)
{
    int descriptor;
    // Setting O_CLOEXEC in the open itself leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    do
        descriptor = ::open(path, flags | O_CLOEXEC, mode);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

VResult VFileHandlePosix::lastErrorCode()
{
    return VResultPosix::lastError();
}

// Polls in slices until data, an error, a close or the end of the time. A wait of 1.2 seconds
// polls for 500, 500 and then about 200 milliseconds.
VResult VFileHandlePosix::waitForData(double seconds)
{
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return kVResultNotReady;
    double start = monotonicSeconds();
    int ready = 0;
    int pollError = 0;
    short events = 0;
    bool closed = false;
    for (;;) {
        int milliseconds = -1;
        if (seconds >= 0) {
            double remaining = seconds - (monotonicSeconds() - start);
            if (remaining > kWaitSlice)
                remaining = kWaitSlice;
            if (remaining < 0)
                remaining = 0;
            // The fraction is cut off, so the last polls may take 0 milliseconds until the time
            // has passed.
            milliseconds = int(remaining * 1000);
        }
        // The descriptor is copied while the lock is held, as m_fd may change once it is released.
        struct pollfd entry = { m_fd, POLLIN, 0 };
        lock.unlock();
        ready = ::poll(&entry, 1, milliseconds);
        // Saved at once, because taking the lock again may change errno.
        pollError = errno;
        lock.relock();
        events = entry.revents;
        // Checked before the poll's answer, which may concern a descriptor that is already closed
        // or whose number is reused.
        if (m_fd == -1) {
            closed = true;
            break;
        }
        // An interrupted poll counts as a slice in which nothing came.
        if (ready < 0 && pollError == EINTR)
            ready = 0;
        if (ready != 0)
            break;
        if (seconds < 0)
            continue;
        if (seconds == 0 || monotonicSeconds() - start > seconds)
            break;
    }
    if (closed)
        return kVResultCancelled;
    if (ready == 0)
        return kVResultSocketEmpty;
    if (ready < 0) {
        errno = pollError;
        return VResultPosix::lastError();
    }
    // Data goes before the hang-up: a pipe whose writer has gone can report both, and its
    // remaining bytes must still be read.
    if (events & POLLIN)
        return 0;
    if (events & (POLLERR | POLLNVAL))
        return -1;
    if (events & POLLHUP)
        return kVResultEOF;
    return 0;
}

VResult VFileHandlePosix::read(void* buffer, uint64_t size, int64_t* count)
{
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return -1;
    if (size > kMaximumTransfer)
        size = kMaximumTransfer;
    ssize_t got;
    do
        got = ::read(m_fd, buffer, size);
    while (got < 0 && errno == EINTR);
    if (count)
        *count = got;
    if (got == 0)
        return kVResultEOF;
    if (got < 0)
        return VResultPosix::lastError();
    return 0;
}

VResult VFileHandlePosix::write(const void* bytes, uint64_t length, int64_t* count)
{
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return -1;
    if (length > kMaximumTransfer)
        length = kMaximumTransfer;
    ssize_t written;
    do
        written = ::write(m_fd, bytes, length);
    while (written < 0 && errno == EINTR);
    // A failure leaves count untouched, unlike in read.
    if (written < 0)
        return -1;
    if (count)
        *count = written;
    return 0;
}

int64_t VFileHandlePosix::seekToEndOfFile()
{
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return -1;
    off_t offset = ::lseek(m_fd, 0, SEEK_END);
    return offset < 0 ? -1 : int64_t(offset);
}

VResult VFileHandlePosix::seekToFileOffset(uint64_t offset)
{
    VMutexLocker lock(m_mutex);
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (m_fd == -1 || offset > uint64_t(INT64_MAX))
        return -1;
    return ::lseek(m_fd, off_t(offset), SEEK_SET) < 0 ? -1 : 0;
}

int64_t VFileHandlePosix::offsetInFile()
{
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return -1;
    off_t offset = ::lseek(m_fd, 0, SEEK_CUR);
    return offset < 0 ? -1 : int64_t(offset);
}

VResult VFileHandlePosix::unsupportedOperation()
{
    return -1;
}

VSmartPtr<VMutableData> VFileHandlePosix::readDataToEndOfFile()
{
    // Holding the lock across the base method keeps other threads using this handle from moving
    // the offset between its seeks and its read. The base method calls locking methods of this
    // same object, so the mutex must allow the same thread to lock it again.
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return nullptr;
    return VFileHandle::readDataToEndOfFile();
}

VResult VFileHandlePosix::synchronizeFile()
{
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return -1;
    if (::fsync(m_fd) != 0)
        return VResultPosix::lastError();
    return 0;
}

// Closes the descriptor even when the handle was made not to close it on release; a second call
// answers -1.
VResult VFileHandlePosix::closeFile()
{
    VMutexLocker lock(m_mutex);
    if (m_fd == -1)
        return -1;
    int result = ::close(m_fd);
    // NOTE: Linux releases the descriptor even when close reports a failure,
    // so keeping it would later close whatever file reuses the number.
    m_fd = -1;
    if (result != 0)
        return VResultPosix::lastError();
    return 0;
}

int32_t VFileHandlePosix::fileDescriptor()
{
    VMutexLocker lock(m_mutex);
    // The number is a snapshot: once the lock is released, another thread may close the
    // descriptor.
    return m_fd;
}

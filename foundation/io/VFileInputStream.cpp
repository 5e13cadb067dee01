/*
 * Reads bytes from a file handle that can be set, replaced or closed while another thread is using
 * the stream. Each operation first takes its own counted reference through fileHandle, which holds
 * the mutex just long enough to copy the pointer, and then works on the handle with the mutex
 * released. A thread waiting in waitReadable therefore never holds the lock that cancel needs to
 * reach the same handle. Until a handle is set, operations answer a failure value instead of
 * touching one.
 */
#include "foundation/io/VFileInputStream.h"

#include "foundation/io/VFileHandle.h"
#include "foundation/text/VString.h"


VFileInputStream::VFileInputStream() = default;

VFileInputStream::~VFileInputStream() = default;

VSmartPtr<VFileInputStream> VFileInputStream::createWithFileHandle(const VSmartPtr<VFileHandle>& handle)
{
    if (!handle)
        return nullptr;
    VSmartPtr<VFileInputStream> stream = newObject<VFileInputStream>();
    (void)stream->setFileHandle(handle);
    return stream;
}

VSmartPtr<VFileInputStream> VFileInputStream::inputStreamWithFileHandle(const VSmartPtr<VFileHandle>& handle)
{
    return createWithFileHandle(handle);
}

VSmartPtr<VFileInputStream> VFileInputStream::inputStreamWithPath(const VSmartPtr<VString>& path)
{
    VSmartPtr<VFileInputStream> stream = newObject<VFileInputStream>();
    if (stream->openForReading(path).m_code < 0)
        return nullptr;
    return stream;
}

// Unlike inputStreamWithPath, this keeps the result code. The caller's stream is assigned only on
// success, so after a failure it still holds what it held before.
VResult VFileInputStream::openInputStreamWithPath(const VSmartPtr<VString>& path, VSmartPtr<VFileInputStream>& stream)
{
    VSmartPtr<VFileInputStream> made = newObject<VFileInputStream>();
    VResult result = made->openForReading(path);
    if (result.m_code >= 0)
        stream = made;
    return result;
}

VSmartPtr<VFileInputStream> VFileInputStream::inputStream()
{
    return newObject<VFileInputStream>();
}

VSmartPtr<VFileHandle> VFileInputStream::fileHandle()
{
    VMutexLocker lock(m_mutex);
    return m_handle;
}

VResult VFileInputStream::waitReadable(double timeoutSeconds)
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    if (!handle)
        return kVResultNotReady;
    return handle->waitForData(timeoutSeconds);
}

VResult VFileInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    if (!handle)
        return -1;
    // A read on an idle pipe would block, out of reach of cancel.
    if (handle->waitForData(0.0).m_code == kVResultSocketEmpty)
        return kVResultSocketEmpty;
    // The handle counts in signed numbers while callers get an unsigned one, so a negative count
    // is reported as 0. The early returns above leave *count untouched.
    int64_t got = 0;
    VResult result = handle->read(buffer, length, &got);
    if (count)
        *count = got > 0 ? uint64_t(got) : 0;
    return result;
}

void VFileInputStream::cancel()
{
    VInputStream::cancel();
    // The handle is closed but stays in m_handle, so later calls still go to the closed handle and
    // not to the branch for a missing one.
    if (VSmartPtr<VFileHandle> handle = fileHandle())
        (void)handle->closeFile();
}

VSmartPtr<MRunLoopSource> VFileInputStream::runLoopSource()
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    return handle.cast<MRunLoopSource>();
}

VResult VFileInputStream::setFileHandle(const VSmartPtr<VFileHandle>& handle)
{
    if (!handle)
        return -1;
    VMutexLocker lock(m_mutex);
    m_handle = handle;
    return 0;
}

VResult VFileInputStream::openForReading(const VSmartPtr<VString>& path)
{
    VSmartPtr<VFileHandle> handle = VFileHandle::fileHandleForReadingAtPath(path);
    if (!handle)
        return -1;
    return setFileHandle(handle);
}

VResult VFileInputStream::seekToOffset(int64_t offset)
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    // A negative offset must be refused before the cast, which would turn -1 into
    // 18446744073709551615.
    if (!handle || offset < 0)
        return -1;
    return handle->seekToFileOffset(uint64_t(offset));
}

int64_t VFileInputStream::offset()
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    return handle ? handle->offsetInFile() : -1;
}

int64_t VFileInputStream::seekToEnd()
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    return handle ? handle->seekToEndOfFile() : -1;
}

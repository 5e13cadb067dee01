/*
 * Passes output through to a file handle that the stream shares by smart pointer. The mutex guards
 * only that pointer: an operation takes its own reference under the lock, then calls the handle
 * with the lock released. Replacing the handle during a slow write therefore neither waits for the
 * write nor frees the handle under it. A stream without a handle answers -1 until one is set or a
 * path is opened.
 */
#include "foundation/io/VFileOutputStream.h"

#include "foundation/io/VFileHandle.h"
#include "foundation/text/VString.h"


VFileOutputStream::VFileOutputStream() = default;

VFileOutputStream::~VFileOutputStream() = default;

VSmartPtr<VFileOutputStream> VFileOutputStream::outputStreamWithFileHandle(const VSmartPtr<VFileHandle>& handle)
{
    // With null refused here, the call to setFileHandle below cannot fail, so its result is
    // dropped.
    if (!handle)
        return nullptr;
    VSmartPtr<VFileOutputStream> stream = newObject<VFileOutputStream>();
    (void)stream->setFileHandle(handle);
    return stream;
}

VSmartPtr<VFileOutputStream> VFileOutputStream::outputStreamWithStandardOutput()
{
    return outputStreamWithFileHandle(VFileHandle::fileHandleWithStandardOutput());
}

VSmartPtr<VFileOutputStream> VFileOutputStream::outputStream()
{
    return newObject<VFileOutputStream>();
}

VSmartPtr<VFileOutputStream> VFileOutputStream::outputStreamToPath(const VSmartPtr<VString>& path)
{
    VSmartPtr<VFileOutputStream> stream = newObject<VFileOutputStream>();
    if (stream->openForWriting(path).m_code < 0)
        return nullptr;
    return stream;
}

VResult VFileOutputStream::openOutputStreamToPath(const VSmartPtr<VString>& path, VSmartPtr<VFileOutputStream>& stream)
{
    VSmartPtr<VFileOutputStream> made = newObject<VFileOutputStream>();
    VResult result = made->openForWriting(path);
    // On failure the caller's stream keeps whatever it held before.
    if (result.m_code >= 0)
        stream = made;
    return result;
}

VSmartPtr<VFileHandle> VFileOutputStream::fileHandle()
{
    VMutexLocker lock(m_mutex);
    return m_handle;
}

VResult VFileOutputStream::write(const void* bytes, uint64_t length)
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    if (!handle)
        return -1;
    int64_t written = 0;
    VResult result = handle->write(bytes, length, &written);
    if (result.m_code < 0)
        return result;
    // A write of 10 bytes of which the handle took 4 gives -103; the 4 is not passed on.
    return uint64_t(written) == length ? 0 : -103;
}

VResult VFileOutputStream::setFileHandle(const VSmartPtr<VFileHandle>& handle)
{
    if (!handle)
        return -1;
    VMutexLocker lock(m_mutex);
    m_handle = handle;
    return 0;
}

VResult VFileOutputStream::openForWriting(const VSmartPtr<VString>& path)
{
    // A failed open returns before the member is touched, so an earlier handle stays in use.
    VSmartPtr<VFileHandle> handle = VFileHandle::fileHandleForWritingAtPath(path);
    if (!handle)
        return -1;
    return setFileHandle(handle);
}

VResult VFileOutputStream::flush()
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    if (!handle)
        return -1;
    return handle->synchronizeFile();
}

VResult VFileOutputStream::seekToOffset(int64_t offset)
{
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (offset < 0)
        return -1;
    VSmartPtr<VFileHandle> handle = fileHandle();
    if (!handle)
        return -1;
    return handle->seekToFileOffset(uint64_t(offset));
}

int64_t VFileOutputStream::offset()
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    return handle ? handle->offsetInFile() : -1;
}

int64_t VFileOutputStream::seekToEnd()
{
    VSmartPtr<VFileHandle> handle = fileHandle();
    return handle ? handle->seekToEndOfFile() : -1;
}

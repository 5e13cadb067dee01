/*
 * Makes POSIX handles from paths and descriptors, and reads the rest of a file through the
 * handle's own virtual operations. Paths go through openPath: the create functions pass its result
 * code on, while the fileHandle functions use openOrEmpty, which turns a failure into a null
 * handle. A handle opened from a path owns its descriptor; for a given descriptor the caller
 * decides.
 */
#include "foundation/io/VFileHandle.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VFileHandlePosix.h"
#include "foundation/text/VString.h"

#include <fcntl.h>

namespace {

// The most that one read of a whole file takes in.
constexpr int64_t kMaximumReadToEnd = 2147483647;

// Clears the caller's handle first, so that a failure leaves no older one in it.
VResult openPath(const VSmartPtr<VString>& path, int flags, VSmartPtr<VFileHandle>& handle)
{
    handle.reset();
    const char* representation = path ? path->fileSystemRepresentation() : nullptr;
    if (!representation || !*representation)
        return kVResultFileNoSuchFile;
    // The mode counts only when O_CREAT makes a new file, and the process's umask still takes bits
    // away.
    int32_t descriptor = VFileHandlePosix::openDescriptor(representation, flags, 0644);
    if (descriptor < 0)
        return VFileHandlePosix::lastErrorCode();
    handle = newObject<VFileHandlePosix>(descriptor, true);
    return 0;
}

VSmartPtr<VFileHandle> openOrEmpty(const VSmartPtr<VString>& path, int flags)
{
    VSmartPtr<VFileHandle> handle;
    if (openPath(path, flags, handle).m_code < 0)
        return nullptr;
    return handle;
}

}

// Measures the rest by seeking to the end and back, so a pipe, which cannot seek, gives null. At
// offset 30 of a 100-byte file, size is 100 and remaining 70, and the offset returns to 30 before
// the read.
VSmartPtr<VMutableData> VFileHandle::readDataToEndOfFile()
{
    int64_t offset = offsetInFile();
    if (offset < 0)
        return nullptr;
    int64_t size = seekToEndOfFile();
    if (size < 0)
        return nullptr;
    if (seekToFileOffset(uint64_t(offset)).m_code != 0)
        return nullptr;
    int64_t remaining = size - offset;
    // The offset may lie past the end of the file, which would make the length negative.
    if (remaining < 0)
        remaining = 0;
    if (remaining > kMaximumReadToEnd)
        remaining = kMaximumReadToEnd;
    VSmartPtr<VMutableData> data = VMutableData::dataWithLength(uint64_t(remaining));
    int64_t count = 0;
    if (read(data->mutableBytes(), uint64_t(remaining), &count).m_code != 0 || count < 0)
        return nullptr;
    // One read may bring less than was measured, so the object is cut to what came.
    data->setLength(uint64_t(count));
    return data;
}

VSmartPtr<VFileHandle> VFileHandle::fileHandleForReadingAtPath(const VSmartPtr<VString>& path)
{
    return openOrEmpty(path, O_RDONLY);
}

VSmartPtr<VFileHandle> VFileHandle::fileHandleForWritingAtPath(const VSmartPtr<VString>& path)
{
    return openOrEmpty(path, O_WRONLY | O_CREAT | O_TRUNC);
}

VSmartPtr<VFileHandle> VFileHandle::fileHandleForAppendingAtPath(const VSmartPtr<VString>& path)
{
    // With O_APPEND the system puts each write at the current end, whatever the offset.
    return openOrEmpty(path, O_WRONLY | O_APPEND);
}

VSmartPtr<VFileHandle> VFileHandle::fileHandleWithFileDescriptor(int32_t descriptor, bool closeOnRelease)
{
    return newObject<VFileHandlePosix>(descriptor, closeOnRelease);
}

VSmartPtr<VFileHandle> VFileHandle::fileHandleWithStandardInput()
{
    // Closing descriptor 0 on release would let the next opened file become the standard input.
    return fileHandleWithFileDescriptor(0, false);
}

VSmartPtr<VFileHandle> VFileHandle::fileHandleWithStandardOutput()
{
    return fileHandleWithFileDescriptor(1, false);
}

VSmartPtr<VFileHandle> VFileHandle::fileHandleWithStandardError()
{
    return fileHandleWithFileDescriptor(2, false);
}

VResult VFileHandle::createFileHandleForReadingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle)
{
    return openPath(path, O_RDONLY, handle);
}

VResult VFileHandle::createFileForWritingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle)
{
    return openPath(path, O_WRONLY | O_CREAT | O_TRUNC, handle);
}

VResult VFileHandle::createFileHandleForAppendingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle)
{
    return openPath(path, O_WRONLY | O_APPEND, handle);
}

VResult VFileHandle::createWithFileDescriptor(int32_t descriptor, bool closeOnRelease, VSmartPtr<VFileHandle>& handle)
{
    handle = newObject<VFileHandlePosix>(descriptor, closeOnRelease);
    return 0;
}

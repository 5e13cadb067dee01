/*
 * Supplies the behaviour that file managers share, built on file handles and on a few virtual
 * primitives that a platform class fills in. Whole-file reads and writes open their handles
 * through the virtual createFileHandle methods, so an override of those changes them too.
 * Operations that need system support, such as links, copies, moves and bookmarks, answer a
 * failure or false here until a subclass overrides them.
 */
#include "foundation/io/VFileManager.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDirectoryEnumerator.h"
#include "foundation/io/VFileHandle.h"

namespace {

// The largest file that contentsAtPath takes in.
constexpr int64_t kMaximumContentsSize = 2147483646;

}

VSmartPtr<VFileManager> VFileManager::defaultManager()
{
    return VClassFactory::singleton<VFileManager>();
}

VSmartPtr<VData> VFileManager::contentsAtPath(const VSmartPtr<VString>& path)
{
    VSmartPtr<VFileHandle> handle;
    if (createFileHandleForReadingAtPath(path, handle).m_code < 0 || !handle)
        return nullptr;
    // The size is taken by moving to the end, which also shows whether the handle can seek at all;
    // a negative answer counts as failure.
    int64_t size = handle->seekToEndOfFile();
    if (size < 0 || size > kMaximumContentsSize)
        return nullptr;
    if (size == 0)
        return VData::dataWithBytes(nullptr, 0);
    // Measuring left the position at the end, so without this step the first read would find no
    // bytes.
    if (handle->seekToFileOffset(0).m_code != 0)
        return nullptr;
    VSmartPtr<VMutableData> data = VMutableData::dataWithLength(uint64_t(size));
    if (!data || data->length() != uint64_t(size))
        return nullptr;
    // One read may deliver less than asked (a file that shrank, a signal):
    // read on until the size is reached or the file ends, and keep only the
    // bytes that were read.
    uint64_t total = 0;
    // With a size of 10 and a first read of 6, the second asks for 4 bytes at position 6. If the
    // file ends there, the result is cut to 6 bytes. Bytes appended after the size was measured
    // are not read.
    while (total < uint64_t(size)) {
        int64_t count = 0;
        VResult result = handle->read(data->mutableBytes() + total, uint64_t(size) - total, &count);
        if (result.m_code == kVResultEOF)
            break;
        // A read that succeeds with no bytes is treated as a failure, since going on would repeat
        // it without end.
        if (result.m_code < 0 || count <= 0)
            return nullptr;
        total += uint64_t(count);
    }
    data->setLength(total);
    return data;
}

VResult VFileManager::createFileAtPath(const VSmartPtr<VString>& path, const VSmartPtr<VData>& data)
{
    // Checked before the file is opened, because opening for writing would already have truncated
    // an existing one.
    if (!data)
        return -1;
    VSmartPtr<VFileHandle> handle;
    if (createFileHandleForWritingAtPath(path, handle).m_code < 0 || !handle)
        return -1;
    int64_t written = 0;
    if (handle->write(data->bytes(), data->length(), &written).m_code < 0)
        return -1;
    // A short write counts as failure even when the handle reported success.
    return uint64_t(written) == data->length() ? 0 : -1;
}

bool VFileManager::fileExistsAtPath(const VSmartPtr<VString>& path, bool* isDirectory)
{
    // Links are followed, so where the primitive uses stat a link whose target is gone counts as
    // missing.
    return fileExistsAtPathTraversing(path, true, isDirectory);
}

bool VFileManager::isSymbolicLinkAtPath(const VSmartPtr<VString>&)
{
    return false;
}

VResult VFileManager::setAttributesOfItemAtPath(const VSmartPtr<VDictionary>&, const VSmartPtr<VString>&)
{
    return -1;
}

VSmartPtr<VDirectoryEnumerator> VFileManager::enumeratorAtPath(const VSmartPtr<VString>& path)
{
    VSmartPtr<VDirectoryEnumerator> enumerator;
    // The result code is dropped here; callers that need the reason use createEnumeratorAtPath.
    if (createEnumeratorAtPath(path, enumerator).m_code < 0)
        return nullptr;
    return enumerator;
}

VResult VFileManager::copyItemAtPath(const VSmartPtr<VString>&, const VSmartPtr<VString>&)
{
    return -1;
}

VResult VFileManager::moveItemAtPath(const VSmartPtr<VString>&, const VSmartPtr<VString>&)
{
    return -1;
}

VResult VFileManager::createSymbolicLinkAtPath(const VSmartPtr<VString>&, const VSmartPtr<VString>&)
{
    return -1;
}

VResult VFileManager::destinationOfSymbolicLinkAtPath(const VSmartPtr<VString>&, VSmartPtr<VString>&)
{
    return kVResultNotImplemented;
}

VResult VFileManager::clearNodeFlagsAtPath(const VSmartPtr<VString>&)
{
    return -1;
}

VResult VFileManager::createFileHandleForReadingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle)
{
    return VFileHandle::createFileHandleForReadingAtPath(path, handle);
}

VResult VFileManager::createFileHandleForWritingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle)
{
    return VFileHandle::createFileForWritingAtPath(path, handle);
}

VResult VFileManager::createFileHandleForAppendingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle)
{
    return VFileHandle::createFileHandleForAppendingAtPath(path, handle);
}

VResult VFileManager::startAccessingSecurityScopedBookmark(const VSmartPtr<VData>&, VSmartPtr<VString>&)
{
    return -1;
}

VResult VFileManager::stopAccessingSecurityScopedBookmark(const VSmartPtr<VData>&)
{
    return -1;
}

VResult VFileManager::resolveBookmark(const VSmartPtr<VData>&, VSmartPtr<VString>&)
{
    return -1;
}

VResult VFileManager::createSecurityScopedBookmark(const VSmartPtr<VString>&, VSmartPtr<VData>&)
{
    return -1;
}

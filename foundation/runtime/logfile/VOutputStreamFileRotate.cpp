/*
 * Appends log data to one file and moves it into numbered copies once its counted size passes the
 * limit. The public calls take the mutex; open, writeLocked, rotateIfNeeded and shiftCopies run
 * under it and expect it to be held. A null m_stream is the shared sign that no file is open: a
 * failed open, write or rotation leaves it null, and the next write opens the file again.
 * m_currentSize is read from disk at open and from then on counted up by each write.
 */
#include "foundation/runtime/logfile/VOutputStreamFileRotate.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileManager.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/text/VString.h"

#include <sys/stat.h>

VOutputStreamFileRotate::VOutputStreamFileRotate() : m_fileManager(VFileManager::defaultManager()) { }

VOutputStreamFileRotate::~VOutputStreamFileRotate() = default;

// The values are stored before the open and kept when it fails, which is what lets a later write
// try the same path again.
VResult VOutputStreamFileRotate::openFile(const VSmartPtr<VString>& path, int64_t maxSize, int64_t maxCopies)
{
    VMutexLocker locker(m_rotateMutex);
    m_path = path;
    m_maxSize = maxSize;
    m_maxCopies = maxCopies;
    return open();
}

// For the path "app.log" and the number 2 this gives "app.log.2".
VSmartPtr<VString> VOutputStreamFileRotate::copyPath(int64_t number) const
{
    return VString::stringWithCStringFormat("%s.%lld", m_path->UTF8String(), static_cast<long long>(number));
}

namespace {
// Log files tell who connected from where and when: only their owner reads
// them, whatever mode an older file or the umask gave.
void keepPrivate(VFileOutputStream* stream)
{
    VSmartPtr<VFileHandle> handle = stream ? stream->fileHandle() : nullptr;
    if (handle && handle->fileDescriptor() >= 0)
        (void)fchmod(handle->fileDescriptor(), 0600);
}
}

// Continues an existing file or starts a new one. Bytes from an earlier run count towards the
// limit, so a file that is already too big is rotated here, before the next entry is added.
VResult VOutputStreamFileRotate::open()
{
    m_stream = nullptr;
    if (!m_path || !m_fileManager)
        return kVResultFail;
    VSmartPtr<VMutableDictionary> attributes = m_fileManager->attributesOfItemAtPath(m_path, nullptr);
    if (attributes) {
        m_currentSize = attributes->longLongForKey(kVFileManagerFileSize);
        VSmartPtr<VFileHandle> handle = VFileHandle::fileHandleForAppendingAtPath(m_path);
        m_stream = handle ? VFileOutputStream::outputStreamWithFileHandle(handle) : nullptr;
        if (!m_stream)
            return kVResultFail;
        keepPrivate(m_stream.get());
        return rotateIfNeeded();
    }
    m_currentSize = 0;
    // The status is dropped because the null stream left by a failure decides the result below.
    VSmartPtr<VFileOutputStream> stream;
    (void)VFileOutputStream::openOutputStreamToPath(m_path, stream);
    m_stream = stream;
    keepPrivate(m_stream.get());
    return m_stream ? VResult(kVResultOK) : VResult(kVResultFail);
}

VResult VOutputStreamFileRotate::write(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_rotateMutex);
    if (isClosed())
        return kVResultCancelled;
    // A failure that the open below logs comes back here on the same
    // thread: it is dropped, so a file that cannot be opened does not feed on
    // its own error lines.
    if (m_writing)
        return kVResultFail;
    // The mutex is recursive and so lets the same thread in again; this flag is what stops it.
    // Other threads wait at the lock and never see it set.
    m_writing = true;
    VResult result = writeLocked(bytes, length);
    m_writing = false;
    return result;
}

VResult VOutputStreamFileRotate::writeLocked(const void* bytes, uint64_t length)
{
    if (!m_stream) {
        VResult opened = open();
        if (opened < 0)
            consolePrintString(VSTR("Failed to open log file at %N"), m_path.get());
        if (!m_stream)
            return opened < 0 ? opened : VResult(kVResultFail);
    }
    VResult written = m_stream->write(bytes, length);
    if (written < 0) {
        // Dropping the stream makes the next write go through open, which reads the size from disk
        // again, so a partly written entry cannot leave the count wrong.
        m_stream = nullptr;
        return written;
    }
    m_currentSize += int64_t(length);
    return rotateIfNeeded();
}

void VOutputStreamFileRotate::close()
{
    VMutexLocker locker(m_rotateMutex);
    if (m_stream)
        m_stream->close();
    m_stream = nullptr;
    VOutputStream::close();
}

VResult VOutputStreamFileRotate::rotateIfNeeded()
{
    // A file of exactly the limit stays: with a limit of 100, a size of 100 is kept and 101
    // rotates.
    if (m_currentSize <= m_maxSize)
        return kVResultOK;
    // The stream has to go before the rename, or later writes would follow the old file to its new
    // name.
    m_stream = nullptr;
    VResult result = shiftCopies(1);
    if (result < 0)
        return result;
    result = m_fileManager->moveItemAtPath(m_path, copyPath(1));
    if (result >= 0) {
        m_currentSize = 0;
        VSmartPtr<VFileOutputStream> stream;
        (void)VFileOutputStream::openOutputStreamToPath(m_path, stream);
        m_stream = stream;
        keepPrivate(m_stream.get());
    }
    if (!m_stream)
        return kVResultFail;
    return result;
}

// Recurses to the highest copy first, so each target name is free before a file is moved to it.
// With five copies and a limit of 5, copy 5 is removed, then 4 becomes 5, down to 1 becoming 2.
// The first missing number ends the recursion, so copies beyond a gap stay where they are.
VResult VOutputStreamFileRotate::shiftCopies(int64_t number)
{
    VSmartPtr<VString> copy = copyPath(number);
    if (!m_fileManager->fileExistsAtPath(copy, nullptr))
        return kVResultOK;
    if (number < m_maxCopies) {
        VResult result = shiftCopies(number + 1);
        if (result < 0)
            return result;
        return m_fileManager->moveItemAtPath(copy, copyPath(number + 1));
    }
    return m_fileManager->removeItemAtPath(copy);
}

V_REGISTER_CLASS(VOutputStreamFileRotate)

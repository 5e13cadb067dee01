/*
 * Tracks where a receive session stands in the tree it is writing. openDestination puts the root
 * on a stack of folder paths and descriptors, enterFolder and leaveFolder push and pop it, and
 * setCurrentFile swaps the one file being written. The paths and descriptors grow and shrink
 * together, so their last elements name the same folder. Received times are applied only when a
 * file or folder is finished, since writing into it would change them again. The session's lock
 * guards this state.
 */
#include "Engine/KTP/FT/KTPFileServerSession.h"

#include "Engine/KTP/FT/KTPFTUtils.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VFolderDescriptors.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/threads/VResultPosix.h"

#include <fcntl.h>
#include <unistd.h>

KTPFileServerSession::KTPFileServerSession(int64_t number) : m_number(number) { }

KTPFileServerSession::~KTPFileServerSession()
{
    // Nothing is finished here: a file still current gets no times applied and is not removed from
    // disk.
    m_currentFile = nullptr;
    if (m_currentFileFolder >= 0)
        close(m_currentFileFolder);
    for (int descriptor : m_descriptors)
        close(descriptor);
}

VResult KTPFileServerSession::openDestination(const std::string& path)
{
    VMutexLocker locker(m_lock);
    // Every folder on the way entered by descriptor: the path was checked
    // with its links resolved, so a link on it now was swapped in since.
    int descriptor = VFolderDescriptors::openFolder(path);
    if (descriptor < 0)
        return VResultPosix::lastError();
    m_folders.push_back(path);
    m_descriptors.push_back(descriptor);
    return kVResultOK;
}

std::string KTPFileServerSession::currentFolder()
{
    VMutexLocker locker(m_lock);
    return m_folders.empty() ? std::string() : m_folders.back();
}

int64_t KTPFileServerSession::depth()
{
    VMutexLocker locker(m_lock);
    // The destination itself is depth 0, so three stacked folders give 2. An empty stack also
    // gives 0.
    return m_folders.empty() ? 0 : int64_t(m_folders.size()) - 1;
}

int KTPFileServerSession::currentFolderDescriptor()
{
    VMutexLocker locker(m_lock);
    // The session still owns this descriptor: the caller must not close it, and it is valid only
    // until that folder is left.
    return m_descriptors.empty() ? -1 : m_descriptors.back();
}

void KTPFileServerSession::setCurrentFile(const VSmartPtr<VFileHandle>& handle, const std::string& name, int64_t expected,
    const VSmartPtr<VDictionary>& attributes)
{
    VSmartPtr<VFileHandle> old;
    VMutexLocker locker(m_lock);
    old = m_currentFile;
    // Needs the old file's descriptor, so it must run before closeFile, and after the last write.
    if (old)
        (void)KTPFTUtils::applyTimes(old->fileDescriptor(), -1, std::string(), m_currentFileAttributes.get());
    m_currentFileAttributes = handle ? attributes : nullptr;
    m_currentFile = handle;
    m_currentFileName = handle ? name : std::string();
    m_currentFilePath = handle && !m_folders.empty() ? KTPFTUtils::joinPath(m_folders.back(), name) : std::string();
    // A descriptor of its own: the session may leave the file's folder while
    // the file is still current.
    if (m_currentFileFolder >= 0)
        close(m_currentFileFolder);
    m_currentFileFolder = handle && !m_descriptors.empty() ? fcntl(m_descriptors.back(), F_DUPFD_CLOEXEC, 0) : -1;
    m_written = 0;
    m_expected = handle ? expected : 0;
    // The old file is closed outside the lock, so a slow close does not hold up other callers.
    locker.unlock();
    if (old)
        (void)old->closeFile();
}

VSmartPtr<VFileHandle> KTPFileServerSession::currentFile()
{
    VMutexLocker locker(m_lock);
    return m_currentFile;
}

std::string KTPFileServerSession::currentFilePath()
{
    VMutexLocker locker(m_lock);
    return m_currentFilePath;
}

int64_t KTPFileServerSession::written()
{
    VMutexLocker locker(m_lock);
    return m_written;
}

int64_t KTPFileServerSession::expected()
{
    VMutexLocker locker(m_lock);
    return m_expected;
}

void KTPFileServerSession::addWritten(int64_t count)
{
    VMutexLocker locker(m_lock);
    m_written += count;
}

VResult KTPFileServerSession::removeCurrentFile()
{
    VMutexLocker locker(m_lock);
    if (!m_currentFile)
        return kVResultOK;
    std::string name = m_currentFileName;
    int folder = m_currentFileFolder;
    // Takes the folder descriptor over from the session. Otherwise setCurrentFile would close it
    // before unlinkat can use it.
    m_currentFileFolder = -1;
    locker.unlock();
    setCurrentFile(nullptr, std::string(), 0);
    VResult result = kVResultOK;
    if (folder < 0 || unlinkat(folder, name.c_str(), 0) != 0)
        result = VResultPosix::lastError();
    // Comes after lastError, because close may change errno.
    if (folder >= 0)
        close(folder);
    return result;
}

VResult KTPFileServerSession::enterFolder(const std::string& name, const VSmartPtr<VDictionary>& attributes)
{
    VMutexLocker locker(m_lock);
    // Refused once the depth has reached kMaximumDepth, and also before openDestination has
    // succeeded.
    if (m_descriptors.empty() || int64_t(m_folders.size()) - 1 >= kMaximumDepth)
        return kVResultFail;
    // A link or a plain file under this name makes the open fail. O_NOFOLLOW covers only the last
    // component, so name has to be a single one.
    int descriptor = openat(m_descriptors.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return VResultPosix::lastError();
    m_folders.push_back(KTPFTUtils::joinPath(m_folders.back(), name));
    m_descriptors.push_back(descriptor);
    // openDestination adds no attributes, so this fills the root's slot with null and keeps the
    // indexes in step.
    m_folderAttributes.resize(m_descriptors.size());
    m_folderAttributes.back() = attributes;
    return kVResultOK;
}

void KTPFileServerSession::leaveFolder()
{
    VMutexLocker locker(m_lock);
    // The destination stays on the stack, so a surplus call does nothing.
    if (m_folders.size() <= 1)
        return;
    m_folderAttributes.resize(m_descriptors.size());
    (void)KTPFTUtils::applyTimes(m_descriptors.back(), -1, std::string(), m_folderAttributes.back().get());
    m_folderAttributes.pop_back();
    close(m_descriptors.back());
    m_descriptors.pop_back();
    m_folders.pop_back();
}

bool KTPFileServerSession::isCancelled()
{
    VMutexLocker locker(m_lock);
    return m_cancelled;
}

void KTPFileServerSession::setCancelled()
{
    VMutexLocker locker(m_lock);
    // Only raises the flag; running work has to ask isCancelled to notice it.
    m_cancelled = true;
}

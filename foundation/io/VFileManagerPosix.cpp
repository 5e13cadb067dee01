/*
 * Carries out the file service with POSIX calls, and registers itself as the implementation that
 * the default manager hands out. Paths are first turned into system text by pathText, where null
 * means unusable, and system failures are turned from errno into result codes. Because errno
 * carries the reason from the failing call up to the method that reports it, cleanup on the way
 * saves and restores it. Copies go through TreeCopy, which walks both trees by descriptor, and
 * folder removal goes through VFolderDescriptors in a similar way. The remaining operations are
 * mostly single system calls on the path.
 */
#include "foundation/io/VFileManagerPosix.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VError.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VDirectoryEnumerator.h"
#include "foundation/io/VFolderDescriptors.h"
#include "foundation/system/VDate.h"
#include "foundation/threads/VResultPosix.h"
#include "host/BSD/VBSDFile.h"
#include "host/DiskArbitration/VHostDiskArbitration.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr const char kModule[] = "FileManagerPosix";
// Both the size allocated in TreeCopy::run and the size copyData asks read to fill, so the two
// must stay the same.
constexpr uint64_t kCopyBufferBytes = 128 * 1024;
// A link's target is at most one path long.
constexpr size_t kLinkBufferBytes = PATH_MAX;

// One null answer covers a null path, an empty one and one whose file system form is null or
// empty, so callers need a single test before a system call.
const char* pathText(const VSmartPtr<VString>& path)
{
    if (!path || !path->length())
        return nullptr;
    const char* text = path->fileSystemRepresentation();
    return text && *text ? text : nullptr;
}

// The path's text as pathText gives it; when there is none, complaint is
// logged for the caller, which answers its own failure.
const char* checkedPathText(const void* object, const VSmartPtr<VString>& path, int32_t level, const char* complaint)
{
    const char* text = pathText(path);
    if (!text)
        logMessage(kModule, object, level, "%s", complaint);
    return text;
}

// The bytes are taken as UTF-8. Callers check the result for null, which stands for a name or link
// target that could not be turned into a string.
VSmartPtr<VString> stringFromFileSystem(const char* text)
{
    return VString::stringWithCString(text, kVStringEncodingUTF8);
}

const char* codeName(VResult code)
{
    return resultCodeName(code.m_code);
}

VSmartPtr<VDate> dateOf(const struct timespec& time)
{
    // Seconds and nanoseconds are joined into one fraction: 10 s and 500000000 ns give 10.5.
    return VDate::dateWithTimeIntervalSince1970(double(time.tv_sec) + double(time.tv_nsec) / 1e9);
}

VString* typeOfMode(mode_t mode)
{
    // The type bits form one number and are not separate flags, so they are masked and compared
    // whole. A socket (0140000) also contains the bit of a regular file (0100000), and testing
    // single bits would confuse the two.
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return kVFileManagerFileTypeFIFO;
    case S_IFCHR:
        return kVFileManagerFileTypeCharacterSpecial;
    case S_IFDIR:
        return kVFileManagerFileTypeDirectory;
    case S_IFBLK:
        return kVFileManagerFileTypeBlockSpecial;
    case S_IFREG:
        return kVFileManagerFileTypeRegular;
    case S_IFLNK:
        return kVFileManagerFileTypeSymbolicLink;
    case S_IFSOCK:
        return kVFileManagerFileTypeSocket;
    default:
        return kVFileManagerFileTypeUnknown;
    }
}

// A name that begins with "." is hidden, as the system's browsers show it.
bool isHiddenName(const char* path)
{
    // For "/a/.b" the name is ".b" and counts as hidden; a path without a slash is itself the
    // name. Folders further up do not matter, so "/.a/b" is not hidden.
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return name[0] == '.';
}

// The failure of the system call just made, logged under its name.
VResult callFailure(const void* object, const char* call)
{
    // The code is fetched before logging, because logging may make system calls that change errno.
    // For the same reason callers must let nothing run between the failed call and this function.
    VResult code = VResultPosix::lastError();
    logMessage(kModule, object, 1, "%s() error: %s.", call, codeName(code));
    return code;
}

// The failure of a resource property that this system cannot set.
VResult unsettableProperty(const char* key)
{
    // No system call has been made here, so errno says nothing; the text for ENOTSUP is logged and
    // a fixed code returned.
    logMessage(kModule, nullptr, 1, "CFURLSetResourcePropertyForKey(%s) failed: %s", key, strerror(ENOTSUP));
    return kVResultNotImplemented;
}

// Copies the bytes of one open file to another through buffer.
bool copyData(int source, int destination, uint8_t* buffer)
{
    for (;;) {
        ssize_t got = read(source, buffer, kCopyBufferBytes);
        // A signal that arrives before any byte was moved is no failure, so the call is simply
        // made again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        ssize_t done = 0;
        // A write may take less than it was offered. If 131072 bytes were read and 100000 written,
        // the next write starts at 100000 with 31072 left.
        while (done < got) {
            ssize_t written = write(destination, buffer + done, size_t(got - done));
            if (written < 0 && errno == EINTR)
                continue;
            // A write that takes nothing ends the copy as well, since repeating it could loop
            // forever.
            if (written <= 0)
                return false;
            done += written;
        }
    }
}

// Closes the two ends of a copy; errno stays that of whatever failed first.
bool closeCopyEnds(int source, int destination, bool ok)
{
    int saved = errno;
    // The destination is -1 when it could not be opened, while the source must be open whenever
    // this is called.
    if (destination >= 0)
        close(destination);
    close(source);
    errno = saved;
    return ok;
}

// Owner, mode, extended attributes and dates of an open copy, in that order:
// the owner first so that a refused owner change takes the set-id bits away,
// the dates last because every other change moves them.
bool copyMetadata(int source, int destination, const struct stat& status)
{
    mode_t mode = status.st_mode & 07777;
    // A refused owner change is tolerated, but a file of mode 04755 then becomes 0755, so that it
    // does not run with the rights of whoever made the copy. The other steps must succeed, or the
    // copy fails.
    if (fchown(destination, status.st_uid, status.st_gid) != 0)
        mode &= ~mode_t(S_ISUID | S_ISGID);
    // This has to follow fchown, since a change of owner can itself clear the set-id bits.
    if (fchmod(destination, mode) != 0)
        return false;
    if (VBSDFile::copyExtendedAttributes(source, destination) != 0)
        return false;
    // The dates come from the status the caller took before reading the contents, as reading may
    // move the source's access date.
    struct timespec times[2] = { status.st_atim, status.st_mtim };
    return futimens(destination, times) == 0;
}

// A copy of a tree walked by descriptors on both sides: every folder is
// entered with O_NOFOLLOW from the folder above it and every entry is read
// and made with the *at calls, so a folder swapped for a link on either side
// while the copy runs fails the copy rather than have it read or write
// where the link leads. Files are made new (O_EXCL): something already at a
// file's place, a planted hard link included, is refused.
class TreeCopy {
public:
    TreeCopy() = default;
    ~TreeCopy() { freeMemoryIfNotNull(m_buffer); }
    // The object owns m_buffer and frees it in its destructor, so a second object with the same
    // pointer would free it twice.
    TreeCopy(const TreeCopy&) = delete;
    TreeCopy& operator=(const TreeCopy&) = delete;

    // Opens the folder above each path, then copies the last name from one to the other. On
    // failure errno tells the reason, which copyItemAtPath reads through callFailure, so every
    // close on the way out preserves it.
    bool run(const char* source, const char* destination)
    {
        std::string sourceName;
        std::string destinationName;
        int sourceFolder = VFolderDescriptors::openParent(source, true, &sourceName);
        if (sourceFolder < 0)
            return false;
        int destinationFolder = VFolderDescriptors::openParent(destination, true, &destinationName);
        if (destinationFolder < 0) {
            closeKeepingError(sourceFolder);
            return false;
        }
        m_buffer = static_cast<uint8_t*>(allocateMemory(kCopyBufferBytes));
        struct stat from;
        // The source itself is not followed if it is a link, so copying a link yields a link.
        // Depth 0 marks the top of the tree, where copyFolder records the root of the copy.
        bool ok = fstatat(sourceFolder, sourceName.c_str(), &from, AT_SYMLINK_NOFOLLOW) == 0
            && copyEntry(sourceFolder, sourceName.c_str(), from, destinationFolder, destinationName.c_str(), 0);
        closeKeepingError(destinationFolder);
        closeKeepingError(sourceFolder);
        return ok;
    }

private:
    static void closeKeepingError(int descriptor)
    {
        int saved = errno;
        close(descriptor);
        errno = saved;
    }

    static bool sameItem(const struct stat& one, const struct stat& other)
    {
        // Inode numbers are unique only within one file system, so the device has to match as
        // well.
        return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
    }

    // Chooses by the type in status, which the caller read without following links. The name may
    // point to something else by the time it is opened, so copyFile and copyFolder compare the
    // opened item with status again. Kinds that are skipped count as success, so one socket does
    // not fail the copy of a whole tree.
    bool copyEntry(int sourceFolder, const char* name, const struct stat& status, int destinationFolder,
        const char* destinationName, int depth)
    {
        if (S_ISDIR(status.st_mode))
            return copyFolder(sourceFolder, name, status, destinationFolder, destinationName, depth);
        if (S_ISREG(status.st_mode))
            return copyFile(sourceFolder, name, status, destinationFolder, destinationName);
        if (S_ISLNK(status.st_mode))
            return copyLink(sourceFolder, name, status, destinationFolder, destinationName);
        // Sockets and device nodes cannot be copied as data.
        return true;
    }

    bool copyFolder(int sourceFolder, const char* name, const struct stat& status, int destinationFolder,
        const char* destinationName, int depth)
    {
        // The copy itself, when it lies inside the source, is not copied
        // into itself again.
        if (m_haveCopyRoot && sameItem(status, m_copyRoot))
            return true;
        // Each level of the recursion keeps two descriptors open, one on either side, so the limit
        // on depth also bounds how many are in use at once.
        if (depth >= VFolderDescriptors::kMaximumDepth) {
            errno = ELOOP;
            return false;
        }
        int from = openat(sourceFolder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0)
            return false;
        // From here on the descriptor is what counts: opened describes the folder really being
        // read, and its owner, mode and dates are the ones given to the copy.
        struct stat opened;
        if (fstat(from, &opened) != 0 || !sameItem(opened, status)) {
            // Replaced by another folder since it was looked at.
            close(from);
            errno = EAGAIN;
            return false;
        }
        // Writable for us until its own mode is set after its contents.
        if (mkdirat(destinationFolder, destinationName, 0700) != 0 && errno != EEXIST) {
            closeKeepingError(from);
            return false;
        }
        // A folder already there was accepted above, so a copy merges into it. This open then
        // refuses a file or a link standing at that name.
        int to = openat(destinationFolder, destinationName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (to < 0) {
            closeKeepingError(from);
            return false;
        }
        // Must be known before the listing starts. When /a is copied to /a/b, the new b may turn
        // up while /a is being listed; its device and inode match m_copyRoot, and it is skipped
        // instead of being copied into itself without end.
        if (depth == 0)
            m_haveCopyRoot = fstat(to, &m_copyRoot) == 0;
        // On success the listing owns the descriptor and closedir closes it; only when this call
        // fails must from be closed here.
        DIR* listing = fdopendir(from);
        if (!listing) {
            closeKeepingError(from);
            closeKeepingError(to);
            return false;
        }
        bool ok = true;
        while (ok) {
            // A null from readdir means either the end or an error, and only errno tells them
            // apart. It is cleared each time round because the work on the previous entry may have
            // left a value in it.
            errno = 0;
            struct dirent* entry = readdir(listing);
            if (!entry) {
                ok = errno == 0;
                break;
            }
            if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
                continue;
            struct stat child;
            if (fstatat(dirfd(listing), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed: nothing to copy.
                ok = errno == ENOENT;
                continue;
            }
            // Both sides are named relative to the open folders, so no full path is resolved
            // again. The first entry that fails ends the loop, and its errno is kept for the
            // caller.
            ok = copyEntry(dirfd(listing), entry->d_name, child, to, entry->d_name, depth + 1);
        }
        // Done after the contents, since each entry made in the folder moves its modification
        // date, and a mode without write permission could prevent adding them.
        ok = ok && copyMetadata(dirfd(listing), to, opened);
        int saved = errno;
        // This also closes from, so only the destination descriptor is closed separately.
        closedir(listing);
        close(to);
        errno = saved;
        return ok;
    }

    bool copyFile(int sourceFolder, const char* name, const struct stat& status, int destinationFolder,
        const char* destinationName)
    {
        // With O_NONBLOCK the open does not hang waiting for a writer if a FIFO has taken the
        // file's place; the check on opened below then turns it away.
        int source = openat(sourceFolder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (source < 0)
            return false;
        struct stat opened;
        if (fstat(source, &opened) != 0 || !S_ISREG(opened.st_mode) || !sameItem(opened, status)) {
            close(source);
            errno = EAGAIN;
            return false;
        }
        // Only the owner can open the new file while it is being filled; copyMetadata gives it the
        // source's mode once the data is complete.
        int destination
            = openat(destinationFolder, destinationName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The steps run in order and stop at the first failure, whose errno closeCopyEnds keeps.
        bool ok = destination >= 0 && copyData(source, destination, m_buffer) && copyMetadata(source, destination, opened);
        return closeCopyEnds(source, destination, ok);
    }

    static bool copyLink(int sourceFolder, const char* name, const struct stat& status, int destinationFolder,
        const char* destinationName)
    {
        char link[kLinkBufferBytes];
        // One byte is held back because readlinkat does not end the text with a zero. The target
        // is copied as it stands, so a relative one is resolved from the link's new place.
        ssize_t length = readlinkat(sourceFolder, name, link, sizeof link - 1);
        if (length < 0)
            return false;
        link[length] = 0;
        if (symlinkat(link, destinationFolder, destinationName) != 0)
            return false;
        (void)fchownat(destinationFolder, destinationName, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW);
        // Owner and dates of a link are attempted but not required: both results are dropped.
        // AT_SYMLINK_NOFOLLOW makes the changes apply to the link and not to its target.
        struct timespec times[2] = { status.st_atim, status.st_mtim };
        (void)utimensat(destinationFolder, destinationName, times, AT_SYMLINK_NOFOLLOW);
        return true;
    }

    // Meaningful only while m_haveCopyRoot is true.
    struct stat m_copyRoot {};
    bool m_haveCopyRoot = false;
    // Allocated once in run and shared by all files of the tree, which works because they are
    // copied one after another.
    uint8_t* m_buffer = nullptr;
};

}

VResult VFileManagerPosix::createDirectoryAtPath(const VSmartPtr<VString>& path, bool withIntermediates,
    const VSmartPtr<VDictionary>& attributes)
{
    VSmartPtr<VArray> components = path ? path->pathComponents() : nullptr;
    const char* text = pathText(path);
    if (!components || components->count() == 0 || !text)
        return kVResultInvalidArguments;
    // The process's umask still applies to this mode, as mkdir takes its bits away.
    mode_t mode = 0777;
    if (attributes) {
        if (VSmartPtr<VNumber> permissions = attributes->objectForKeyAs<VNumber>(kVFilePosixPermissions))
            mode = mode_t(permissions->unsignedIntValue() & 07777);
    }
    if (!withIntermediates) {
        // Here a folder that already exists is an error, while with intermediates the same case
        // answers 0.
        if (mkdir(text, mode) != 0) {
            VResult code = VResultPosix::lastError();
            logMessage(kModule, this, 1, "mkdir(%s) 1 error: %s.", text, codeName(code));
            return code;
        }
        return 0;
    }
    int64_t count = components->count();
    VSmartPtr<VString> prefix;
    int64_t index = 0;
    // Lengthens prefix by one component at a time until it names something missing. Links are
    // followed, so a link to a folder serves as a folder, but anything else in the way ends the
    // call with -1.
    for (; index < count; ++index) {
        VSmartPtr<VString> component = components->objectAtIndex(index).cast<VString>();
        prefix = prefix ? prefix->stringByAppendingPathComponent(component) : component;
        bool isDirectory = false;
        if (!fileExistsAtPath(prefix, &isDirectory))
            break;
        if (!isDirectory)
            return -1;
    }
    // The loop ran out without finding a missing component, so the whole path is already there.
    if (index == count)
        return 0;
    // The requested mode is for the folder that was asked for; the first
    // missing folder gets it too, the ones between get the default.
    const char* first = pathText(prefix);
    if (!first || mkdir(first, mode) != 0) {
        VResult code = VResultPosix::lastError();
        logMessage(kModule, this, 1, "mkdir(%s) 1 error: %s.", first ? first : "", codeName(code));
        return code;
    }
    // Continues below the folder just made. With /a present and /a/b/c/d asked for, /a/b and
    // /a/b/c/d get the requested mode and /a/b/c gets 0777.
    for (++index; index < count; ++index) {
        VSmartPtr<VString> component = components->objectAtIndex(index).cast<VString>();
        prefix = prefix->stringByAppendingPathComponent(component);
        const char* next = pathText(prefix);
        if (!next || mkdir(next, index == count - 1 ? mode : 0777) != 0) {
            VResult code = VResultPosix::lastError();
            logMessage(kModule, this, 1, "mkdir(%s) 2 error: %s.", next ? next : "", codeName(code));
            return code;
        }
    }
    return 0;
}

bool VFileManagerPosix::fileExistsAtPathTraversing(const VSmartPtr<VString>& path, bool traverseLink, bool* isDirectory)
{
    const char* text = pathText(path);
    if (!text)
        return false;
    struct stat status;
    // Without traversal a link is looked at itself: it exists even when its target is gone, and it
    // is not a directory even when it leads to one. isDirectory is written only when the item
    // exists.
    if ((traverseLink ? stat(text, &status) : lstat(text, &status)) != 0)
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(status.st_mode);
    return true;
}

bool VFileManagerPosix::isSymbolicLinkAtPath(const VSmartPtr<VString>& path)
{
    const char* text = checkedPathText(this, path, 3, "path invalid!");
    if (!text)
        return false;
    struct stat status;
    // An item that cannot be examined answers false just like one that is no link; only the log
    // tells the two apart.
    if (lstat(text, &status) != 0) {
        logMessage(kModule, this, 3, "lstat() error: %s.", codeName(VResultPosix::lastError()));
        return false;
    }
    return S_ISLNK(status.st_mode);
}

VSmartPtr<VMutableDictionary> VFileManagerPosix::attributesOfItemAtPath(const VSmartPtr<VString>& path, VSmartPtr<VError>* error)
{
    const char* text = pathText(path);
    struct stat status;
    if (!text || lstat(text, &status) != 0) {
        // An unusable path made no system call, so errno is set by hand to let the error below be
        // built the same way in both cases.
        if (!text)
            errno = ENOENT;
        if (error)
            *error = VError::errorWithCode(VResultPosix::lastError().m_code);
        return nullptr;
    }
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    attributes->setObjectForKey(typeOfMode(status.st_mode), kVFileManagerFileType);
    attributes->setObjectForKey(VNumber::numberWithLongLong(int64_t(status.st_size)), kVFileManagerFileSize);
    int64_t birthSeconds = 0;
    int64_t birthNanoseconds = 0;
    // The creation date is asked for separately, and its key is simply absent when none is
    // available, so readers must allow for that.
    if (VBSDFile::birthTime(text, birthSeconds, birthNanoseconds)) {
        attributes->setObjectForKey(
            VDate::dateWithTimeIntervalSince1970(double(birthSeconds) + double(birthNanoseconds) / 1e9),
            kVFileManagerFileCreationDate);
    }
    attributes->setObjectForKey(dateOf(status.st_ctim), kVFileManagerAttributeModificationDate);
    attributes->setObjectForKey(dateOf(status.st_mtim), kVFileManagerFileModificationDate);
    attributes->setObjectForKey(dateOf(status.st_atim), kVFileManagerAccessDate);
    attributes->setObjectForKey(VNumber::numberWithUnsignedInt(uint32_t(status.st_uid)), kVFileOwnerAccountID);
    attributes->setObjectForKey(VNumber::numberWithUnsignedInt(uint32_t(status.st_gid)), kVFileGroupOwnerAccountID);
    // The value keeps the file type bits above the permissions: a regular file of mode 0644 gives
    // 0100644, or 33188. setAttributesOfItemAtPath masks with 07777, so the number can be passed
    // back unchanged.
    attributes->setObjectForKey(VNumber::numberWithUnsignedInt(uint32_t(status.st_mode & 0xFFFF)), kVFilePosixPermissions);
    attributes->setObjectForKey(VNumber::numberWithBool(isHiddenName(text)), kVFileManagerHidden);
    return attributes;
}

VResult VFileManagerPosix::setAttributesOfItemAtPath(const VSmartPtr<VDictionary>& attributes, const VSmartPtr<VString>& path)
{
    const char* text = pathText(path);
    if (!attributes || !text)
        return -1;
    // Holds the latest failure. A later success does not reset it, and a failed system call does
    // not stop the remaining attributes from being applied.
    VResult result = 0;
    VSmartPtr<VMutableArray> keys = attributes->allKeys();
    for (int64_t index = 0; keys && index < keys->count(); ++index) {
        VObject* key = keys->rawObjectAtIndex(index);
        VObject* value = attributes->rawObjectForKey(key);
        VString* name = vCast<VString>(key);
        VNumber* number = vCast<VNumber>(value);
        if (name && name->isEqual(kVFilePosixPermissions)) {
            // A value that is not a number never reached the system, so errno would be meaningless
            // and a fixed code is used. The two owner branches do the same.
            if (!number || chmod(text, mode_t(number->unsignedIntValue() & 07777)) != 0)
                result = number ? VResultPosix::lastError() : VResult(kVResultInvalidArguments);
        } else if (name && name->isEqual(kVFileOwnerAccountID)) {
            // An id of -1 tells chown to leave that one as it is, so user and group can be set
            // independently.
            if (!number || chown(text, uid_t(number->unsignedIntValue()), gid_t(-1)) != 0)
                result = number ? VResultPosix::lastError() : VResult(kVResultInvalidArguments);
        } else if (name && name->isEqual(kVFileGroupOwnerAccountID)) {
            if (!number || chown(text, uid_t(-1), gid_t(number->unsignedIntValue())) != 0)
                result = number ? VResultPosix::lastError() : VResult(kVResultInvalidArguments);
        } else if (name && name->isEqual(kVFileManagerMacOSXExtendedAttribute)) {
            VDictionary* entry = vCast<VDictionary>(value);
            VSmartPtr<VString> attributeName = entry ? entry->stringForKey(VSTR("key")) : nullptr;
            VSmartPtr<VString> attributeValue = entry ? entry->stringForKey(VSTR("value")) : nullptr;
            // Unlike a failed system call, a malformed value here ends the method at once;
            // attributes already applied stay applied.
            if (!attributeName || !attributeValue)
                return kVResultInvalidArguments;
            const char* nameText = attributeName->UTF8String();
            const char* valueText = attributeValue->UTF8String();
            if (!nameText || !valueText)
                return kVResultInvalidArguments;
            if (VBSDFile::setExtendedAttribute(text, nameText, valueText, strlen(valueText)) != 0) {
                result = VResultPosix::lastError();
                logMessage(kModule, this, 1, "setxattr() failed with %s.", codeName(result));
            }
        } else if (name && name->isEqual(kVFileManagerFileModificationDate)) {
            VDate* date = vCast<VDate>(value);
            if (!date)
                return kVResultInvalidArguments;
            double seconds = date->timeIntervalSince1970();
            struct timespec times[2];
            times[0].tv_sec = 0;
            // Leaves the access date as it is, so only the modification date changes.
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = time_t(seconds);
            times[1].tv_nsec = long((seconds - double(times[1].tv_sec)) * 1e9);
            // The cast to whole seconds rounds toward zero, which leaves a negative remainder for
            // dates before 1970. For -0.25 it gives 0 s and -250000000 ns, which becomes -1 s and
            // 750000000 ns, as the call needs nanoseconds from 0 to 999999999.
            if (times[1].tv_nsec < 0) {
                times[1].tv_sec -= 1;
                times[1].tv_nsec += 1000000000L;
            }
            if (utimensat(AT_FDCWD, text, times, 0) != 0) {
                result = VResultPosix::lastError();
                logMessage(kModule, this, 1, "CFURLSetResourcePropertyForKey(kCFURLContentModificationDateKey) failed: %s",
                    codeName(result));
            }
        } else if (name && name->isEqual(kVFileManagerFileCreationDate)) {
            // The type is checked first, so a wrong value is reported as an invalid argument and a
            // proper date as not implemented.
            if (!vCast<VDate>(value))
                return kVResultInvalidArguments;
            result = unsettableProperty("kCFURLCreationDateKey");
        } else if (name && name->isEqual(kVFileManagerAttributeModificationDate)) {
            if (!vCast<VDate>(value))
                return kVResultInvalidArguments;
            result = unsettableProperty("kCFURLAttributeModificationDateKey");
        } else if (name && name->isEqual(kVFileManagerHidden)) {
            bool hidden = attributes->boolForKey(key);
            // Hidden here means a name beginning with ".": only what the name
            // already says can be set.
            if (hidden != isHiddenName(text)) {
                logMessage(kModule, this, 1, "CFURLSetResourcePropertyForKey(kCFURLIsHiddenKey) failed: %s", strerror(ENOTSUP));
                result = kVResultNotImplemented;
            }
        } else {
            // An unknown key is logged but leaves the result alone, so it does not make the call
            // fail.
            const char* keyText = name ? name->UTF8String() : nullptr;
            logMessage(kModule, this, 1, "setAttributesOfItemAtPath: unknown attribute: [%s].", keyText ? keyText : "NULL");
        }
    }
    return result;
}

VResult VFileManagerPosix::removeItemAtPath(const VSmartPtr<VString>& path)
{
    const char* text = checkedPathText(this, path, 3, "path invalid!");
    if (!text)
        return kVResultInvalidArguments;
    // The item itself: a link whose target is gone is still an item to
    // remove.
    struct stat status;
    if (lstat(text, &status) != 0) {
        logMessage(kModule, this, 3, "item not found.");
        return kVResultFileNoSuchFile;
    }
    // Anything but a folder is removed by its path; for a link this takes away the link and leaves
    // its target.
    if (!S_ISDIR(status.st_mode)) {
        if (remove(text) != 0)
            return callFailure(this, "remove");
        return 0;
    }
    // The folder is named by its parent's descriptor and its last name;
    // everything under it is reached through descriptors only.
    std::string name;
    int parent = VFolderDescriptors::openParent(text, true, &name);
    // The reason arrives in errno. EINVAL is singled out so that a path openParent rejects gets
    // the same code as an unusable one above.
    if (parent < 0)
        return errno == EINVAL ? VResult(kVResultInvalidArguments) : VResultPosix::lastError();
    VResult result = VFolderDescriptors::removeItem(parent, name.c_str(), this);
    close(parent);
    return result;
}

VSmartPtr<VMutableArray> VFileManagerPosix::contentsOfDirectoryAtPath(const VSmartPtr<VString>& path, VSmartPtr<VError>* error)
{
    const char* text = pathText(path);
    DIR* directory = text ? opendir(text) : nullptr;
    if (!directory) {
        if (!text)
            errno = ENOENT;
        // Logging may change errno, so it is put back before lastError reads it to build the
        // caller's error.
        int saved = errno;
        logMessage(kModule, this, 3, "opendir err %d", saved);
        errno = saved;
        if (error) {
            int32_t code = saved ? VResultPosix::lastError().m_code : -1;
            *error = VError::errorWithCode(code);
        }
        return nullptr;
    }
    VSmartPtr<VMutableArray> names = VMutableArray::array();
    while (struct dirent* entry = readdir(directory)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        // A name that is not text cannot be named back to the system as a
        // path, so it is not listed.
        if (VSmartPtr<VString> name = stringFromFileSystem(entry->d_name))
            names->addObject(name);
    }
    if (closedir(directory) != 0)
        logMessage(kModule, this, 1, "closedir() error: %s.", codeName(VResultPosix::lastError()));
    return names;
}

VResult VFileManagerPosix::createEnumeratorAtPath(const VSmartPtr<VString>& path, VSmartPtr<VDirectoryEnumerator>& enumerator)
{
    VSmartPtr<VDirectoryEnumeratorPosix> made = newObject<VDirectoryEnumeratorPosix>(path, this);
    // The enumerator is handed over only once it has opened, so on failure the caller's variable
    // keeps its old value.
    VResult result = made->open();
    if (result.m_code < 0)
        return result;
    enumerator = made;
    return 0;
}

VResult VFileManagerPosix::copyItemAtPath(const VSmartPtr<VString>& source, const VSmartPtr<VString>& destination)
{
    const char* from = checkedPathText(this, source, 3, "sourcePath invalid!");
    if (!from)
        return kVResultInvalidArguments;
    const char* to = checkedPathText(this, destination, 3, "destinationPath invalid!");
    if (!to)
        return kVResultInvalidArguments;
    TreeCopy copy;
    // The failure is read from errno before copy is destroyed, so freeing its buffer cannot
    // disturb the code.
    if (!copy.run(from, to))
        return callFailure(this, "copyfile");
    return 0;
}

VResult VFileManagerPosix::moveItemAtPath(const VSmartPtr<VString>& source, const VSmartPtr<VString>& destination)
{
    const char* from = checkedPathText(this, source, 3, "sourcePath invalid!");
    if (!from)
        return kVResultInvalidArguments;
    const char* to = checkedPathText(this, destination, 3, "destinationPath invalid!");
    if (!to)
        return kVResultInvalidArguments;
    // On one file system rename replaces an existing destination file in a single step. Between
    // file systems it fails with EXDEV, which is returned; there is no fallback to copying and
    // removing.
    if (rename(from, to) != 0)
        return callFailure(this, "rename");
    return 0;
}

VResult VFileManagerPosix::createSymbolicLinkAtPath(const VSmartPtr<VString>& path, const VSmartPtr<VString>& destination)
{
    const char* text = checkedPathText(this, path, 3, "path invalid!");
    if (!text)
        return kVResultInvalidArguments;
    const char* target = checkedPathText(this, destination, 2, "linkToPath invalid!");
    if (!target)
        return kVResultInvalidArguments;
    // symlink takes the text to store first and the place of the new link second, the reverse of
    // this method's parameters. The target need not exist.
    if (symlink(target, text) != 0)
        return callFailure(this, "symlink");
    return 0;
}

VResult VFileManagerPosix::destinationOfSymbolicLinkAtPath(const VSmartPtr<VString>& path, VSmartPtr<VString>& destination)
{
    const char* text = checkedPathText(this, path, 3, "path invalid!");
    if (!text)
        return -1;
    char link[kLinkBufferBytes];
    // readlink adds no ending zero, so one byte is kept free for it.
    ssize_t length = readlink(text, link, sizeof link - 1);
    if (length < 0)
        return callFailure(this, "readlink");
    link[length] = 0;
    destination = stringFromFileSystem(link);
    return destination ? 0 : -1;
}

VResult VFileManagerPosix::clearNodeFlagsAtPath(const VSmartPtr<VString>& path)
{
    const char* text = pathText(path);
    struct stat status;
    // The item is looked up first, without following a link, so a missing one is logged separately
    // from flags that cannot be cleared.
    if (!text || lstat(text, &status) != 0) {
        logMessage(kModule, this, 1, "FSPathMakeRef() failed with %d.", text ? VResultPosix::lastError().m_code : -5);
        return -1;
    }
    if (VBSDFile::clearLockFlags(text) != 0) {
        logMessage(kModule, this, 1, "FSSetCatalogInfo() failed with %d.", VResultPosix::lastError().m_code);
        return -1;
    }
    return 0;
}

VSmartPtr<VArray> VFileManagerPosix::mountedDrives()
{
    VSmartPtr<VMutableArray> drives = VMutableArray::array();
    VHostDiskArbitration* disks = VHostDiskArbitration::shared();
    if (!disks)
        return drives;
    for (const VHostMountedVolume& volume : disks->mountedVolumes()) {
        const char* path = volume.mountPoint.c_str();
        struct statvfs figures;
        // A volume whose figures cannot be read is still listed, but as neither readable nor
        // writable. The && chains below also ensure that figures is used only after statvfs has
        // filled it.
        bool mounted = statvfs(path, &figures) == 0;
        bool readable = mounted && access(path, R_OK | X_OK) == 0;
        // Writing needs all of these to agree: the mounted file system, the volume's own record
        // and this process's rights. Execute permission is included because making an entry in a
        // folder requires entering it.
        bool writable = mounted && !(figures.f_flag & ST_RDONLY) && !volume.readOnly && access(path, W_OK | X_OK) == 0;
        std::string name;
        // The name is the last part of the mount point, so "/media/disk" gives "disk"; the root
        // has no such part and keeps an empty name.
        if (volume.mountPoint != "/") {
            size_t slash = volume.mountPoint.find_last_of('/');
            name = slash == std::string::npos ? volume.mountPoint : volume.mountPoint.substr(slash + 1);
        }
        VSmartPtr<VMutableDictionary> drive = VMutableDictionary::dictionary();
        drive->setObjectForKey(VString::stringWithUTF8String(path), kVDrivePath);
        drive->setObjectForKey(VString::stringWithUTF8String(name.c_str()), kVDriveName);
        drive->setObjectForKey(VNumber::numberWithBool(readable), kVDriveIsReadCapable);
        drive->setObjectForKey(VNumber::numberWithBool(writable), kVDriveIsWriteCapable);
        drives->addObject(drive);
    }
    return drives;
}

// Ties this class to the VFileManager interface in the class registry, which is where
// defaultManager looks for its singleton.
V_REGISTER_IMPLEMENTATION(VFileManagerPosix, VFileManager, 1)

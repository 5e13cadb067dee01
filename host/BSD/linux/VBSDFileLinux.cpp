/*
 * Carries out the BSD file calls with their nearest Linux means: statx for birth times, the xattr
 * calls for attributes, the inode flag ioctls for locks and renameat2 for renames that replace
 * nothing. The calls share no state and report failure through errno, so helpers and cleanup must
 * leave errno as the failing call set it. Single attributes are addressed by flat names that get a
 * prefix here, while the copy between two open items works on the kernel's full names and needs
 * none.
 */
#include "host/BSD/VBSDFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// The flat attribute names live in the user name space, the one that an
// unprivileged owner of a file may write.
namespace {

constexpr const char kUserNamespace[] = "user.";

// "com.example.tag" becomes "user.com.example.tag". Names that come from the kernel's own listing
// already carry their name space and must not pass through here.
std::string linuxName(const char* name)
{
    return std::string(kUserNamespace) + name;
}

// Bounds one attribute list or value; the kernel never hands out more than
// this, so a larger answer means the item changed under us.
constexpr size_t kMaximumAttributeBytes = 1 << 20;

bool isUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// Asks for the size, then reads. If the list grows in between, the read fails with ERANGE and the
// size is asked for again, four times at most, so that a busy file cannot hold the caller forever.
bool readList(int descriptor, std::vector<char>& names)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = flistxattr(descriptor, nullptr, 0);
        if (size < 0)
            return false;
        if (size_t(size) > kMaximumAttributeBytes) {
            errno = E2BIG;
            return false;
        }
        names.resize(size_t(size));
        // Returning here matters: a second call with size 0 would be another size query, not a
        // read.
        if (size == 0)
            return true;
        ssize_t got = flistxattr(descriptor, names.data(), names.size());
        if (got >= 0) {
            // The list may also have shrunk since the size query; the cut drops the unused tail.
            names.resize(size_t(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    errno = ERANGE;
    return false;
}

bool readValue(int descriptor, const char* name, std::vector<char>& value)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = fgetxattr(descriptor, name, nullptr, 0);
        if (size < 0)
            return false;
        if (size_t(size) > kMaximumAttributeBytes) {
            errno = E2BIG;
            return false;
        }
        value.resize(size_t(size));
        // An attribute with an empty value is valid, and the vector is left empty for it.
        if (size == 0)
            return true;
        ssize_t got = fgetxattr(descriptor, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(size_t(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    errno = ERANGE;
    return false;
}

}

bool VBSDFile::birthTime(const char* path, int64_t& seconds, int64_t& nanoseconds)
{
    struct statx status;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME, &status) != 0)
        return false;
    // statx succeeds even where the birth time is unknown; only the returned mask tells whether
    // the field was filled in.
    if (!(status.stx_mask & STATX_BTIME)) {
        errno = ENODATA;
        return false;
    }
    seconds = status.stx_btime.tv_sec;
    nanoseconds = status.stx_btime.tv_nsec;
    return true;
}

int VBSDFile::setExtendedAttribute(const char* path, const char* name, const void* value, size_t size)
{
    if (!path || !name) {
        errno = EINVAL;
        return -1;
    }
    // Flags of 0 create the attribute or replace an existing one.
    return setxattr(path, linuxName(name).c_str(), value, size, 0);
}

ssize_t VBSDFile::extendedAttribute(const char* path, const char* name, void* buffer, size_t size)
{
    if (!path || !name) {
        errno = EINVAL;
        return -1;
    }
    // With size 0 the kernel answers the value's size and does not touch the buffer.
    return getxattr(path, linuxName(name).c_str(), buffer, size);
}

int VBSDFile::copyExtendedAttributes(int sourceDescriptor, int destinationDescriptor)
{
    std::vector<char> names;
    if (!readList(sourceDescriptor, names))
        return isUnsupported(errno) ? 0 : -1;
    std::vector<char> value;
    // The list is a run of names that each end in a zero byte. For "user.a" and "user.b" the first
    // has length 6, so the second starts at position 7.
    for (size_t position = 0; position < names.size();) {
        const char* name = names.data() + position;
        size_t length = strnlen(name, names.size() - position);
        position += length + 1;
        if (length == 0)
            continue;
        std::string attribute(name, length);
        if (!readValue(sourceDescriptor, attribute.c_str(), value)) {
            // It went away between the listing and the read.
            if (errno == ENODATA)
                continue;
            return -1;
        }
        if (fsetxattr(destinationDescriptor, attribute.c_str(), value.data(), value.size(), 0) == 0)
            continue;
        if (isUnsupported(errno) || errno == EPERM || errno == EACCES)
            continue;
        // Attributes copied before this failure stay on the destination.
        return -1;
    }
    return 0;
}

int VBSDFile::clearLockFlags(const char* path)
{
    struct stat status;
    if (!path || lstat(path, &status) != 0)
        return -1;
    // Opening anything else (a device above all) could act on it.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return 0;
    // The item may have been exchanged since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK
    // keeps the open from waiting on a FIFO.
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    int result = 0;
    int flags = 0;
    if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
        int locks = FS_IMMUTABLE_FL | FS_APPEND_FL;
        if (flags & locks) {
            // The flags are written back as a whole, so the others read above have to be kept.
            // Removing these two needs privilege, without which the ioctl fails and -1 is
            // returned.
            flags &= ~locks;
            result = ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
        }
    } else if (errno != ENOTTY && !isUnsupported(errno)) {
        result = -1;
    }
    // close may change errno, which the caller needs when the result is -1.
    int saved = errno;
    close(descriptor);
    errno = saved;
    return result;
}

int VBSDFile::renameExclusive(const char* source, const char* destination)
{
    // A file system that does not support this flag fails with EINVAL; there is no fallback to a
    // check followed by a plain rename, which would not be one step.
    return renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE);
}

int VBSDFile::openFolderToPassThrough(int folder, const char* name)
{
    // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH alone a link would not be refused but
    // opened as itself. The descriptor cannot be used to read or list the folder.
    return openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int VBSDFile::renameExclusiveAt(int sourceFolder, const char* source, int destinationFolder, const char* destination)
{
    return renameat2(sourceFolder, source, destinationFolder, destination, RENAME_NOREPLACE);
}

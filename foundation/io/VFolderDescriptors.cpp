/*
 * Opens folders and removes trees relative to descriptors, so that a renamed or swapped path
 * cannot redirect the work. Paths are split into components and opened one at a time, each from
 * the descriptor of the one before. Removal is a depth-first recursion that shares one Removal
 * record, which carries the first fatal failure back up and ends the walk.
 */
#include "foundation/io/VFolderDescriptors.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VResultPosix.h"
#include "host/BSD/VBSDFile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kModule[] = "FileManagerPosix";
// O_NOFOLLOW covers only the last component of a path, which is why these flags are used with
// single names.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A result below zero does not by itself end the walk; only stop does. A folder that cannot be
// opened sets result alone.
struct Removal {
    const void* object;
    VResult result = 0;
    bool stop = false;
};

void failRemoval(Removal* removal, const char* what)
{
    // Taken first, because logging may change errno.
    removal->result = VResultPosix::lastError();
    logMessage(kModule, removal->object, 3, "failed to %s %d", what, int(removal->result.m_code));
    removal->stop = true;
}

void removeEntry(Removal* removal, int parent, const char* name, int depth)
{
    struct stat status;
    // An entry that is already gone counts as removed, here and at each unlink below.
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            failRemoval(removal, "stat");
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        // Sockets, pipes and devices are passed over without an error here; the folder that holds
        // them then fails to go because it is not empty.
        if ((S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) && unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            failRemoval(removal, "unlink");
        return;
    }
    // The entry itself is depth 0, so folders at depths 0 to 255 are entered and one at 256 ends
    // the walk. Each level keeps a descriptor open while its children are removed.
    if (depth >= VFolderDescriptors::kMaximumDepth) {
        logMessage(kModule, removal->object, 3, "too deep");
        removal->result = kVResultFail;
        removal->stop = true;
        return;
    }
    int folder = openat(parent, name, kFolderFlags);
    if (folder < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            // Swapped for something else since it was looked at: that is
            // what goes.
            if (unlinkat(parent, name, 0) != 0 && errno != ENOENT)
                failRemoval(removal, "unlink");
            return;
        }
        // The walk goes on after this: an empty folder needs no read right to be removed, so the
        // removal below is still tried, while result keeps the failure.
        logMessage(kModule, removal->object, 3, "dnr");
        removal->result = errno == EACCES ? VResult(kVResultNoPermission) : VResultPosix::lastError();
    } else if (DIR* listing = fdopendir(folder)) {
        while (!removal->stop) {
            errno = 0;
            struct dirent* entry = readdir(listing);
            if (!entry)
                break;
            if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
                continue;
            removeEntry(removal, dirfd(listing), entry->d_name, depth + 1);
        }
        // The listing owns the descriptor and closes it too; only where fdopendir failed must it
        // be closed directly.
        closedir(listing);
    } else {
        close(folder);
        removal->result = -1;
    }
    if (removal->stop)
        return;
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        failRemoval(removal, "remove dir");
}

}

namespace {

// The folders on the way are only passed through, which needs no right to
// read them; the last is opened to read when it is to be listed.
int walkFolders(const std::string& path, bool toRead)
{
    // Empty and "." components are dropped: "/a//./b" starts at "/" and passes through a and b,
    // while "a/b" starts at the current folder.
    const char* start = !path.empty() && path[0] == '/' ? "/" : ".";
    std::vector<std::string> components;
    size_t begin = 0;
    while (begin < path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(begin, end - begin);
        begin = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            errno = EINVAL;
            return -1;
        }
        components.push_back(std::move(component));
    }
    if (components.empty())
        return toRead ? open(start, kFolderFlags) : VBSDFile::openFolderToPassThrough(AT_FDCWD, start);
    int folder = VBSDFile::openFolderToPassThrough(AT_FDCWD, start);
    for (size_t i = 0; folder >= 0 && i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        int next = last && toRead ? openat(folder, components[i].c_str(), kFolderFlags)
                                  : VBSDFile::openFolderToPassThrough(folder, components[i].c_str());
        // The open comes before the close because it is relative to folder. Its errno is saved
        // since close may overwrite it, and a failed open ends the loop with -1.
        int saved = errno;
        close(folder);
        errno = saved;
        folder = next;
    }
    return folder;
}

}

int VFolderDescriptors::openFolder(const std::string& path)
{
    return walkFolders(path, true);
}

int VFolderDescriptors::openParent(const std::string& path, bool followLinks, std::string* name)
{
    std::string whole(path);
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    // "/a/b/" loses its last slash and gives parent "/a" and name "b"; a bare "b" gives parent
    // "."; "/" leaves an empty name and is refused.
    size_t slash = whole.rfind('/');
    std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : whole.substr(0, slash));
    std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        errno = EINVAL;
        return -1;
    }
    // The caller owns the descriptor returned and must close it.
    int folder = followLinks ? open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : walkFolders(parentPath, false);
    if (folder >= 0 && name)
        *name = last;
    return folder;
}

VResult VFolderDescriptors::removeItem(int folder, const char* name, const void* logObject)
{
    // The folder descriptor stays open and remains the caller's. The name should be a single
    // component, as links are refused only at its end.
    Removal removal { logObject };
    removeEntry(&removal, folder, name, 0);
    return removal.result;
}

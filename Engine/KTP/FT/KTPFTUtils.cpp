#include "Engine/KTP/FT/KTPFTUtils.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileManager.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VResultPosix.h"
#include "foundation/threads/VThread.h"
#include "host/base/VHostSettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kModule[] = "KTPFTUtils";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string joinComponents(bool absolute, const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (absolute || i)
            out += '/';
        out += parts[i];
    }
    if (out.empty() && absolute)
        out = "/";
    return out;
}

bool isCancelled(MKTPFileCancellator* cancellator)
{
    if (cancellator && cancellator->isCancelled())
        return true;
    VThread* thread = VThread::currentThreadPointer();
    return thread && thread->isCancelled();
}

}

int32_t KTPFTUtils::fileStatusCode(int32_t result)
{
    switch (result) {
    case 0:
        return kKTPFileStatusOK;
    case kVResultEOF:
        return kKTPFileStatusEOF;
    case -14:
        return kKTPFileStatusNoSuchHandle;
    case kVResultFileAccessDenied:
    case kVResultNoPermission:
        return kKTPFileStatusAccessDenied;
    case kVResultInvalidArguments:
        return kKTPFileStatusInvalidArguments;
    case kVResultNotImplemented:
        return kKTPFileStatusNotImplemented;
    case kVResultFileExists:
        return kKTPFileStatusExists;
    case kVResultFileNoSuchFile:
        return kKTPFileStatusNoSuchFile;
    case -507:
        return kKTPFileStatusQuota;
    case -509:
        return kKTPFileStatusNoSpace;
    case kVResultNotFound:
        return kKTPFileStatusNotFound;
    case -15:
        return kKTPFileStatusUnnamed;
    case kVResultCancelled:
        return kKTPFileStatusCancelled;
    default:
        return result > 0 ? kKTPFileStatusOK : kKTPFileStatusFailure;
    }
}

bool KTPFTUtils::isValidFileName(const std::string& name)
{
    if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos)
        return false;
    size_t start = 0;
    size_t end = name.size();
    while (start < end && isSpace(name[start]))
        ++start;
    while (end > start && isSpace(name[end - 1]))
        --end;
    if (start == end)
        return false;
    return name != "." && name != "..";
}

std::string KTPFTUtils::normalPath(const std::string& path)
{
    std::vector<std::string> parts = components(path);
    return joinComponents(!path.empty() && path[0] == '/', parts, parts.size());
}

bool KTPFTUtils::hasParentComponent(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

VResult KTPFTUtils::resolvePath(const std::string& path, bool followFinal, std::string* resolved)
{
    std::vector<std::string> parts = components(path);
    if (path.empty() || path[0] != '/') {
        *resolved = joinComponents(false, parts, parts.size());
        return kVResultOK;
    }
    if (parts.empty()) {
        *resolved = "/";
        return kVResultOK;
    }
    // The part that exists is resolved as a whole; what follows it does not
    // exist yet and is kept as written.
    size_t folders = followFinal ? parts.size() : parts.size() - 1;
    size_t existing = folders;
    std::string base = "/";
    for (;;) {
        std::string prefix = joinComponents(true, parts, existing);
        char buffer[PATH_MAX];
        if (realpath(prefix.c_str(), buffer)) {
            base = buffer;
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR)
            return VResultPosix::lastError();
        // A component that is there but leads nowhere (a dangling link) is
        // not something to write through.
        struct stat status;
        if (lstat(prefix.c_str(), &status) == 0)
            return kVResultFail;
        if (existing == 0)
            break;
        --existing;
    }
    std::string out = base;
    for (size_t i = existing; i < parts.size(); ++i) {
        if (out.size() > 1)
            out += '/';
        else if (out.empty())
            out = "/";
        out += parts[i];
    }
    *resolved = out;
    return kVResultOK;
}

std::string KTPFTUtils::hostRoot()
{
    std::string root = normalPath(VHostSettings::root());
    std::string resolved;
    if (resolvePath(root, true, &resolved).isFailure())
        return root;
    return resolved;
}

std::string KTPFTUtils::hostPathOfViewerPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return normalPath(path);
    return normalPath(VHostSettings::hostPath(normalPath(path)));
}

std::string KTPFTUtils::viewerPathOfHostPath(const std::string& path)
{
    std::string normal = normalPath(path);
    if (normal.empty() || normal[0] != '/')
        return std::string();
    // A host path is either as the host root is written or as its links
    // resolve (what a share's check holds).
    for (const std::string& root : { normalPath(VHostSettings::root()), hostRoot() }) {
        if (root == "/")
            return normal;
        if (normal == root)
            return "/";
        if (pathIsInside(normal, root))
            return normal.substr(root.size());
    }
    return std::string();
}

bool KTPFTUtils::pathIsInside(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return !path.empty() && path[0] == '/';
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string KTPFTUtils::joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string KTPFTUtils::lastComponent(const std::string& path)
{
    std::vector<std::string> parts = components(path);
    if (parts.empty())
        return path.empty() ? std::string() : std::string("/");
    return parts.back();
}

std::string KTPFTUtils::parentPath(const std::string& path)
{
    std::vector<std::string> parts = components(path);
    bool absolute = !path.empty() && path[0] == '/';
    if (parts.empty())
        return absolute ? "/" : "";
    return joinComponents(absolute, parts, parts.size() - 1);
}

VResult KTPFTUtils::statsForPaths(const std::vector<std::string>& paths, KTPFileStats& stats, std::string& lastPath,
    MKTPFileCancellator* cancellator)
{
    for (const std::string& path : paths) {
        if (cancellator && cancellator->isCancelled())
            return kVResultCancelled;
        VResult result = statsForPath(path, stats, lastPath, cancellator);
        if (V_FAILED(result))
            return result;
    }
    return kVResultOK;
}

VResult KTPFTUtils::statsForPath(const std::string& path, KTPFileStats& stats, std::string& lastPath,
    MKTPFileCancellator* cancellator)
{
    MKTPFTUtilsStatsProgress* progress = nullptr;
    if (cancellator)
        progress = static_cast<MKTPFTUtilsStatsProgress*>(cancellator->castTo(MKTPFTUtilsStatsProgress::kClassName));
    std::string walked = path;
    return walk(walked, stats, lastPath, cancellator, progress);
}

// The path buffer grows by each name and shrinks back, so that a walk of many
// items builds no string per item beyond the last path.
VResult KTPFTUtils::walk(std::string& path, KTPFileStats& stats, std::string& lastPath, MKTPFileCancellator* cancellator,
    MKTPFTUtilsStatsProgress* progress)
{
    struct stat status;
    bool known = lstat(path.c_str(), &status) == 0;
    int failure = known ? 0 : errno;
    lastPath = path;
    VThread* thread = VThread::currentThreadPointer();
    if (thread && thread->isCancelled())
        return kVResultCancelled;
    if (known && S_ISLNK(status.st_mode)) {
        ++stats.links;
        return kVResultOK;
    }
    if (!known) {
        if (failure == ENOENT || failure == ENOTDIR)
            return kVResultFail;
        VResult result = VResultPosix::fromErrno(failure);
        logMessage(kModule, nullptr, 1, "attributes retrieving error: %s", resultCodeName(result.code()));
        return result;
    }
    if (!S_ISDIR(status.st_mode)) {
        stats.bytes += int64_t(status.st_size);
        ++stats.files;
        if (progress)
            progress->reportProgress(stats);
        return kVResultOK;
    }
    // The names first, then the walk below them, so that one folder is open
    // at a time however deep the tree goes.
    int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* directory = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (!directory) {
        VResult failure = VResultPosix::lastError();
        if (descriptor >= 0)
            close(descriptor);
        return failure;
    }
    struct Item {
        std::string name;
        unsigned char type;
        int64_t size;
    };
    std::vector<Item> items;
    errno = 0;
    while (struct dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        Item item { name, entry->d_type, -1 };
        if (item.type == DT_UNKNOWN || item.type == DT_REG) {
            struct stat child;
            if (fstatat(dirfd(directory), name, &child, AT_SYMLINK_NOFOLLOW) == 0) {
                item.type = S_ISLNK(child.st_mode) ? DT_LNK : S_ISDIR(child.st_mode) ? DT_DIR : DT_REG;
                item.size = int64_t(child.st_size);
            } else {
                item.type = DT_UNKNOWN;
            }
        }
        items.push_back(std::move(item));
    }
    closedir(directory);
    size_t base = path.size();
    for (const Item& item : items) {
        if (isCancelled(cancellator)) {
            path.resize(base);
            return kVResultCancelled;
        }
        if (path.size() > 1)
            path += '/';
        path += item.name;
        VResult result = kVResultOK;
        if (item.type == DT_LNK) {
            lastPath = path;
            ++stats.links;
        } else if (item.type == DT_DIR || item.type == DT_UNKNOWN) {
            result = walk(path, stats, lastPath, cancellator, progress);
        } else {
            lastPath = path;
            stats.bytes += item.size;
            ++stats.files;
            if (progress)
                progress->reportProgress(stats);
        }
        path.resize(base);
        if (result.isFailure())
            return result;
    }
    ++stats.folders;
    return kVResultOK;
}

VResult KTPFTUtils::setOwner(const std::string& path, const std::string& account)
{
    return setOwnerAt(AT_FDCWD, path, account);
}

VResult KTPFTUtils::setOwnerAt(int folder, const std::string& name, const std::string& account)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[16384];
    if (getpwnam_r(account.c_str(), &entry, buffer, sizeof(buffer), &found) != 0 || !found) {
        logMessage(kModule, nullptr, 1, "unknown owner account %s", account.c_str());
        return kVResultNotFound;
    }
    // The change never follows a link in the item's place, even one put
    // there after the item was looked at: a link is given away itself.
    int given = name.empty() ? fchown(folder, found->pw_uid, gid_t(-1))
                             : fchownat(folder, name.c_str(), found->pw_uid, gid_t(-1), AT_SYMLINK_NOFOLLOW);
    if (given != 0)
        return VResultPosix::lastError();
    return kVResultOK;
}

int KTPFTUtils::applyTimes(int descriptor, int folder, const std::string& name, const VDictionary* attributes)
{
    if (!attributes)
        return 0;
    VSmartPtr<VDate> accessed = attributes->dateForKey(kVFileManagerAccessDate);
    VSmartPtr<VDate> modified = attributes->dateForKey(kVFileManagerFileModificationDate);
    if (!accessed && !modified)
        return 0;
    struct timespec times[2];
    VDate* dates[2] = { accessed.get(), modified.get() };
    for (int i = 0; i < 2; ++i) {
        if (!dates[i]) {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
            continue;
        }
        double seconds = dates[i]->timeIntervalSince1970();
        int64_t milliseconds = int64_t(seconds * 1000.0 + (seconds < 0 ? -0.5 : 0.5));
        int64_t whole = milliseconds / 1000;
        int64_t rest = milliseconds % 1000;
        if (rest < 0) {
            rest += 1000;
            --whole;
        }
        times[i].tv_sec = time_t(whole);
        times[i].tv_nsec = long(rest * 1000000);
    }
    int answer = descriptor >= 0 ? futimens(descriptor, times) : utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return answer == 0 ? 0 : errno;
}

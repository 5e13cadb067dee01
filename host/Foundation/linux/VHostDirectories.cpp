/*
 * Finds the user's home, the standard folders below it, the temporary folder and the running
 * program's path; an empty string means that the answer is not known. HOME decides the home
 * folder, and the user database answers only when that variable is unset or empty. Both sources go
 * through the same normalization, which lets userDirectory append a folder name after a single
 * slash. Nothing is cached, and no folder is created or checked for existence.
 */
#include "host/Foundation/VHostDirectories.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

std::string environmentPath(const char* name)
{
    const char* value = getenv(name);
    // Set but empty counts as unset, so homeDirectory falls back in both cases.
    if (!value || !*value)
        return std::string();
    return VHostDirectories::normalizedDirectoryPath(value);
}

}

// Works on the text alone: "." and ".." parts and symbolic links stay as they are, and a relative
// path stays relative.
std::string VHostDirectories::normalizedDirectoryPath(const std::string& path)
{
    std::string result;
    result.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !result.empty() && result.back() == '/')
            continue;
        result.push_back(c);
    }
    // The size check keeps the root: "//" has shrunk to "/" by now and must not become empty.
    if (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

std::string VHostDirectories::homeDirectory()
{
    std::string home = environmentPath("HOME");
    if (!home.empty())
        return home;
    return userDatabaseHomeDirectory();
}

std::string VHostDirectories::userDatabaseHomeDirectory()
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion. From 16384 bytes, six attempts end at 16 MiB.
    size_t size = suggested > 0 ? size_t(suggested) : 16384;
    // The entry of a user with a very long directory or gecos field needs a
    // larger buffer; grow it a few times, then give up.
    for (int attempt = 0; attempt < 6; ++attempt, size *= 4) {
        std::vector<char> buffer(size);
        struct passwd entry;
        struct passwd* found = nullptr;
        int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE)
            continue;
        // A user without an entry is reported as error 0 with a null result, so the error code
        // alone is not enough.
        if (error != 0 || !found || !found->pw_dir || !*found->pw_dir)
            return std::string();
        // pw_dir points into buffer, so the path has to be copied out before this pass ends.
        return normalizedDirectoryPath(found->pw_dir);
    }
    return std::string();
}

std::string VHostDirectories::userDirectory(VHostUserDirectory kind)
{
    std::string home = homeDirectory();
    if (home.empty())
        return std::string();
    if (home != "/")
        home.push_back('/');
    switch (kind) {
    case VHostUserDirectory::documents:
        return home + "Documents";
    case VHostUserDirectory::desktop:
        return home + "Desktop";
    case VHostUserDirectory::downloads:
        return home + "Downloads";
    case VHostUserDirectory::library:
        return home + "Library";
    case VHostUserDirectory::caches:
        return home + "Library/Caches";
    case VHostUserDirectory::applicationSupport:
        return home + "Library/Application Support";
    }
    return std::string();
}

std::string VHostDirectories::temporaryDirectory()
{
    return environmentPath("TMPDIR");
}

std::string VHostDirectories::executablePath()
{
    std::vector<char> buffer(4096);
    // A path longer than the buffer comes back cut to its size; retry larger.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::string();
        // readlink adds no terminating zero and does not report a cut. A length equal to the
        // buffer size may therefore be a cut path, and only a shorter one is known to be whole.
        if (size_t(length) < buffer.size())
            return std::string(buffer.data(), size_t(length));
        buffer.resize(buffer.size() * 4);
    }
    return std::string();
}

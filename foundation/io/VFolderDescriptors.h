#pragma once

#include "foundation/base/VResult.h"

#include <string>

// Work under folders that another user may write, done through descriptors.
// A path is opened one folder at a time, each with O_NOFOLLOW, so that a
// folder on the way swapped for a link fails the open instead of leading
// somewhere else; what is then done in the folder uses the *at calls on its
// descriptor, which no later rename of its path can redirect. Callers that
// hold a path whose links were resolved when it was checked use the walk that
// follows nothing; the one that follows links opens a caller's own path as it
// names a folder at that moment. Stateless; any thread.
class VFolderDescriptors {
public:
    // The folder path names, no component followed as a link. -1 with errno
    // (ELOOP or ENOTDIR where a component is a link or not a folder, EINVAL
    // for a ".." component).
    static int openFolder(const std::string& path);

    // The folder that holds the last component of path, and that component in
    // name. EINVAL where the last component is empty, "." or "..". Without
    // following links, the folder is opened only to pass through: for the *at
    // calls, not to be listed or changed itself.
    static int openParent(const std::string& path, bool followLinks, std::string* name);

    // Removes the entry name of folder and, for a folder, everything in it,
    // entered by descriptor and never through a link: an entry swapped for a
    // link while the walk runs goes as the link and what it names stays.
    // Entries other than files, links and folders stay, and with them their
    // folder. A tree deeper than kMaximumDepth below the entry stays too and
    // fails the removal. logObject is the object failures are logged under.
    [[nodiscard]] static VResult removeItem(int folder, const char* name, const void* logObject);

    // How deep below its first folder a walk goes: a tree its owner built
    // cannot use up the stack or the descriptors.
    static constexpr int kMaximumDepth = 256;
};

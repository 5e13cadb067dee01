#pragma once

#include "Engine/KTP/FT/KTPFileMessages.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

#include <cstdint>
#include <string>
#include <vector>

// What a long file-system walk asks of the task it runs for: whether it has
// been cancelled. Any thread.
class VDictionary;

class MKTPFileCancellator : public MObject {
    V_INTERFACE(MKTPFileCancellator, MObject)
public:
    virtual bool isCancelled() = 0;
};

// Told the running totals of a statistics walk after each file.
class MKTPFTUtilsStatsProgress : public MObject {
    V_INTERFACE(MKTPFTUtilsStatsProgress, MObject)
public:
    virtual void reportProgress(const KTPFileStats& stats) = 0;
};

// The shared helpers of the file channel: status codes, names and paths from
// the client, the statistics walk and owner accounts. No state; any thread.
class KTPFTUtils {
public:
    // The channel's status for a foundation result code.
    static int32_t fileStatusCode(int32_t result);

    // True when the name, white space trimmed from both ends, is not empty and
    // holds no "/", and the name is neither "." nor "..". A NUL byte makes no
    // name either.
    static bool isValidFileName(const std::string& name);

    // The path in normal form: components joined by single slashes, "." and
    // empty components dropped, no trailing slash; "/" for the root.
    static std::string normalPath(const std::string& path);
    // Whether the path has ".." as a component.
    static bool hasParentComponent(const std::string& path);
    // The path with every symbolic link of its folders resolved; with
    // followFinal set, also its last component when that exists. Components
    // that do not exist yet are kept as written. Fails (-1) when a component
    // exists but cannot be resolved (a dangling link on the way). Paths that
    // do not begin with "/" are only put in normal form.
    static VResult resolvePath(const std::string& path, bool followFinal, std::string* resolved);
    // The viewer names every place by its path below the host root, which it
    // sees as "/". The host root in normal form with its links resolved:
    static std::string hostRoot();
    // The host path an absolute path of the viewer's names (in normal form);
    // other paths are only put in normal form, so that they lie in no share.
    static std::string hostPathOfViewerPath(const std::string& path);
    // The viewer's path of a host path, the root written as "/"; empty for a
    // path outside the host root, which the viewer has no name for.
    static std::string viewerPathOfHostPath(const std::string& path);
    // Whether the path is the folder or lies below it (both in normal form).
    static bool pathIsInside(const std::string& path, const std::string& folder);
    static std::string joinPath(const std::string& folder, const std::string& name);
    static std::string lastComponent(const std::string& path);
    static std::string parentPath(const std::string& path);

    // The statistics walk: each path in order, stopping with -3 once the
    // cancellator answers cancelled; the first failure ends the walk and is
    // returned. lastPath ends as the path the walk reached last. A cancellator
    // that also answers MKTPFTUtilsStatsProgress is told the totals after
    // every file.
    static VResult statsForPaths(const std::vector<std::string>& paths, KTPFileStats& stats, std::string& lastPath,
        MKTPFileCancellator* cancellator);
    // One path: a symbolic link counts as a link and is not followed; a folder
    // counts itself after everything below it.
    static VResult statsForPath(const std::string& path, KTPFileStats& stats, std::string& lastPath,
        MKTPFileCancellator* cancellator);

    // Gives the item (a link itself, not what it points to) to the account:
    // -9 for an account that does not exist, else 0 or the system's failure
    // (-8 when the process may not give items away).
    static VResult setOwner(const std::string& path, const std::string& account);
    // The same for the entry name of an open folder, or for the open item
    // itself when name is empty.
    static VResult setOwnerAt(int folder, const std::string& name, const std::string& account);

    // Sets the access and modification dates of an attribute dictionary, to
    // the millisecond: on the open item when a descriptor is given, else on
    // the item of that name in the folder, a link itself. 0 or errno.
    static int applyTimes(int descriptor, int folder, const std::string& name, const VDictionary* attributes);

private:
    static VResult walk(std::string& path, KTPFileStats& stats, std::string& lastPath, MKTPFileCancellator* cancellator,
        MKTPFTUtilsStatsProgress* progress);
};

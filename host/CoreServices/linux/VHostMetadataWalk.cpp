// The file-system side of metadata queries: items from statx, the bundle's
// version from its Info.plist, and the walk of the volumes.

#include "host/CoreServices/VHostMetadataQueryPrivate.h"

#include "host/base/VHostPlist.h"
#include "host/base/VHostSettings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// 1 << 20 is 1048576 bytes. readSmallFile refuses anything larger, which also keeps the size
// within the int that XML_Parse takes.
constexpr off_t kMaxInfoPlistSize = 1 << 20;
// PATH_MAX counts the terminating null, so a path whose size() reaches it no longer fits.
constexpr size_t kMaxPathLength = PATH_MAX;

// A leading dot starts a hidden name, not an extension: ".app" gives nothing, "a.tar.GZ" gives
// "gz". Only ASCII letters are lowered, so the result does not depend on the locale.
std::string lowercaseExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::string();
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return extension;
}

// For "/Library/Receipts/a.bom" the last slash is at 17 and the one before at 8, so the 8
// characters from 9 on give "Receipts". An entry directly below "/" has no parent name.
std::string parentName(const std::string& macPath)
{
    size_t slash = macPath.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return std::string();
    size_t before = macPath.rfind('/', slash - 1);
    size_t start = before == std::string::npos ? 0 : before + 1;
    return macPath.substr(start, slash - start);
}

// Reads a small regular file below a folder, following no link on the way:
// each component is opened relative to the one before it.
bool readSmallFile(const std::string& folder, std::initializer_list<const char*> components, std::string* contents)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    size_t left = components.size();
    for (const char* component : components) {
        if (fd < 0)
            return false;
        // Counts the components still to come: with "Contents" and "Info.plist" it is 1 and then
        // 0, so all but the last have to be folders.
        --left;
        int next = openat(fd, component, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (left ? O_DIRECTORY : 0));
        // The parent is no longer needed once the child was tried. A failed openat leaves -1 in
        // fd, which the next round or the check after the loop catches.
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxInfoPlistSize) {
        close(fd);
        return false;
    }
    contents->resize(size_t(info.st_size));
    size_t done = 0;
    // The file may shrink between fstat and read; the loop then ends early and the contents are
    // cut to what was read. Bytes added meanwhile are not read.
    while (done < contents->size()) {
        ssize_t got = read(fd, contents->data() + done, contents->size() - done);
        if (got <= 0)
            break;
        done += size_t(got);
    }
    close(fd);
    contents->resize(done);
    return true;
}

// The string values of the top dictionary of an XML property list.
struct XMLPlistStrings {
    // Number of open elements: 1 is the plist element, 2 the top dictionary, 3 its keys and
    // values.
    int depth = 0;
    bool inTopDict = false;
    std::string element;
    std::string text;
    // The key whose value has not ended yet; the end of any value clears it.
    std::string pendingKey;
    std::vector<std::pair<std::string, std::string>> strings;
};

void XMLCALL xmlStart(void* data, const XML_Char* name, const XML_Char**)
{
    auto* state = static_cast<XMLPlistStrings*>(data);
    // Counted before the test, so depth is that of the element being opened. Clearing the text
    // drops anything gathered before it.
    ++state->depth;
    if (state->depth == 2 && strcmp(name, "dict") == 0)
        state->inTopDict = true;
    state->element = name;
    state->text.clear();
}

void XMLCALL xmlEnd(void* data, const XML_Char* name)
{
    auto* state = static_cast<XMLPlistStrings*>(data);
    // The depth is lowered only at the end, so 3 still means a direct child of the top dictionary.
    // Keys inside a nested dictionary sit at 4 or deeper and are ignored.
    if (state->inTopDict && state->depth == 3) {
        if (strcmp(name, "key") == 0) {
            state->pendingKey = state->text;
        } else {
            // Only string values are kept, but a value of another type uses up its key as well, so
            // that the key is not paired with a later string.
            if (strcmp(name, "string") == 0)
                state->strings.emplace_back(state->pendingKey, state->text);
            state->pendingKey.clear();
        }
    }
    if (state->depth == 2)
        state->inTopDict = false;
    --state->depth;
    state->text.clear();
}

void XMLCALL xmlText(void* data, const XML_Char* text, int length)
{
    auto* state = static_cast<XMLPlistStrings*>(data);
    // Expat may deliver one text in several pieces, hence the append. No further piece is taken
    // once 4096 bytes are reached, though the last one may go beyond that.
    if (state->depth == 3 && state->text.size() < 4096)
        state->text.append(text, size_t(length));
}

// The version a bundle's Info.plist gives (its short version, else its build
// version); binary and XML lists are read.
bool bundleVersion(const std::string& hostBundlePath, std::string* version)
{
    std::string contents;
    // The layout with a Contents folder is tried first, then the flat one with the list directly
    // in the bundle.
    if (!readSmallFile(hostBundlePath, { "Contents", "Info.plist" }, &contents)
        && !readSmallFile(hostBundlePath, { "Info.plist" }, &contents))
        return false;
    static const char* const keys[] = { "CFBundleShortVersionString", "CFBundleVersion" };
    // Binary lists start with these six bytes. Shorter contents compare as different and go to the
    // XML parser, which rejects an empty document.
    if (contents.compare(0, 6, "bplist") == 0) {
        VHostPlistValue value;
        if (!VHostPlistDecode(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(), &value))
            return false;
        for (const char* key : keys) {
            if (value.type == VHostPlistValue::Type::Dictionary && value.stringForKey(key, version))
                return true;
        }
        return false;
    }
    XMLPlistStrings state;
    // The encoding given here takes the place of the one the document declares.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        return false;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, xmlStart, xmlEnd);
    XML_SetCharacterDataHandler(parser, xmlText);
    // The whole document goes in as one final piece, so a truncated list is an error and the
    // strings gathered up to there are not used.
    bool parsed = XML_Parse(parser, contents.data(), int(contents.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed)
        return false;
    // The outer loop runs over the keys, so the short version wins even when the build version
    // comes first in the file.
    for (const char* key : keys) {
        for (const auto& [name, text] : state.strings) {
            if (name == key) {
                *version = text;
                return true;
            }
        }
    }
    return false;
}

// Sets kind only on a match; makeItem relies on this when it goes on to the other cases. The
// extension has to be in lower case already.
bool isFontExtension(const std::string& extension, const char** kind)
{
    static const std::pair<const char*, const char*> fonts[] = {
        { "ttf", "TrueType font" },
        { "ttc", "TrueType collection font" },
        { "otf", "OpenType font" },
        { "dfont", "Datafork TrueType font" },
        { "pfa", "PostScript Type 1 font" },
        { "pfb", "PostScript Type 1 font" },
        { "woff", "Web Open Font Format font" },
        { "woff2", "Web Open Font Format font" },
    };
    for (const auto& [name, text] : fonts) {
        if (extension == name) {
            *kind = text;
            return true;
        }
    }
    return false;
}

// Application and package extensions are missing from the list because makeItem tests them before
// it asks here.
bool isBundleExtension(const std::string& extension)
{
    static const char* const bundles[] = { "bundle", "framework", "plugin", "kext", "prefpane", "qlgenerator",
        "mdimporter", "appex", "xpc" };
    return std::find_if(std::begin(bundles), std::end(bundles),
               [&](const char* name) { return extension == name; })
        != std::end(bundles);
}

// What the walk needs besides the item: whether an entry can be entered, whether it lies on the
// scope's file system, and which inode the folder had when it was examined.
struct FileFacts {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool isDirectory = false;
};

std::shared_ptr<VHostMDItem> makeItem(const std::string& hostFilePath, const std::string& macPath,
    const std::string& name, FileFacts* facts)
{
    // Links are described themselves, not their targets, and automount points are not triggered. A
    // null result means that the entry could not be examined, for instance because it vanished.
    struct statx info;
    if (statx(AT_FDCWD, hostFilePath.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_BASIC_STATS | STATX_BTIME, &info)
        != 0)
        return nullptr;
    auto item = std::make_shared<VHostMDItem>();
    auto& attributes = item->attributes;
    attributes[kMDItemFSName] = VHostMDValue::makeText(name);
    attributes[kMDItemPath] = VHostMDValue::makeText(macPath);
    attributes[kMDItemFSOwnerUserID] = VHostMDValue::makeInteger(info.stx_uid);
    attributes[kMDItemFSOwnerGroupID] = VHostMDValue::makeInteger(info.stx_gid);
    // Dates count seconds from 2001: a Unix time of 978307201.5 becomes 1.5, and earlier dates are
    // negative.
    attributes[kMDItemContentModificationDate] = VHostMDValue::makeDate(
        double(info.stx_mtime.tv_sec) + double(info.stx_mtime.tv_nsec) / 1e9 - kSecondsFrom1970To2001);
    // Not every file system records a creation time. The attribute is then left out, as the field
    // would hold no usable value.
    if (info.stx_mask & STATX_BTIME) {
        attributes[kMDItemContentCreationDate] = VHostMDValue::makeDate(
            double(info.stx_btime.tv_sec) + double(info.stx_btime.tv_nsec) / 1e9 - kSecondsFrom1970To2001);
    }
    mode_t mode = info.stx_mode;
    std::string extension = lowercaseExtension(name);
    std::string displayName = name;
    const char* kind = nullptr;
    const char* contentType = nullptr;
    bool bundle = false;
    if (S_ISLNK(mode)) {
        // A link carries two kind texts, so a query can match either one. The variable kind stays
        // null here, or the assignment further down would replace both.
        VHostMDValue value = VHostMDValue::makeText("Alias");
        value.texts.push_back("Link");
        attributes[kMDItemKind] = std::move(value);
        contentType = "public.symlink";
    } else if (S_ISDIR(mode)) {
        if (extension == "app") {
            kind = "Application";
            contentType = "com.apple.application-bundle";
            // Takes off the dot and three letters: "Sample.app" has 10 characters and keeps 6. The
            // result is never empty, since a name of just ".app" has no extension here.
            displayName = name.substr(0, name.size() - 4);
            bundle = true;
        } else if (extension == "pkg" || extension == "mpkg") {
            kind = "Package";
            contentType = "com.apple.installer-package";
            bundle = true;
        } else if (isBundleExtension(extension)) {
            kind = "Bundle";
            contentType = "com.apple.bundle";
            bundle = true;
        } else {
            kind = "Folder";
            contentType = "public.folder";
        }
    } else if (S_ISREG(mode)) {
        // Only regular files get a size attribute.
        attributes[kMDItemFSSize] = VHostMDValue::makeInteger(int64_t(info.stx_size));
        // The order decides between overlapping cases: a font or package inside a Receipts folder
        // keeps its own kind, and only the rest there become receipts.
        if (isFontExtension(extension, &kind)) {
            contentType = "public.font";
        } else if (extension == "pkg" || extension == "mpkg") {
            kind = "Package";
            contentType = "com.apple.installer-package-archive";
        } else if (extension == "bom" || parentName(macPath) == "Receipts") {
            kind = "Receipt";
            contentType = "com.apple.receipt";
        } else {
            kind = "Document";
            contentType = "public.data";
        }
    }
    // Devices, sockets and pipes matched no case, so they have neither a kind nor a content type.
    if (kind)
        attributes[kMDItemKind] = VHostMDValue::makeText(kind);
    if (contentType)
        attributes[kMDItemContentType] = VHostMDValue::makeText(contentType);
    attributes[kMDItemDisplayName] = VHostMDValue::makeText(displayName);
    std::string version;
    // Reading the Info.plist costs several file operations, so it is done only for folders that
    // count as bundles. A bundle without a readable version lacks the attribute.
    if (bundle && bundleVersion(hostFilePath, &version))
        attributes[kMDItemVersion] = VHostMDValue::makeText(version);
    if (facts) {
        // Major number in the upper half, minor in the lower: 8 and 1 give 0x800000001. This is
        // not the layout of st_dev, so compare it only with other values built here.
        facts->device = (uint64_t(info.stx_dev_major) << 32) | info.stx_dev_minor;
        facts->inode = info.stx_ino;
        facts->isDirectory = S_ISDIR(mode);
    }
    return item;
}

// The root "/" gives an empty name.
std::string lastComponent(const std::string& macPath)
{
    size_t slash = macPath.rfind('/');
    return slash == std::string::npos ? macPath : macPath.substr(slash + 1);
}

// "/Volumes/Data//" becomes "/Volumes/Data", while "/" keeps its only slash. The skipped paths are
// compared as plain text, so child paths must not contain doubled slashes.
std::string normalisedMacPath(std::string macPath)
{
    while (macPath.size() > 1 && macPath.back() == '/')
        macPath.pop_back();
    return macPath;
}

std::string childPath(const std::string& parent, const std::string& name)
{
    return parent == "/" ? "/" + name : parent + "/" + name;
}

// The names in a folder, sorted; false when the folder cannot be opened or is
// not the one that was examined (it was replaced meanwhile).
bool folderNames(const std::string& hostFolder, const FileFacts& expected, std::vector<std::string>* names)
{
    // O_NOFOLLOW makes this fail when the folder was replaced by a link since makeItem looked at
    // it.
    int fd = open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || uint64_t(info.st_ino) != expected.inode) {
        close(fd);
        return false;
    }
    // On success the stream owns the descriptor and closedir closes it; only after a failure does
    // it have to be closed here.
    DIR* folder = fdopendir(fd);
    if (!folder) {
        close(fd);
        return false;
    }
    while (struct dirent* entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        names->emplace_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names->begin(), names->end());
    return true;
}

}

std::shared_ptr<const VHostMDItem> VHostMDItem::itemAtPath(const std::string& macPath)
{
    // Without this, a trailing slash would leave the item without a name.
    std::string path = normalisedMacPath(macPath);
    return makeItem(hostPath(path), path, lastComponent(path), nullptr);
}

std::vector<VHostMDScope> VHostMDDefaultScopes()
{
    std::vector<VHostMDScope> scopes;
    // "/Volumes" itself still shows up as an item of the root scope; only its contents are left to
    // the scopes below.
    scopes.push_back(VHostMDScope { "/", { "/Volumes" } });
    std::vector<std::string> volumes;
    std::string hostVolumes = hostPath("/Volumes");
    if (DIR* folder = opendir(hostVolumes.c_str())) {
        while (struct dirent* entry = readdir(folder)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            struct stat info;
            std::string path = hostVolumes + "/" + entry->d_name;
            // lstat keeps links out. A link in the volumes folder that points back to the root
            // would otherwise make the same tree a scope twice.
            if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                volumes.push_back(std::string("/Volumes/") + entry->d_name);
        }
        closedir(folder);
    }
    std::sort(volumes.begin(), volumes.end());
    for (std::string& volume : volumes)
        scopes.push_back(VHostMDScope { std::move(volume), {} });
    return scopes;
}

void VHostMDWalk(const std::vector<VHostMDScope>& scopes, const std::atomic<bool>& stop,
    const std::function<bool(const VHostMDItemRef&)>& visit)
{
    // A folder that was already visited but not yet read, with the facts seen at that time.
    struct Pending {
        std::string macPath;
        FileFacts facts;
    };
    for (const VHostMDScope& scope : scopes) {
        std::string scopePath = normalisedMacPath(scope.macPath);
        if (scopePath.empty() || scopePath.front() != '/')
            continue;
        FileFacts scopeFacts;
        // The item is made only for its facts: the scope's own folder is not given to visit. A
        // scope that is missing, a link or a plain file is passed over.
        if (!makeItem(hostPath(scopePath), scopePath, lastComponent(scopePath), &scopeFacts) || !scopeFacts.isDirectory)
            continue;
        // An explicit stack in place of recursion, so deep trees do not use up the thread's stack.
        std::vector<Pending> pending { Pending { scopePath, scopeFacts } };
        while (!pending.empty()) {
            if (stop.load())
                return;
            Pending folder = std::move(pending.back());
            pending.pop_back();
            std::vector<std::string> names;
            // An unreadable or replaced folder costs only its own contents; the walk goes on with
            // the next one.
            if (!folderNames(hostPath(folder.macPath), folder.facts, &names))
                continue;
            std::vector<Pending> subfolders;
            for (const std::string& name : names) {
                if (stop.load())
                    return;
                std::string macPath = childPath(folder.macPath, name);
                std::string host = hostPath(macPath);
                if (host.size() >= kMaxPathLength)
                    continue;
                FileFacts facts;
                std::shared_ptr<VHostMDItem> item = makeItem(host, macPath, name, &facts);
                if (!item)
                    continue;
                // The return ends the whole walk, including the scopes that have not started.
                if (!visit(item))
                    return;
                bool skipped = std::find(scope.skipped.begin(), scope.skipped.end(), macPath) != scope.skipped.end();
                // Checked after visit, so skipped folders and mount points are reported themselves
                // but not entered. A mount point shows the device of the mounted file system,
                // which differs from the scope's.
                if (facts.isDirectory && facts.device == scopeFacts.device && !skipped)
                    subfolders.push_back(Pending { macPath, facts });
            }
            // Pushed in reverse because the stack gives back the last one first: with a, b and c,
            // a is on top and is read next, with everything below it, before b.
            for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
                pending.push_back(std::move(*it));
        }
    }
}

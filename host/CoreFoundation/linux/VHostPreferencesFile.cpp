/*
 * Caches preference domains in memory, one dictionary per domain, each backed by a property list
 * file in the user's Library/Preferences folder. Public calls turn the domain name into a path,
 * take the one mutex over the shared state, and refresh the dictionary from disk if the file has
 * changed. Immediate changes are written out at once, while pending ones stay in memory, laid over
 * each reread, until appSynchronizePending writes them. Writers also take a lock file before
 * refreshing, so cooperating processes do not overwrite each other's changes.
 */
#include "host/CoreFoundation/VHostPreferences.h"

#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSString.h"
#include "host/base/VHostSettings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Two equal identities are taken to mean unchanged contents. Device and inode count as well as
// size and time, so a different file renamed into place is noticed even if its length is the same.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct Domain {
    NSMutableDictionary* values = nullptr;
    FileIdentity identity;
    // A default identity equals that of a missing file, so this flag is what makes the first
    // refresh build a dictionary when there is no file. After that refresh, values is not null.
    bool loaded = false;
    // Changes not yet written, in the order made (null removes), each value
    // retained; they lie over whatever the file holds.
    std::vector<std::pair<std::u16string, NSObject*>> pending;
};

void applyPending(Domain& domain)
{
    for (const auto& [key, value] : domain.pending) {
        NSString* name = NSString::createWithString(key);
        if (value)
            domain.values->setObjectForKey(value, name);
        else
            domain.values->removeObjectForKey(name);
        name->release();
    }
}

void dropPending(Domain& domain)
{
    for (auto& entry : domain.pending)
        NSObject::releaseIfNotNull(entry.second);
    domain.pending.clear();
}

struct State {
    std::mutex mutex;
    std::map<std::string, Domain> domains;
    VHostPreferences::Encoder encoder = nullptr;
    VHostPreferences::Decoder decoder = nullptr;
};

// Created on first use and not destroyed, so it stays usable while other static objects are torn
// down at exit.
State& state()
{
    static State* s = new State;
    return *s;
}

bool isSingleFileName(const std::string& name)
{
    // A slash would let the name reach another folder, and an embedded NUL would cut the path
    // short once it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

std::string userHome()
{
    uid_t uid = geteuid();
    if (uid == 0)
        return "/var/root";
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with found left null when the user has no entry, so both are checked.
    // Without an entry, user 1000 gets "/Users/1000".
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_name)
        return std::string("/Users/") + found->pw_name;
    return "/Users/" + std::to_string(uid);
}

FileIdentity identityOf(const std::string& path)
{
    FileIdentity identity;
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return identity;
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    // Seconds and nanoseconds are folded into one count: 2 s and 5 ns give 2000000005.
    identity.modified = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return identity;
}

bool makeFolders(const std::string& folder)
{
    std::string partial;
    // Creates each prefix in turn, parents first: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
    // Starting at 1 passes over the leading slash, and a folder that already exists is not an
    // error.
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i == folder.size() || folder[i] == '/') {
            partial = folder.substr(0, i);
            if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

NSMutableDictionary* mutableCopyOf(const NSDictionary* dictionary)
{
    NSMutableDictionary* copy = NSMutableDictionary::create();
    if (dictionary) {
        for (uint64_t i = 0; i < dictionary->count(); ++i)
            copy->setObjectForKey(dictionary->objectAtIndex(i), dictionary->keyAtIndex(i));
    }
    return copy;
}

// Under the state's mutex: reads the file when it is not the one read last.
void refresh(Domain& domain, const std::string& path)
{
    // Taken before the file is read, so a change made during the read gives a different identity
    // next time and causes another read.
    FileIdentity identity = identityOf(path);
    if (domain.loaded && identity == domain.identity)
        return;
    NSDictionary* read = nullptr;
    if (identity.exists && uint64_t(identity.size) <= VHostPreferences::kMaximumFileLength && state().decoder) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            std::vector<uint8_t> bytes(size_t(identity.size));
            uint64_t done = 0;
            // read may return fewer bytes than asked for, so it is repeated until the expected
            // size is reached. If the file ends early or an error occurs, done stays short and
            // nothing is decoded.
            while (done < bytes.size()) {
                ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += uint64_t(n);
            }
            close(fd);
            if (done == bytes.size())
                read = state().decoder(bytes.data(), bytes.size());
        }
    }
    // With nothing decoded this is an empty dictionary, so callers can use values without a null
    // check.
    NSMutableDictionary* values = mutableCopyOf(read);
    NSObject::releaseIfNotNull(read);
    NSObject::releaseIfNotNull(domain.values);
    domain.values = values;
    domain.identity = identity;
    domain.loaded = true;
    // The new dictionary holds only what the file had, so unwritten changes must be laid over it
    // again or they would vanish from reads.
    applyPending(domain);
}

bool writeFile(Domain& domain, const std::string& path)
{
    // Without an encoder the change lives in memory only, and that counts as success.
    if (!state().encoder)
        return true;
    std::vector<uint8_t> bytes;
    if (!state().encoder(domain.values, &bytes))
        return false;
    // A new file of its own (mode 0600) beside the target, renamed over it.
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the X characters in place, so temporary holds the real file name from here
    // on.
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += uint64_t(n);
    }
    bool written = done == bytes.size() && fchmod(fd, 0600) == 0;
    // close can report a write error that was delayed until now, so its result also decides
    // whether the old file may be replaced.
    if (close(fd) != 0)
        written = false;
    // The rename swaps the file in one step, so a reader opening the path finds either the old
    // contents or the new, not a half-written file.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    // Recording the new file's identity keeps the next refresh from rereading what was just
    // written.
    domain.identity = identityOf(path);
    return true;
}

// Holds the advisory lock of a domain's file while it lives.
class FileLock {
public:
    // Waits until no other holder has the lock. The lock is on a separate ".lock" file because
    // writeFile replaces the target by rename, and a lock on the target would stay with the old
    // inode. Closing the descriptor releases it.
    explicit FileLock(const std::string& path)
    {
        m_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0)
            flock(m_fd, LOCK_EX);
    }
    ~FileLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

}

void VHostPreferences::setPropertyListCoder(Encoder encoder, Decoder decoder)
{
    // The coders are later called with this mutex held, so they must not call back into functions
    // here that lock it.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().encoder = encoder;
    state().decoder = decoder;
}

std::string VHostPreferences::domainPath(const std::string& domain)
{
    // The empty string marks a name that cannot be used; callers test for it before touching the
    // state.
    if (!isSingleFileName(domain))
        return "";
    return hostPath(userHome() + "/Library/Preferences/" + domain + ".plist");
}

NSObject* VHostPreferences::copyAppValue(const NSString* key, const std::string& domain)
{
    std::string path = domainPath(domain);
    if (path.empty() || !key)
        return nullptr;
    std::lock_guard<std::mutex> lock(state().mutex);
    Domain& entry = state().domains[domain];
    refresh(entry, path);
    NSObject* value = entry.values->objectForKey(key);
    // Retained while the mutex is still held, because a later refresh may release the dictionary
    // it came from. The caller must release it.
    return value ? value->retain() : nullptr;
}

bool VHostPreferences::setAppValue(const NSString* key, NSObject* value, const std::string& domain)
{
    std::string path = domainPath(domain);
    if (path.empty() || !key)
        return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    std::string folder = path.substr(0, path.rfind('/'));
    if (!makeFolders(folder))
        return false;
    Domain& entry = state().domains[domain];
    FileLock fileLock(path);
    // Must follow the file lock: the change is then made on top of the latest contents another
    // process wrote, not on a stale copy.
    refresh(entry, path);
    NSString* storedKey = NSString::createWithString(key->text());
    if (value)
        entry.values->setObjectForKey(value, storedKey);
    else
        entry.values->removeObjectForKey(storedKey);
    storedKey->release();
    return writeFile(entry, path);
}

bool VHostPreferences::appSynchronize(const std::string& domain)
{
    std::string path = domainPath(domain);
    if (path.empty())
        return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    // Only rereads a changed file; pending changes stay unwritten.
    refresh(state().domains[domain], path);
    return true;
}

bool VHostPreferences::setAppValuePending(const NSString* key, NSObject* value, const std::string& domain)
{
    std::string path = domainPath(domain);
    if (path.empty() || !key)
        return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    Domain& entry = state().domains[domain];
    refresh(entry, path);
    // Retained before the loop releases an older value, so setting the same object again cannot
    // free it.
    NSObject* kept = value ? value->retain() : nullptr;
    bool replaced = false;
    // Keeps at most one pending change per key: setting a key to A and then B leaves only B, in
    // A's place in the order.
    for (auto& change : entry.pending) {
        if (change.first == key->text()) {
            NSObject::releaseIfNotNull(change.second);
            change.second = kept;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        entry.pending.emplace_back(key->text(), kept);
    NSString* storedKey = NSString::createWithString(key->text());
    if (value)
        entry.values->setObjectForKey(value, storedKey);
    else
        entry.values->removeObjectForKey(storedKey);
    storedKey->release();
    return true;
}

bool VHostPreferences::appSynchronizePending(const std::string& domain)
{
    std::string path = domainPath(domain);
    if (path.empty())
        return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    Domain& entry = state().domains[domain];
    if (entry.pending.empty()) {
        refresh(entry, path);
        return true;
    }
    std::string folder = path.substr(0, path.rfind('/'));
    if (!makeFolders(folder))
        return false;
    FileLock fileLock(path);
    // If the file has changed, values is rebuilt from it with the pending changes on top; if not,
    // values already contains them. Either way the write below covers both.
    refresh(entry, path);
    if (!writeFile(entry, path))
        return false;
    // Reached only after a successful write, so a failed one keeps the changes for the next
    // attempt.
    dropPending(entry);
    return true;
}

NSDictionary* VHostPreferences::copyDomainDictionary(const std::string& domain)
{
    std::string path = domainPath(domain);
    if (path.empty())
        return NSMutableDictionary::create();
    std::lock_guard<std::mutex> lock(state().mutex);
    Domain& entry = state().domains[domain];
    refresh(entry, path);
    // The caller owns this separate dictionary, and changing its entries leaves the cached one
    // alone.
    return mutableCopyOf(entry.values);
}

void VHostPreferences::resetForTesting()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Unwritten changes are discarded and files stay as they are; the coders remain set.
    for (auto& [name, domain] : state().domains) {
        NSObject::releaseIfNotNull(domain.values);
        dropPending(domain);
    }
    state().domains.clear();
}

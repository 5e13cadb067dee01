/*
 * Keeps the list of login sessions in one property list file and answers and changes session state
 * through it. Queries compare the file's identity with the last table read and decode it again
 * only when that differs, without a lock. Partial changes go through edit, which locks, reads the
 * file afresh, lets a callback alter the list, writes a new file and renames it into place, then
 * posts notifications once the lock is gone. Because the callback works on what was read under the
 * lock, concurrent edits do not lose each other's changes. Creating, switching and ending sessions
 * are such callbacks.
 */
#include "host/CoreGraphics/VHostCGSession.h"

#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "host/base/VHostPlist.h"
#include "host/base/VHostSettings.h"
#include "host/notify/VHostNotify.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

// Kept below the largest int32_t, so that adding one to an accepted id cannot overflow.
constexpr int32_t kMaxSessionID = 0x7FFFFFF0;

// Reads exactly the size seen at the start. A file that is not regular or is too long is refused
// before any memory is set aside, and one that shrinks during the read fails instead of giving a
// short result. An empty file succeeds with no bytes.
bool readAll(int descriptor, std::vector<uint8_t>* bytes)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)
        || uint64_t(status.st_size) > VHostCGSessionTable::kMaxFileLength)
        return false;
    bytes->resize(size_t(status.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t count = ::read(descriptor, bytes->data() + done, bytes->size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += size_t(count);
    }
    return true;
}

void createParents(const std::string& path)
{
    // Starts at 1 to skip the leading slash and leaves out the last component: /a/b/c makes /a and
    // /a/b. Errors are ignored, as the folders usually exist; a real failure shows when the file
    // is opened.
    for (size_t position = 1; (position = path.find('/', position)) != std::string::npos; ++position)
        mkdir(path.substr(0, position).c_str(), 0755);
}

// How long an edit waits for another edit of the table.
constexpr auto kLockTimeout = std::chrono::seconds(2);
// flock has no timeout of its own, so the wait is a series of tries with this pause between them.
constexpr auto kLockRetry = std::chrono::milliseconds(2);

// The lock of the table's editors, held while the object lives. It lies in
// a folder of its own that only the owner of the run folder (root) may
// enter, so no other user can open it and hold it: readers do without it,
// since the table is only ever replaced whole by a rename. The wait for it
// is bounded; held() says whether it was got.
class TableLock {
public:
    TableLock()
    {
        std::string folder = VHostCGSessionTable::path() + ".d";
        // Makes only the folders above; the lock folder itself follows with its narrower mode.
        createParents(folder);
        mkdir(folder.c_str(), 0700);
        // The folder is opened first, then checked and used through this descriptor, so a rename
        // of the path in between cannot swap in another folder.
        int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status {};
        if (directory < 0)
            return;
        // A folder that another made, or that others may enter, is not used.
        if (fstat(directory, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
            close(directory);
            return;
        }
        m_descriptor = openat(directory, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        close(directory);
        if (m_descriptor < 0)
            return;
        // The lock file must be a regular file of this user with a single name. On a refusal the
        // descriptor stays open for the destructor to close, and held() stays false.
        if (fstat(m_descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()
            || status.st_nlink != 1)
            return;
        fchmod(m_descriptor, 0600);
        auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
        while (!m_held) {
            // The lock belongs to this opening of the file, so it also keeps apart two threads of
            // one process. A second TableLock made by a thread that already holds one would wait
            // for itself until the deadline.
            if (flock(m_descriptor, LOCK_EX | LOCK_NB) == 0) {
                m_held = true;
            } else if (errno != EINTR) {
                if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
                    return;
                std::this_thread::sleep_for(kLockRetry);
            }
        }
    }
    ~TableLock()
    {
        // Closing the descriptor also gives up the lock.
        if (m_descriptor >= 0)
            close(m_descriptor);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    bool held() const { return m_held; }

private:
    int m_descriptor = -1;
    bool m_held = false;
};

// Counts attempts to open the table, including those that find no file. Queries answered from
// memory leave it alone, which shows how well the kept copy works.
std::atomic<uint64_t> readsOfTheFile { 0 };

// Reads the table from its file; *file, when given, tells the file that was
// read (its type is zero when there was none).
bool readLocked(std::vector<VHostCGSessionInfo>* sessions, struct stat* file = nullptr)
{
    if (file)
        *file = {};
    ++readsOfTheFile;
    int descriptor = open(VHostCGSessionTable::path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        // Only a missing file stands for the default table. Any other error is a failure, so that
        // an edit does not replace a table it could not read with the default one.
        if (errno != ENOENT)
            return false;
        *sessions = VHostCGSessionTable::defaultTable();
        return true;
    }
    std::vector<uint8_t> bytes;
    bool read = readAll(descriptor, &bytes);
    // Asks the descriptor rather than the path, so the result describes the file that was read
    // even if a rename has since put another in its place.
    if (read && file && fstat(descriptor, file) != 0)
        *file = {};
    close(descriptor);
    return read && VHostCGSessionTable::decode(bytes.data(), bytes.size(), sessions);
}

bool sameTime(const timespec& one, const timespec& other)
{
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// The last table read, known by its file. The table is replaced whole by a
// rename, which gives it another inode and a new change time, and anything
// else that writes it changes its change time; so while the file at the
// path has the inode, size and times the table was read from, the table is
// the same. The file system stamps times from a clock that moves in ticks of
// a few milliseconds: a table that changed within the last tenth of a
// second before it was read is not kept, so that a later change stamped in
// the same tick is never taken for it.
class LastTable {
public:
    bool take(const std::string& path, const struct stat& file, std::vector<VHostCGSessionInfo>* sessions)
    {
        // The list is copied out under the mutex, so the caller may change its copy freely.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_kept || path != m_path || !same(file))
            return false;
        *sessions = m_sessions;
        return true;
    }

    void keep(const std::string& path, const struct stat& file, const std::vector<VHostCGSessionInfo>& sessions)
    {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        const timespec& latest = file.st_ctim.tv_sec > file.st_mtim.tv_sec
                || (file.st_ctim.tv_sec == file.st_mtim.tv_sec && file.st_ctim.tv_nsec > file.st_mtim.tv_nsec)
            ? file.st_ctim
            : file.st_mtim;
        // Seconds and nanoseconds are subtracted apart, and the second part may be negative: from
        // 99 s 950 ms to 100 s 20 ms is 1 - 0.93 = 0.07, too young to keep. A time stamp in the
        // future gives a negative age and is turned down as well.
        double age = double(now.tv_sec - latest.tv_sec) + double(now.tv_nsec - latest.tv_nsec) / 1e9;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the return, so a table that is too young, or a missing file, also drops the
        // copy kept earlier.
        m_kept = S_ISREG(file.st_mode) && age > 0.1;
        if (!m_kept)
            return;
        m_path = path;
        m_file = file;
        m_sessions = sessions;
    }

private:
    bool same(const struct stat& file) const
    {
        // The device is compared too, since inode numbers are unique only within one file system.
        return S_ISREG(file.st_mode) && file.st_dev == m_file.st_dev && file.st_ino == m_file.st_ino
            && file.st_size == m_file.st_size && sameTime(file.st_mtim, m_file.st_mtim)
            && sameTime(file.st_ctim, m_file.st_ctim);
    }

    std::mutex m_mutex;
    bool m_kept = false;
    std::string m_path;
    struct stat m_file {};
    std::vector<VHostCGSessionInfo> m_sessions;
};

LastTable& lastTable()
{
    // Never destroyed, so threads still reading while the process exits do not meet a dead object.
    static LastTable* table = new LastTable();
    return *table;
}

// Expects the lock to be held. The list is encoded before the disk is touched, and the old table
// stays in place until the rename, so a failure at any step leaves it as it was.
bool writeLocked(const std::vector<VHostCGSessionInfo>& sessions)
{
    std::vector<uint8_t> bytes;
    if (!VHostCGSessionTable::encode(sessions, &bytes))
        return false;
    std::string path = VHostCGSessionTable::path();
    createParents(path);
    std::string temporary = path + ".new." + std::to_string(getpid());
    // An earlier process with the same id may have left its temporary file, and O_EXCL would then
    // refuse to create a new one.
    unlink(temporary.c_str());
    int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        return false;
    // A short write counts as a failure, so a cut-off table is not renamed into place.
    bool written = ::write(descriptor, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // The umask may have taken bits from the mode given to open; readers under other users need
    // them.
    fchmod(descriptor, 0644);
    close(descriptor);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void postChanges()
{
    // Both are posted after each write, without working out which of the two changed.
    VHostNotifyPost(kVHostCGSConsoleChangedNotification);
    VHostNotifyPost(kVHostCGSUserChangedNotification);
}

// One above the highest id in the table, so gaps are not filled: after 300 and 305 comes 306,
// provided kFirstSessionID is not higher. The result stays within the range that decode accepts.
int32_t nextSessionID(const std::vector<VHostCGSessionInfo>& sessions)
{
    int32_t next = VHostCGSessionTable::kFirstSessionID;
    for (const VHostCGSessionInfo& session : sessions)
        next = std::max(next, session.sessionID + 1);
    return std::min(next, kMaxSessionID);
}

std::string accountName(uid_t uid, std::string* longName)
{
    passwd entry {};
    passwd* found = nullptr;
    // The strings of entry point into this buffer, so it must live until they have been copied.
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return "unknown";
    // The full name is the part before the first comma: "Guest User,Room 4" gives "Guest User". An
    // empty one falls back to the login name.
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    *longName = gecos.substr(0, gecos.find(','));
    if (longName->empty())
        *longName = entry.pw_name;
    return entry.pw_name;
}

}

std::string VHostCGSessionTable::path()
{
    return hostPath("/var/run/kantoro.cgsessions.plist");
}

// Stands in while there is no file: one console session for the user of this process. It is not
// saved by being read; the first edit that writes puts it on disk along with its change.
std::vector<VHostCGSessionInfo> VHostCGSessionTable::defaultTable()
{
    VHostCGSessionInfo session;
    session.sessionID = kFirstSessionID;
    session.uid = int32_t(getuid());
    session.userName = accountName(getuid(), &session.longUserName);
    session.onConsole = true;
    return { session };
}

bool VHostCGSessionTable::encode(const std::vector<VHostCGSessionInfo>& sessions, std::vector<uint8_t>* bytes)
{
    // The same limit as in decode, so that a table too long to be read back is not written.
    if (sessions.size() > kMaxSessions)
        return false;
    VHostPlistValue root = VHostPlistValue::makeArray();
    for (const VHostCGSessionInfo& session : sessions) {
        VHostPlistValue entry = VHostPlistValue::makeDictionary();
        entry.set(kVHostCGSSessionIDKey, VHostPlistValue::makeInteger(session.sessionID));
        entry.set(kVHostCGSSessionUserNameKey, VHostPlistValue::makeString(session.userName));
        entry.set(kVHostCGSSessionUserIDKey, VHostPlistValue::makeInteger(session.uid));
        entry.set(kVHostCGSessionLongUserNameKey, VHostPlistValue::makeString(session.longUserName));
        entry.set(kVHostCGSSessionOnConsoleKey, VHostPlistValue::makeBool(session.onConsole));
        entry.set(kVHostCGSSessionIsLoggingOutKey, VHostPlistValue::makeBool(session.loggingOut));
        root.array.push_back(std::move(entry));
    }
    return VHostPlistEncode(root, bytes);
}

bool VHostCGSessionTable::decode(const uint8_t* bytes, size_t length, std::vector<VHostCGSessionInfo>* sessions)
{
    if (length > kMaxFileLength)
        return false;
    VHostPlistValue root;
    if (!VHostPlistDecode(bytes, length, &root) || root.type != VHostPlistValue::Type::Array
        || root.array.size() > kMaxSessions)
        return false;
    // Built aside and handed over at the end, so that *sessions is untouched on failure. One bad
    // entry rejects the whole table.
    std::vector<VHostCGSessionInfo> result;
    for (const VHostPlistValue& entry : root.array) {
        VHostCGSessionInfo session;
        int64_t sessionID = 0;
        int64_t uid = 0;
        // The ranges are checked on the 64-bit values, before the casts below could cut them down
        // to a valid-looking number.
        if (!entry.integerForKey(kVHostCGSSessionIDKey, &sessionID) || sessionID < 0 || sessionID > kMaxSessionID
            || !entry.integerForKey(kVHostCGSSessionUserIDKey, &uid) || uid < 0 || uid > INT32_MAX
            || !entry.stringForKey(kVHostCGSSessionUserNameKey, &session.userName))
            return false;
        session.sessionID = int32_t(sessionID);
        session.uid = int32_t(uid);
        // The long name and the two flags may be left out.
        entry.stringForKey(kVHostCGSessionLongUserNameKey, &session.longUserName);
        entry.boolForKey(kVHostCGSSessionOnConsoleKey, &session.onConsole);
        entry.boolForKey(kVHostCGSSessionIsLoggingOutKey, &session.loggingOut);
        result.push_back(std::move(session));
    }
    *sessions = std::move(result);
    return true;
}

bool VHostCGSessionTable::read(std::vector<VHostCGSessionInfo>* sessions)
{
    // The table is replaced whole by a rename: a reader sees the old or the
    // new one and needs no lock. Readers ask often (every message of an
    // agent's link looks at the console), so a table unchanged since the
    // last read is not read and decoded again.
    const std::string path = VHostCGSessionTable::path();
    // lstat does not follow a link, so a link at the path never matches the kept table. With no
    // file the call fails, and readLocked supplies the default.
    struct stat file {};
    if (lstat(path.c_str(), &file) == 0 && lastTable().take(path, file, sessions))
        return true;
    if (!readLocked(sessions, &file))
        return false;
    // By now file holds what readLocked found on its open descriptor, not the result of lstat
    // above, so table and identity belong together.
    lastTable().keep(path, file, *sessions);
    return true;
}

uint64_t VHostCGSessionTable::fileReads() { return readsOfTheFile.load(); }

// Replaces the whole table without reading it first, so changes others made are overwritten; edit
// is the way to change a part.
bool VHostCGSessionTable::write(const std::vector<VHostCGSessionInfo>& sessions)
{
    {
        TableLock lock;
        if (!lock.held() || !writeLocked(sessions))
            return false;
    }
    postChanges();
    return true;
}

// The callback must not call edit or write: the inner call would wait for the lock held here, time
// out and return false. Its own result tells whether there is anything to write.
bool VHostCGSessionTable::edit(const std::function<bool(std::vector<VHostCGSessionInfo>&)>& change)
{
    {
        TableLock lock;
        std::vector<VHostCGSessionInfo> sessions;
        // Reads the file itself and not the copy kept in memory, so the change starts from the
        // current table.
        if (!lock.held() || !readLocked(&sessions))
            return false;
        // Nothing is written or posted, yet the result is true. Callers that need to know more
        // note it in a captured variable, such as an id that stays 0.
        if (!change(sessions))
            return true;
        if (!writeLocked(sessions))
            return false;
    }
    // Posted after the block has released the lock, so that a listener reacting with an edit does
    // not have to wait for this one.
    postChanges();
    return true;
}

bool VHostCGSCopySessionList(std::vector<VHostCGSessionInfo>* sessions)
{
    return VHostCGSessionTable::read(sessions);
}

bool VHostCGSCopyCurrentSessionDictionary(VHostCGSessionInfo* session)
{
    std::vector<VHostCGSessionInfo> sessions;
    if (!VHostCGSessionTable::read(&sessions))
        return false;
    std::string named = VHostSettings::sessionID();
    if (!named.empty()) {
        char* end = nullptr;
        long number = strtol(named.c_str(), &end, 10);
        for (const VHostCGSessionInfo& candidate : sessions) {
            // The whole text must be a number: for "12x" end stops at the x, and nothing matches.
            if (end && *end == 0 && candidate.sessionID == number) {
                *session = candidate;
                return true;
            }
        }
        // A session named in the settings but not in the table is a failure; it does not fall back
        // to the console session.
        return false;
    }
    for (const VHostCGSessionInfo& candidate : sessions) {
        if (candidate.uid == int32_t(getuid()) && candidate.onConsole) {
            *session = candidate;
            return true;
        }
    }
    return false;
}

int32_t VHostCGSCreateLoginSessionWithDataAndVisibility(const uint8_t* data, size_t length, bool visible,
    int32_t* sessionID)
{
    VHostPlistValue record;
    // The pointer and the length are checked before the decoder sees the data.
    if (!data || length > VHostCGSessionTable::kMaxFileLength || !VHostPlistDecode(data, length, &record)
        || record.type != VHostPlistValue::Type::Dictionary)
        return kVHostCGErrorIllegalArgument;
    std::string name;
    std::string password;
    if (!record.stringForKey("username", &name) || !record.stringForKey("UserPasswordKey", &password))
        return kVHostCGErrorIllegalArgument;
    VHostOpenDirectory::PasswordCheck check = VHostOpenDirectory::verifyPassword(name, password);
    // explicit_bzero is not optimised away as a plain memset of a dying buffer may be. The wiping
    // comes before the result of the check is acted on, so a refused login passes through it too.
    explicit_bzero(password.data(), password.size());
    for (auto& entry : record.dictionary) {
        if (entry.first == "UserPasswordKey")
            explicit_bzero(entry.second.bytes.data(), entry.second.bytes.size());
    }
    VHostODUserRecord user;
    // The record is looked up only after the password was verified, and both failures give the
    // same code.
    if (check != VHostOpenDirectory::PasswordCheck::Verified || !VHostOpenDirectory::copyUserRecord(name, &user))
        return kVHostCGErrorFailure;
    int32_t created = 0;
    bool written = VHostCGSessionTable::edit([&](std::vector<VHostCGSessionInfo>& sessions) {
        // A full table leaves created at 0 while edit still returns true, which is why both are
        // tested below.
        if (sessions.size() >= VHostCGSessionTable::kMaxSessions)
            return false;
        VHostCGSessionInfo session;
        session.sessionID = created = nextSessionID(sessions);
        session.userName = user.name;
        session.uid = int32_t(user.uid);
        session.longUserName = user.realName.empty() ? user.name : user.realName;
        session.onConsole = visible;
        // A visible session takes the console from the others before it is added; a hidden one
        // leaves them as they are.
        if (visible) {
            for (VHostCGSessionInfo& other : sessions)
                other.onConsole = false;
        }
        sessions.push_back(std::move(session));
        return true;
    });
    if (!written || created == 0)
        return kVHostCGErrorFailure;
    if (sessionID)
        *sessionID = created;
    return kVHostCGErrorSuccess;
}

// Adds a root session on the console and runs a program in it. The table comes first, because the
// program gets its session id through the environment.
int32_t VHostCGSSessionCreateSessionIDWithOptions(const std::string& path, const std::vector<std::string>& arguments,
    int32_t, int32_t* sessionID)
{
    if (path.empty() || arguments.empty())
        return kVHostCGErrorIllegalArgument;
    std::string program = hostPath(path);
    // Tested before the table is changed, so a program that cannot be run does not take the
    // console for a moment.
    if (access(program.c_str(), X_OK) != 0)
        return kVHostCGErrorFailure;
    int32_t created = 0;
    // Remembers who had the console, to give it back later. The -1 matches no session, since
    // decode refuses negative ids.
    int32_t previousConsole = -1;
    bool added = VHostCGSessionTable::edit([&](std::vector<VHostCGSessionInfo>& sessions) {
        if (sessions.size() >= VHostCGSessionTable::kMaxSessions)
            return false;
        VHostCGSessionInfo session;
        session.sessionID = created = nextSessionID(sessions);
        session.userName = "root";
        session.uid = 0;
        session.longUserName = "System Administrator";
        session.onConsole = true;
        for (VHostCGSessionInfo& other : sessions) {
            if (other.onConsole)
                previousConsole = other.sessionID;
            other.onConsole = false;
        }
        sessions.push_back(std::move(session));
        return true;
    });
    if (!added || created == 0)
        return kVHostCGErrorFailure;

    // Everything the child needs is made before fork: it only closes,
    // execs and exits.
    std::vector<std::string> environment;
    std::string sessionVariable = "KT_HOST_SESSION_ID=" + std::to_string(created);
    for (char** entry = environ; *entry; ++entry) {
        // An inherited id is dropped, so the child finds only its own. The 19 characters include
        // the equals sign, so a longer name with the same beginning is kept.
        if (strncmp(*entry, "KT_HOST_SESSION_ID=", 19) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back(sessionVariable);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // These pointers lead into the strings of environment, so that vector must be complete by now:
    // a later push_back could move them.
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        // A blocked signal mask and an ignored SIGPIPE survive execve, so both are reset for the
        // program.
        sigset_t empty;
        sigemptyset(&empty);
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // Keeps standard input, output and error, and closes whatever else the parent had open.
        close_range(3, ~0u, 0);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied
        // from the parent. The waiting thread then removes the session as after any other exit.
        _exit(127);
    }
    // Takes its values by copy, since it runs on a thread that outlives this call.
    auto leave = [created, previousConsole] {
        VHostCGSessionTable::edit([&](std::vector<VHostCGSessionInfo>& sessions) {
            bool wasConsole = false;
            for (size_t index = 0; index < sessions.size(); ++index) {
                if (sessions[index].sessionID == created) {
                    wasConsole = sessions[index].onConsole;
                    sessions.erase(sessions.begin() + long(index));
                    break;
                }
            }
            // The console goes back only if this session still had it. If 301 took it from 300,
            // the end of 301 restores 300; if another session has taken it since, that one keeps
            // it. When the earlier holder is gone, no session is on the console.
            if (wasConsole) {
                for (VHostCGSessionInfo& other : sessions)
                    other.onConsole = other.sessionID == previousConsole;
            }
            return true;
        });
    };
    // No child will ever exit to trigger the removal, so the entry is taken back here.
    if (child < 0) {
        leave();
        return kVHostCGErrorFailure;
    }
    // The session lasts as long as its program.
    std::thread([child, leave] {
        int status = 0;
        // Waiting also reaps the child, so it does not stay a zombie. An interrupted wait is taken
        // up again, or the session would end too early.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        leave();
    }).detach();
    if (sessionID)
        *sessionID = created;
    return kVHostCGErrorSuccess;
}

bool VHostCGSSwitchToLoginWindow()
{
    return VHostCGSessionTable::edit([](std::vector<VHostCGSessionInfo>& sessions) {
        VHostCGSessionInfo* loginWindow = nullptr;
        for (VHostCGSessionInfo& session : sessions) {
            session.onConsole = false;
            // The first session of user 0 counts as the login window. The pointer leads into the
            // vector, so it is used before anything is added.
            if (session.uid == 0 && !loginWindow)
                loginWindow = &session;
        }
        if (loginWindow) {
            loginWindow->onConsole = true;
            return true;
        }
        if (sessions.size() >= VHostCGSessionTable::kMaxSessions)
            return false;
        VHostCGSessionInfo session;
        session.sessionID = nextSessionID(sessions);
        session.userName = "root";
        session.longUserName = "System Administrator";
        session.onConsole = true;
        sessions.push_back(std::move(session));
        return true;
    });
}

// Removes the entry only: the session's program gets no signal, and the console is not handed to
// another session. An unknown id writes and posts nothing and returns false.
bool VHostCGSEndSession(int32_t sessionID)
{
    bool found = false;
    bool written = VHostCGSessionTable::edit([&](std::vector<VHostCGSessionInfo>& sessions) {
        for (size_t index = 0; index < sessions.size(); ++index) {
            if (sessions[index].sessionID == sessionID) {
                sessions.erase(sessions.begin() + long(index));
                found = true;
                return true;
            }
        }
        return false;
    });
    return written && found;
}

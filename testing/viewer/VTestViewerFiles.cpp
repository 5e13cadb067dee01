/*
 * Copies files, folders and links to and from the remote host over the viewer's file channel. open
 * comes first: it opens the channel and checks that the host takes the messages that transfers
 * need. Each request gets a fresh number, and answers are matched by it. send counts the local
 * tree and then streams it depth first; fetch takes the same kinds of message and rebuilds the
 * tree with a stack of open folders. The methods share the request counter, the totals and the
 * last host status, and report failures through the viewer.
 */
#include "testing/viewer/VTestViewerFiles.h"

#include "testing/ktp/VTestKTPViewer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ktptest {

namespace {

// Message types of the channel.
constexpr uint8_t kHello = 1;
// The host's answer to the hello; open reads a version and a list of message types from it.
constexpr uint8_t kCaps = 2;
constexpr uint8_t kStatus = 3;
constexpr uint8_t kGetShares = 50;
constexpr uint8_t kShares = 51;
constexpr uint8_t kReceiveSession = 60;
constexpr uint8_t kSendSession = 61;
constexpr uint8_t kSessionFinish = 62;
constexpr uint8_t kSessionStats = 65;
constexpr uint8_t kCreateItem = 66;
constexpr uint8_t kFileData = 67;
// Ends the current folder: the items that follow belong to its parent again.
constexpr uint8_t kLevelUp = 68;

// Kinds of a created item.
constexpr uint8_t kItemFile = 0;
constexpr uint8_t kItemLink = 1;
constexpr uint8_t kItemFolder = 2;

// Dates of the attribute block count from 2001-01-01 00:00 UTC.
constexpr int64_t kReferenceSeconds = 978307200;
// These are bits 1, 3 and 5 of the block's flags; parseAttributes finds the values by those bit
// numbers.
constexpr int64_t kAttributeModified = 2;
constexpr int64_t kAttributeAccessed = 8;
constexpr int64_t kAttributePermissions = 32;

// What a fetch opens and makes: never through a link, never over an item.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The list limits are checked before the loops run, so a huge announced count is refused as
// malformed.
constexpr int64_t kMaximumShares = 4096;
constexpr int64_t kMaximumCapsTypes = 256;

// The cast keeps the bit pattern of negative values: -1 becomes four bytes of ff.
Bytes i32(int32_t value) { return u32le(uint32_t(value)); }

// The length counts bytes, not letters, and no zero byte follows the characters.
Bytes string(const std::string& characters) { return concat({ varint(int64_t(characters.size())), text(characters) }); }

// Reads the fields of one message, never past its end.
class FieldReader {
public:
    // The reader keeps a reference and copies nothing, so the bytes must outlive it.
    explicit FieldReader(const Bytes& bytes) : m_bytes(bytes) { }

    bool u8(uint8_t* value)
    {
        if (m_position >= m_bytes.size())
            return false;
        *value = m_bytes[m_position++];
        return true;
    }
    bool i32(int32_t* value)
    {
        // The subtraction counts on m_position staying within the bytes; past the end, the
        // unsigned difference would wrap to a huge number.
        if (m_bytes.size() - m_position < 4)
            return false;
        *value = int32_t(readU32le(m_bytes.data() + m_position));
        m_position += 4;
        return true;
    }
    bool varint(int64_t* value) { return readVarint(m_bytes, &m_position, value); }
    // Accepts 0 up to and including the maximum; a negative value would otherwise slip under an
    // upper limit alone.
    bool count(int64_t* value, int64_t maximum) { return varint(value) && *value >= 0 && *value <= maximum; }
    // Hands out a pointer into the message itself, valid only as long as its bytes are. A negative
    // length is refused before the unsigned comparison, where it would turn into a very large one.
    bool raw(int64_t length, const uint8_t** bytes)
    {
        if (length < 0 || uint64_t(length) > m_bytes.size() - m_position)
            return false;
        *bytes = m_bytes.data() + m_position;
        m_position += size_t(length);
        return true;
    }
    bool string(std::string* value)
    {
        int64_t length = 0;
        const uint8_t* bytes = nullptr;
        if (!varint(&length) || !raw(length, &bytes))
            return false;
        value->assign(reinterpret_cast<const char*>(bytes), size_t(length));
        return true;
    }
    bool atEnd() const { return m_position == m_bytes.size(); }

private:
    const Bytes& m_bytes;
    size_t m_position = 0;
};

// 1.5 seconds after the reference gives 1500. Half a second before it is stored as one second less
// plus 500000000 ns, which gives -500.
int64_t millisecondsSinceReference(const timespec& time)
{
    // Whole milliseconds, cut toward zero.
    int64_t nanoseconds = (int64_t(time.tv_sec) - kReferenceSeconds) * 1000000000 + int64_t(time.tv_nsec);
    return nanoseconds / 1000000;
}

timespec timeFromReference(int64_t milliseconds)
{
    int64_t seconds = milliseconds / 1000;
    int64_t rest = milliseconds % 1000;
    // Division cuts toward zero, but tv_nsec may not be negative, so a second is borrowed. For
    // -500 the seconds go from 0 to -1 and the rest from -500 to 500, which is the moment half a
    // second before the reference.
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    return timespec { time_t(seconds + kReferenceSeconds), long(rest * 1000000) };
}

// The attribute block of an item: its modification and access dates and its
// permission bits (not for a link, whose bits mean nothing).
Bytes attributeBlock(const struct stat& status)
{
    int64_t flags = kAttributeModified | kAttributeAccessed;
    // The values follow in rising order of their flag bits, because the reading side takes them in
    // that order.
    Bytes values = concat({ varint(millisecondsSinceReference(status.st_mtim)),
        varint(millisecondsSinceReference(status.st_atim)) });
    // The mask drops the file type bits. A mode of 0 is sent without its flag, just like a link's.
    mode_t permissions = status.st_mode & 07777;
    if (permissions && !S_ISLNK(status.st_mode)) {
        flags |= kAttributePermissions;
        values = concat({ values, varint(permissions) });
    }
    // A file with permission bits gets the flags 2 + 8 + 32 = 42, a link 2 + 8 = 10. The length in
    // front lets a reader step over the block as a whole.
    Bytes block = concat({ varint(flags), values });
    return concat({ varint(int64_t(block.size())), block });
}

// times is in the order that futimens expects, access first and modification second. Permissions
// of 0 stand for none given, and then none are applied.
struct Attributes {
    bool hasTimes = false;
    timespec times[2] {};
    mode_t permissions = 0;
};

bool parseAttributes(const uint8_t* bytes, int64_t length, Attributes* attributes)
{
    Bytes block(bytes, bytes + length);
    FieldReader reader(block);
    int64_t flags = 0;
    int64_t values[6] = {};
    bool present[6] = {};
    if (!reader.varint(&flags) || flags < 0)
        return false;
    // Each set bit from 0 to 5 has one varint. Bits 0, 2 and 4 are read too, although their values
    // go unused, since the later values would otherwise be taken from the wrong place. Flags of 42
    // fill values 1, 3 and 5.
    for (int bit = 0; bit < 6; ++bit) {
        present[bit] = flags & (int64_t(1) << bit);
        if (present[bit] && !reader.varint(&values[bit]))
            return false;
    }
    // Without a modification date no dates are set, even if an access date came. Without an access
    // date the modification date serves for both.
    if (present[1]) {
        attributes->hasTimes = true;
        attributes->times[1] = timeFromReference(values[1]);
        attributes->times[0] = timeFromReference(present[3] ? values[3] : values[1]);
    }
    // Only the plain read, write and execute bits are taken from the host; set-user-ID,
    // set-group-ID and sticky bits are cut off.
    attributes->permissions = present[5] ? mode_t(values[5] & 0777) : 0;
    return true;
}

// The steady clock keeps a change of the system time from moving a deadline. The cast is needed
// because a duration in double does not convert to the clock's integer ticks by itself.
std::chrono::steady_clock::time_point deadlineIn(double seconds)
{
    return std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Accepts a single path component only. Names from the host pass through here as well, so "..",
// "a/b" and the like cannot lead out of the folder being filled. A zero byte would cut the name
// short once it is passed as a C string.
bool isValidName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

std::string lastComponent(std::string path)
{
    // "/data/docs/" gives "docs". A lone "/" is kept by the loop and then yields an empty name,
    // which isValidName refuses.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reason comes from errno as it stands when this runs.
std::string why(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + strerror(errno);
}

// What a fetch builds: the folders entered below the local folder (each
// with its descriptor and the attributes it gets once its items are in) and
// the file being written.
class Rebuild {
public:
    struct Folder {
        int descriptor = -1;
        std::string path;
        Attributes attributes;
    };

    ~Rebuild()
    {
        if (m_file >= 0)
            close(m_file);
        for (Folder& folder : m_folders)
            close(folder.descriptor);
    }

    std::vector<Folder> m_folders;
    // -1 while no file is being written; fetch tells by this whether an item is still open.
    int m_file = -1;
    std::string m_filePath;
    int64_t m_expected = 0;
    int64_t m_written = 0;
    Attributes m_fileAttributes;

    // Applies the file's attributes and closes it.
    bool finishFile(std::string* failure)
    {
        // Runs after the last write, since writing would change the modification date again. If
        // the permissions cannot be set, the dates are not tried.
        bool applied = (!m_fileAttributes.permissions || fchmod(m_file, m_fileAttributes.permissions) == 0)
            && (!m_fileAttributes.hasTimes || futimens(m_file, m_fileAttributes.times) == 0);
        if (!applied)
            *failure = why("cannot set the attributes of", m_filePath);
        close(m_file);
        // Cleared whether or not the attributes took, so the destructor does not close the
        // descriptor a second time.
        m_file = -1;
        return applied;
    }
};

}

ViewerFiles::ViewerFiles(RemoteViewer& viewer) : m_viewer(viewer) { }

// Builds the body that nextMessage takes apart: one byte of type, the request number as a varint,
// then the fields.
bool ViewerFiles::sendMessage(uint8_t type, int64_t number, const Bytes& fields)
{
    if (!m_viewer.session())
        return m_viewer.fail("not connected");
    return m_viewer.sendMessage(kChannel, concat({ Bytes { type }, varint(number), fields }))
        || m_viewer.fail("cannot send on the file channel");
}

bool ViewerFiles::nextMessage(Message* message, Clock::time_point deadline)
{
    Viewer* session = m_viewer.session();
    if (!session)
        return m_viewer.fail("not connected");
    // Worked out anew for each receive, so that all reads of a message share one deadline; never
    // below zero.
    auto left = [&] { return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count()); };
    uint64_t raw = 0;
    // The length is a varint of unknown size, so it is read byte by byte: seven bits each, the
    // lowest first, with the top bit set while more follow. The bytes ac 02 give 44 + (2 << 7) =
    // 300.
    for (int shift = 0;; shift += 7) {
        Bytes byte;
        // At most ten bytes are taken, with shifts from 0 to 63. The test comes first, because
        // shifting a 64-bit value any further is undefined.
        if (shift > 63 || !session->receiveChannelBytes(kChannel, 1, &byte, left()))
            return m_viewer.fail("the file channel ended or was silent");
        raw |= uint64_t(byte[0] & 0x7f) << shift;
        if (!(byte[0] & 0x80))
            break;
    }
    // The lowest bit holds the sign: 300 becomes 150, 10 becomes 5 and 9 becomes -5.
    int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
    // A body has at least its type byte, so 0 is refused along with negatives. The upper limit is
    // checked before that many bytes are asked for.
    if (length <= 0 || length > kMaximumMessage)
        return m_viewer.fail("a file message of " + std::to_string(length) + " bytes");
    Bytes bytes;
    if (!session->receiveChannelBytes(kChannel, size_t(length), &bytes, left()))
        return m_viewer.fail("the file channel ended inside a message");
    // The number starts right after the type byte; what is left behind it becomes the fields.
    size_t position = 1;
    message->type = bytes[0];
    if (!readVarint(bytes, &position, &message->number))
        return m_viewer.fail("a file message without its number");
    message->fields.assign(bytes.begin() + long(position), bytes.end());
    return true;
}

bool ViewerFiles::nextAnswer(int64_t number, Message* message, Clock::time_point deadline)
{
    // Answers of earlier requests (a refused session's items, say) are
    // passed over.
    do {
        // The deadline covers the skipped messages too, so a stream of old answers cannot prolong
        // the wait.
        if (!nextMessage(message, deadline))
            return false;
    } while (message->number != number);
    return true;
}

bool ViewerFiles::hostFailed(const Message& status, const std::string& what)
{
    FieldReader reader(status.fields);
    int64_t code = 0;
    int64_t flags = 0;
    std::string message;
    std::string path;
    // Bit 0 of the flags announces a message and bit 1 a path, in that order. Each is read only if
    // announced, so flags of 2 mean that the path follows the flags directly.
    if (!reader.varint(&code) || !reader.varint(&flags) || ((flags & 1) && !reader.string(&message))
        || ((flags & 2) && !reader.string(&path)))
        return m_viewer.fail(what + ": a malformed status");
    // Kept apart from the failure text, so a caller can tell which status the host gave and for
    // which path. A malformed status leaves both as they were.
    m_status = code;
    m_statusPath = path;
    return m_viewer.fail(what + ": the host answered status " + std::to_string(code)
        + (message.empty() ? "" : " (" + message + ")") + (path.empty() ? "" : " for " + path));
}

bool ViewerFiles::open(double seconds)
{
    // Taken before the channel is opened, so the hello waits only for the time that opening leaves
    // over.
    auto deadline = deadlineIn(seconds);
    if (!m_viewer.session())
        return m_viewer.fail("not connected");
    if (!m_viewer.openChannel(kChannel, "FILE", seconds))
        return false;
    int64_t number = m_nextNumber++;
    Message caps;
    if (!sendMessage(kHello, number, i32(0)) || !nextAnswer(number, &caps, deadline))
        return false;
    if (caps.type != kCaps)
        return m_viewer.fail("the hello was answered by message " + std::to_string(caps.type));
    FieldReader reader(caps.fields);
    int32_t version = 0;
    int64_t count = 0;
    std::vector<int64_t> types;
    if (!reader.i32(&version) || !reader.count(&count, kMaximumCapsTypes))
        return m_viewer.fail("malformed capabilities");
    for (int64_t index = 0; index < count; ++index) {
        int64_t type = 0;
        if (!reader.varint(&type))
            return m_viewer.fail("malformed capabilities");
        types.push_back(type);
    }
    // A host that lacks one of these is refused here and not halfway through a transfer. The share
    // messages are not in the list, so a host without them can still be opened.
    for (uint8_t needed : { kReceiveSession, kSendSession, kSessionFinish, kSessionStats, kCreateItem, kFileData,
             kLevelUp }) {
        if (std::find(types.begin(), types.end(), needed) == types.end())
            return m_viewer.fail("the host does not take message " + std::to_string(needed));
    }
    if (version != 1)
        return m_viewer.fail("file channel version " + std::to_string(version));
    // Set only after the channel, the message types and the version have all passed.
    m_open = true;
    return true;
}

bool ViewerFiles::shares(std::vector<Share>* list, double seconds)
{
    auto deadline = deadlineIn(seconds);
    // Clears the status of an earlier request, so that a failure without a host status does not
    // show an old one.
    m_status = 0;
    m_statusPath.clear();
    int64_t number = m_nextNumber++;
    Message answer;
    if (!sendMessage(kGetShares, number, {}) || !nextAnswer(number, &answer, deadline))
        return false;
    if (answer.type == kStatus)
        return hostFailed(answer, "the shares");
    if (answer.type != kShares)
        return m_viewer.fail("the shares were answered by message " + std::to_string(answer.type));
    FieldReader reader(answer.fields);
    int64_t count = 0;
    if (!reader.count(&count, kMaximumShares))
        return m_viewer.fail("a malformed share list");
    // The caller's list is untouched until the count has been read; a malformed record later on
    // leaves the shares read before it.
    list->clear();
    for (int64_t index = 0; index < count; ++index) {
        int64_t length = 0;
        const uint8_t* bytes = nullptr;
        if (!reader.count(&length, kMaximumMessage) || !reader.raw(length, &bytes))
            return m_viewer.fail("a malformed share list");
        // Each record has its own length and its own reader. Extra fields at a record's end are
        // thus stepped over, and the next record still starts in the right place.
        Bytes record(bytes, bytes + length);
        FieldReader fields(record);
        Share share;
        if (!fields.string(&share.name) || !fields.string(&share.path) || !fields.i32(&share.flags)
            || !fields.string(&share.configuredPath))
            return m_viewer.fail("a malformed share record");
        list->push_back(share);
    }
    return true;
}

// Walks the tree and adds to the totals. lstat does not follow links, so a link counts as a link
// and its target adds no bytes.
bool ViewerFiles::count(const std::string& path, int depth, Totals* totals)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return m_viewer.fail(why("cannot read", path));
    if (S_ISLNK(status.st_mode)) {
        ++totals->links;
    } else if (S_ISREG(status.st_mode)) {
        ++totals->files;
        totals->bytes += status.st_size;
    } else if (S_ISDIR(status.st_mode)) {
        // The item named by the caller has depth 0. The limit also bounds the recursion.
        if (depth >= kMaximumDepth)
            return m_viewer.fail("folders nest too deep at " + path);
        ++totals->folders;
        DIR* folder = opendir(path.c_str());
        if (!folder)
            return m_viewer.fail(why("cannot list", path));
        // The names are collected and the folder closed before going deeper, so a deep tree does
        // not hold one open folder per level.
        std::vector<std::string> names;
        while (dirent* entry = readdir(folder)) {
            if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
                names.push_back(entry->d_name);
        }
        closedir(folder);
        for (const std::string& name : names) {
            if (!count(path + "/" + name, depth + 1, totals))
                return false;
        }
    } else {
        return m_viewer.fail("cannot send " + path + ": neither a file, a folder nor a link");
    }
    return true;
}

// Sends one item and, for a folder, all below it. A folder "a" with the file "b" goes as: create
// a, create b, the data of b, level up.
bool ViewerFiles::sendItem(const std::string& path, const std::string& name, int64_t number, int depth)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return m_viewer.fail(why("cannot read", path));
    if (S_ISLNK(status.st_mode)) {
        // One byte more than the expected length. readlink cuts a long target without an error, so
        // a result that fills the whole buffer may be incomplete and is refused. Where lstat
        // reports no size, 4096 is assumed.
        std::vector<char> target(size_t(status.st_size > 0 ? status.st_size : 4096) + 1);
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0 || size_t(length) >= target.size())
            return m_viewer.fail(why("cannot read the link", path));
        return sendMessage(kCreateItem, number,
            concat({ Bytes { kItemLink }, string(name), string(std::string(target.data(), size_t(length))),
                attributeBlock(status) }));
    }
    if (S_ISDIR(status.st_mode)) {
        if (depth >= kMaximumDepth)
            return m_viewer.fail("folders nest too deep at " + path);
        // The folder goes out before its items, since the receiver puts each new item into the
        // folder it entered last.
        if (!sendMessage(kCreateItem, number, concat({ Bytes { kItemFolder }, string(name), attributeBlock(status) })))
            return false;
        DIR* folder = opendir(path.c_str());
        if (!folder)
            return m_viewer.fail(why("cannot list", path));
        std::vector<std::string> names;
        while (dirent* entry = readdir(folder)) {
            if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
                names.push_back(entry->d_name);
        }
        closedir(folder);
        // readdir has no fixed order; sorting makes the order of sending depend on the names
        // alone.
        std::sort(names.begin(), names.end());
        for (const std::string& child : names) {
            if (!sendItem(path + "/" + child, child, number, depth + 1))
                return false;
        }
        return sendMessage(kLevelUp, number, {});
    }
    if (!S_ISREG(status.st_mode))
        return m_viewer.fail("cannot send " + path + ": neither a file, a folder nor a link");
    // If the path has been replaced by a link since lstat, O_NOFOLLOW makes the open fail and the
    // link's target is not sent.
    int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return m_viewer.fail(why("cannot open", path));
    // The size announced is the size when the file was opened; exactly that
    // many bytes follow.
    struct stat opened;
    if (fstat(file, &opened) != 0) {
        close(file);
        return m_viewer.fail(why("cannot read", path));
    }
    bool sent = sendMessage(kCreateItem, number,
        concat({ Bytes { kItemFile }, string(name), varint(int64_t(opened.st_size)), attributeBlock(opened) }));
    Bytes piece(kPieceLength);
    // An empty file sends no data message at all. A file of two and a half pieces sends three, the
    // last one half full, and bytes added after the opening are left out.
    for (int64_t done = 0; sent && done < opened.st_size;) {
        size_t wanted = size_t(std::min<int64_t>(int64_t(kPieceLength), opened.st_size - done));
        ssize_t length = read(file, piece.data(), wanted);
        if (length < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes means the file shrank. The announced size can no longer be met, so the
        // transfer fails.
        if (length <= 0) {
            sent = m_viewer.fail(length < 0 ? why("cannot read", path) : path + " became shorter while it was sent");
            break;
        }
        sent = sendMessage(kFileData, number,
            concat({ varint(int64_t(length)), Bytes(piece.begin(), piece.begin() + length) }));
        done += length;
    }
    close(file);
    return sent;
}

bool ViewerFiles::send(const std::string& local, const std::string& remoteFolder, double seconds)
{
    auto deadline = deadlineIn(seconds);
    m_status = 0;
    m_statusPath.clear();
    m_totals = Totals();
    std::string name = lastComponent(local);
    if (!isValidName(name))
        return m_viewer.fail("cannot send " + local + ": it has no name of its own");
    // Done before anything is sent, so a tree with an unreadable item or, say, a socket in it
    // fails without a session being started at the host.
    if (!count(local, 0, &m_totals))
        return false;
    int64_t number = m_nextNumber++;
    // The third total is always 0 here; fetch reads a value in the same place and drops it.
    Bytes totals = concat({ varint(m_totals.bytes), varint(m_totals.files), varint(0), varint(m_totals.folders),
        varint(m_totals.links) });
    // The chain stops at the first message that cannot be sent. All parts carry the same number,
    // which ties them to one session.
    if (!sendMessage(kReceiveSession, number, string(remoteFolder)) || !sendMessage(kSessionStats, number, totals)
        || !sendItem(local, name, number, 0) || !sendMessage(kSessionFinish, number, {}))
        return false;
    // The host answers nothing while all goes well, then one status: 0 for
    // the finish, else the first failure.
    Message answer;
    do {
        if (!nextAnswer(number, &answer, deadline))
            return false;
    } while (answer.type != kStatus);
    FieldReader reader(answer.fields);
    // Starts at -1, so a status without a readable code does not pass for success.
    int64_t status = -1;
    if (reader.varint(&status) && status == 0)
        return true;
    return hostFailed(answer, "sending " + local + " to " + remoteFolder);
}

bool ViewerFiles::fetch(const std::string& remote, const std::string& localFolder, double seconds,
    const std::function<void()>& stall)
{
    auto deadline = deadlineIn(seconds);
    m_status = 0;
    m_statusPath.clear();
    m_totals = Totals();
    Rebuild rebuild;
    Rebuild::Folder top;
    top.path = localFolder;
    // The local folder itself may be reached through a link; the folders made below it are opened
    // with flags that forbid this.
    top.descriptor = ::open(localFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top.descriptor < 0)
        return m_viewer.fail(why("cannot open the folder", localFolder));
    // From here on the descriptor belongs to rebuild and is closed on every return.
    rebuild.m_folders.push_back(top);
    int64_t number = m_nextNumber++;
    if (!sendMessage(kSendSession, number, concat({ varint(1), string(remote) })))
        return false;
    // Runs after the request is sent and before any answer is read, so the host's messages wait
    // unread for as long as it takes.
    if (stall)
        stall();
    const std::string what = "fetching " + remote;
    std::string failure;
    // One message per round. Totals, items and data end their round with continue, so only a level
    // up, a finish or an unknown type reaches the checks below them.
    for (;;) {
        Message message;
        if (!nextAnswer(number, &message, deadline))
            return false;
        FieldReader reader(message.fields);
        // Any status ends the fetch as a failure, whatever its code; success is told by the finish
        // message.
        if (message.type == kStatus)
            return hostFailed(message, what);
        if (message.type == kSessionStats) {
            int64_t forks = 0;
            if (!reader.varint(&m_totals.bytes) || !reader.varint(&m_totals.files) || !reader.varint(&forks)
                || !reader.varint(&m_totals.folders) || !reader.varint(&m_totals.links))
                return m_viewer.fail(what + ": malformed totals");
            continue;
        }
        if (message.type == kCreateItem) {
            uint8_t kind = 0;
            std::string name;
            int64_t size = 0;
            std::string target;
            int64_t blockLength = 0;
            const uint8_t* block = nullptr;
            Attributes attributes;
            // The fields come in this order: kind, name, then a size for files or a target for
            // links, then the attribute block. For the other kinds size stays 0 and passes the
            // test at the end.
            if (!reader.u8(&kind) || !reader.string(&name) || (kind == kItemFile && !reader.varint(&size))
                || (kind == kItemLink && !reader.string(&target)) || !reader.varint(&blockLength)
                || !reader.raw(blockLength, &block) || !parseAttributes(block, blockLength, &attributes)
                || size < 0)
                return m_viewer.fail(what + ": a malformed item");
            if (!isValidName(name))
                return m_viewer.fail(what + ": the host named an item \"" + name + "\"");
            // The file before is complete: data beyond its size would have
            // failed already, and a file of size 0 ends with the next item.
            if (rebuild.m_file >= 0 && rebuild.m_written < rebuild.m_expected)
                return m_viewer.fail(what + ": " + rebuild.m_filePath + " ended early");
            // Only a file of size 0 can still be open and complete here; others are finished with
            // their last data.
            if (rebuild.m_file >= 0 && !rebuild.finishFile(&failure))
                return m_viewer.fail(failure);
            Rebuild::Folder& folder = rebuild.m_folders.back();
            std::string path = folder.path + "/" + name;
            if (kind == kItemFolder) {
                // The list includes the local folder, so as many levels as the limit says may be
                // entered below it. This matches what count allows for sending.
                if (rebuild.m_folders.size() > size_t(kMaximumDepth))
                    return m_viewer.fail(what + ": folders nest too deep at " + path);
                Rebuild::Folder entered;
                entered.path = path;
                entered.attributes = attributes;
                // Made with 0700 so that its items can be written whatever its final permissions
                // are. An existing folder of that name is an error; nothing is merged.
                if (mkdirat(folder.descriptor, name.c_str(), 0700) != 0)
                    return m_viewer.fail(why("cannot make the folder", path));
                // Opened relative to the parent's descriptor, so the outcome does not depend on
                // the path above still leading to the same place.
                entered.descriptor = openat(folder.descriptor, name.c_str(), kFolderFlags);
                if (entered.descriptor < 0)
                    return m_viewer.fail(why("cannot open the folder", path));
                // The new folder is now the last entry and takes the next items. Growing the list
                // may move its elements, so the reference folder must not be used after this.
                rebuild.m_folders.push_back(entered);
            } else if (kind == kItemLink) {
                if (target.empty() || target.find('\0') != std::string::npos
                    || symlinkat(target.c_str(), folder.descriptor, name.c_str()) != 0)
                    return m_viewer.fail(why("cannot make the link", path));
                // AT_SYMLINK_NOFOLLOW dates the link itself; without it the target's dates would
                // change.
                if (attributes.hasTimes
                    && utimensat(folder.descriptor, name.c_str(), attributes.times, AT_SYMLINK_NOFOLLOW) != 0)
                    return m_viewer.fail(why("cannot set the dates of", path));
            } else if (kind == kItemFile) {
                // Open to the owner alone while it is being written; finishFile applies the
                // announced permissions.
                rebuild.m_file = openat(folder.descriptor, name.c_str(), kNewFileFlags, 0600);
                if (rebuild.m_file < 0)
                    return m_viewer.fail(why("cannot make the file", path));
                rebuild.m_filePath = path;
                rebuild.m_expected = size;
                rebuild.m_written = 0;
                rebuild.m_fileAttributes = attributes;
            } else {
                return m_viewer.fail(what + ": an item of kind " + std::to_string(kind));
            }
            continue;
        }
        if (message.type == kFileData) {
            int64_t length = 0;
            const uint8_t* bytes = nullptr;
            if (!reader.varint(&length) || !reader.raw(length, &bytes))
                return m_viewer.fail(what + ": malformed file data");
            // Compares with what is left: with 10 announced and 8 written, 2 more are accepted and
            // 3 refused. Once a file is complete m_file is -1, so further data fails as well.
            if (rebuild.m_file < 0 || length > rebuild.m_expected - rebuild.m_written)
                return m_viewer.fail(what + ": file data beyond the announced size");
            // write may take only part of the bytes, so it is repeated from where it stopped.
            for (int64_t done = 0; done < length;) {
                ssize_t written = write(rebuild.m_file, bytes + done, size_t(length - done));
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return m_viewer.fail(why("cannot write", rebuild.m_filePath));
                done += written;
            }
            rebuild.m_written += length;
            // Finished with the last byte and not with the next item, so its attributes are in
            // place at once.
            if (rebuild.m_written == rebuild.m_expected && !rebuild.finishFile(&failure))
                return m_viewer.fail(failure);
            continue;
        }
        if (rebuild.m_file >= 0 && rebuild.m_written < rebuild.m_expected)
            return m_viewer.fail(what + ": " + rebuild.m_filePath + " ended early");
        if (rebuild.m_file >= 0 && !rebuild.finishFile(&failure))
            return m_viewer.fail(failure);
        if (message.type == kLevelUp) {
            // The local folder is never left, and so its own attributes are never changed.
            if (rebuild.m_folders.size() <= 1)
                return m_viewer.fail(what + ": the host went up above " + localFolder);
            // Copied and taken off the list first: closing the descriptor is now this block's
            // task, and rebuild will not close it again.
            Rebuild::Folder folder = rebuild.m_folders.back();
            rebuild.m_folders.pop_back();
            // The folder's own attributes last: its items change its dates,
            // and its permissions may not let them in.
            const Attributes& attributes = folder.attributes;
            bool applied = (!attributes.permissions || fchmod(folder.descriptor, attributes.permissions) == 0)
                && (!attributes.hasTimes || futimens(folder.descriptor, attributes.times) == 0);
            close(folder.descriptor);
            if (!applied)
                return m_viewer.fail(why("cannot set the attributes of", folder.path));
            continue;
        }
        if (message.type == kSessionFinish) {
            // Each folder entered needs its level up before the finish; otherwise its attributes
            // would not have been applied.
            if (rebuild.m_folders.size() > 1)
                return m_viewer.fail(what + ": the host finished inside " + rebuild.m_folders.back().path);
            return true;
        }
        return m_viewer.fail(what + ": an unexpected message " + std::to_string(message.type));
    }
}

}

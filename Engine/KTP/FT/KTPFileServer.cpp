/*
 * Serves the "FILE" channel: it answers file and folder requests from a client inside a set of
 * shares, and it receives and sends whole trees of files. handleMessage reads type and number,
 * dispatch decodes the record, and a handler runs under m_lock. Icons, path statistics and send
 * sessions are queued by addTask for worker threads, which take the same lock and drop it around
 * long walks, reads and waits. Viewer paths pass through checkPath, which turns them into resolved
 * host paths, before the file system is touched. Received trees live in m_receiveSessions, where a
 * current folder and a current file give meaning to the messages that follow. The module needs
 * accept and a start call before messages, and stop ends the workers.
 */
#include "Engine/KTP/FT/KTPFileServer.h"

#include "Engine/KTP/FT/KTPFTUtils.h"
#include "Engine/KTP/FT/KTPFileServerFileEntry.h"
#include "Engine/KTP/FT/KTPFileServerSession.h"
#include "Engine/KTP/FT/KTPFileServerShare.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/MFileManagerDriveInfo.h"
#include "foundation/io/VDirectoryEnumerator.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileManager.h"
#include "foundation/io/VFolderDescriptors.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MOutputStreamBufferInfo.h"
#include "foundation/runtime/fileicon/VFileIconExtractor.h"
#include "foundation/system/VDate.h"
#include "foundation/system/VSystemDirectories.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VResultPosix.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "host/BSD/VBSDFile.h"
#include "host/base/VHostSettings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kModule[] = "KTPFileServer";

// A null string, or one that yields no UTF-8 bytes, becomes an empty string, so callers test for
// emptiness instead of null.
std::string utf8(const VString* text)
{
    const char* bytes = text ? text->UTF8String() : nullptr;
    return bytes ? std::string(bytes) : std::string();
}

// The text passes through c_str, so it would end at its first zero byte. checkPath refuses paths
// that hold one, which keeps the path checked and the path used the same.
VSmartPtr<VString> vstring(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

// The absolute path a link made in the folder with this target names, its
// "." and ".." components taken as written; links on the way are resolved
// where they exist.
std::string linkDestination(const std::string& folder, const std::string& target)
{
    // With folder "/srv/a" and target "../b/./c" the joined text is "/srv/a/../b/./c". The parts
    // grow to srv, a; ".." drops a; "." is skipped; b and c follow, which gives "/srv/b/c". An
    // absolute target ignores the folder.
    std::string joined = !target.empty() && target[0] == '/' ? target : folder + "/" + target;
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound is inclusive so that a last component without a slash after it is taken too: its
    // end becomes the size, and the next start, one past the size, ends the loop. A start equal to
    // the size yields an empty part, which is skipped.
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos)
            end = joined.size();
        std::string part = joined.substr(start, end - start);
        if (part == "..") {
            // A ".." at the top is dropped, as the root is its own parent: "/../x" gives "/x".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string lexical;
    for (const std::string& part : parts)
        lexical += "/" + part;
    if (lexical.empty())
        lexical = "/";
    // A path through a dangling link leads nowhere known: empty, which no
    // share holds.
    std::string real;
    if (KTPFTUtils::resolvePath(lexical, true, &real).isFailure())
        return std::string();
    return real;
}

// Works on the mode bits of a stat result. The link code can come out only when the status was
// taken without following links, as lstat does.
uint8_t typeCodeOfMode(mode_t mode)
{
    if (S_ISDIR(mode))
        return kKTPFileTypeFolder;
    if (S_ISREG(mode))
        return kKTPFileTypeRegular;
    if (S_ISLNK(mode))
        return kKTPFileTypeLink;
    if (S_ISSOCK(mode))
        return kKTPFileTypeSocket;
    if (S_ISCHR(mode))
        return kKTPFileTypeCharacterDevice;
    if (S_ISBLK(mode))
        return kKTPFileTypeBlockDevice;
    if (S_ISFIFO(mode))
        return kKTPFileTypePipe;
    return kKTPFileTypeUnknown;
}

// The same codes as typeCodeOfMode, from the type names the file manager gives for enumerated
// entries. A missing or unfamiliar name gives the unknown code, so the entry can still be listed.
uint8_t typeCodeOfName(const VString* type)
{
    if (!type)
        return kKTPFileTypeUnknown;
    if (type->isEqual(kVFileManagerFileTypeDirectory))
        return kKTPFileTypeFolder;
    if (type->isEqual(kVFileManagerFileTypeRegular))
        return kKTPFileTypeRegular;
    if (type->isEqual(kVFileManagerFileTypeSymbolicLink))
        return kKTPFileTypeLink;
    if (type->isEqual(kVFileManagerFileTypeSocket))
        return kKTPFileTypeSocket;
    if (type->isEqual(kVFileManagerFileTypeCharacterSpecial))
        return kKTPFileTypeCharacterDevice;
    if (type->isEqual(kVFileManagerFileTypeBlockSpecial))
        return kKTPFileTypeBlockDevice;
    if (type->isEqual(kVFileManagerFileTypeFIFO))
        return kKTPFileTypePipe;
    return kKTPFileTypeUnknown;
}

// Starts a message whose fields are written by hand as well as one encoded from a record, so that
// both begin with the same two values. sendFileData builds this pair itself.
void writeHeader(VWriteByteBuffer& writer, uint8_t type, int64_t number)
{
    KTPFileCoding::writeU8(writer, type);
    KTPFileCoding::writeVarint(writer, number);
}

// The folder that holds a checked path's last component, reached by
// descriptors from "/": the check resolved every link on the way, so a link
// found on the way now was swapped in since, and it fails the open rather
// than lead out of the share. What is done there uses the *at calls on the
// descriptor, which no later swap redirects.
class ParentFolder {
public:
    // A failed open leaves a negative descriptor. Callers test isOpen before they use descriptor
    // or name, and read the reason from errno straight afterwards.
    explicit ParentFolder(const std::string& path) : m_descriptor(VFolderDescriptors::openParent(path, false, &m_name))
    {
    }
    ~ParentFolder()
    {
        if (m_descriptor >= 0)
            close(m_descriptor);
    }
    // Each object closes its descriptor once. A copy would close the same number a second time, by
    // when it may belong to another open file.
    ParentFolder(const ParentFolder&) = delete;
    ParentFolder& operator=(const ParentFolder&) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }
    const char* name() const { return m_name.c_str(); }

private:
    // The name is filled in as the descriptor is opened: it comes first.
    std::string m_name;
    int m_descriptor;
};

// Opens the final component without following it, in its folder reached by
// descriptors; what is not a regular file is refused before anything could
// block on it (a pipe, a device).
VResult openRegularFile(const std::string& path, int flags, VSmartPtr<VFileHandle>* handle)
{
    ParentFolder folder(path);
    if (!folder.isOpen())
        return VResultPosix::lastError();
    // O_NOFOLLOW refuses a link put in place of the last component after the check, and O_NONBLOCK
    // keeps the open of a pipe from waiting for its other end. The mode 0644 matters only when
    // flags hold O_CREAT.
    int descriptor = openat(folder.descriptor(), folder.name(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor < 0)
        return VResultPosix::lastError();
    struct stat status;
    // The type is read from the open descriptor, not from the path, so it describes the very
    // object that will be used. Anything but a regular file gives kVResultFail, as errno holds no
    // reason for it.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return kVResultFail;
    }
    // The type is known now, so the non-blocking flag that guarded the open is taken off and the
    // handle starts with ordinary blocking reads and writes.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    VResult result = VFileHandle::createWithFileDescriptor(descriptor, true, *handle);
    // The descriptor goes over to the handle when creation succeeds. On failure this function
    // still owns it and closes it.
    if (result.isFailure())
        close(descriptor);
    return result;
}

// Makes the folder of a checked path and, with parents, the missing ones on
// the way, each made and entered from the one above it by descriptor. Every
// folder made goes to owner when one is named; *ownerFailed tells a failure
// of that from one of making. Asked without parents, a folder that is
// already there fails with its errno; with them, the folders that are there
// are entered as they are.
VResult makeFolders(const std::string& path, bool parents, const std::string& owner, bool* ownerFailed)
{
    if (!parents) {
        // mkdirat is the test and the act in one: an existing name of any kind makes it fail with
        // EEXIST, and no earlier look is needed.
        ParentFolder folder(path);
        if (!folder.isOpen() || mkdirat(folder.descriptor(), folder.name(), 0777) != 0)
            return VResultPosix::lastError();
        VResult given = owner.empty() ? VResult(kVResultOK) : KTPFTUtils::setOwnerAt(folder.descriptor(), folder.name(), owner);
        *ownerFailed = given.isFailure();
        return given;
    }
    std::string name;
    int parent = VFolderDescriptors::openParent(path, false, &name);
    // A missing folder on the way is the one failure that making parents can mend. Others, such as
    // a denied search or a link found on the way, end the call.
    if (parent < 0 && errno != ENOENT)
        return VResultPosix::lastError();
    if (parent < 0) {
        // For "/s/a/b/c" with only "/s" present, the calls go down through "/s/a/b" to "/s/a",
        // whose parent opens. Then a is made in s, b in a, and c in b as the calls return, each
        // parent being opened afresh from "/".
        std::string above = path.substr(0, path.rfind('/'));
        // This ends the recursion. "/x" leaves an empty text, as its parent is the root itself,
        // and a path without a slash leaves itself unchanged and would recurse for ever.
        if (above.empty() || above == path)
            return kVResultFileNoSuchFile;
        V_RETURN_IF_FAILED(makeFolders(above, true, owner, ownerFailed));
        parent = VFolderDescriptors::openParent(path, false, &name);
        if (parent < 0)
            return VResultPosix::lastError();
    }
    VResult result = kVResultOK;
    // The owner is set just for a folder made here. One that was already there keeps its owner,
    // even when it lies on the way to a new one.
    if (mkdirat(parent, name.c_str(), 0777) == 0) {
        if (!owner.empty())
            result = KTPFTUtils::setOwnerAt(parent, name, owner);
        *ownerFailed = result.isFailure();
    } else {
        // EEXIST counts as success when the name is a real folder, which also covers one that
        // something else made in the meantime. The status is taken without following links, so a
        // link to a folder fails with kVResultFileExists, as a file does.
        struct stat status;
        if (errno != EEXIST || fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
            result = errno == EEXIST ? VResult(kVResultFileExists) : VResultPosix::lastError();
    }
    close(parent);
    return result;
}

// The names in a folder reached by descriptors, as the file system lists them.
VResult listFolder(const std::string& path, std::vector<std::string>* names)
{
    int folder = VFolderDescriptors::openFolder(path);
    // From here a successful fdopendir owns the descriptor, and closedir below closes it. When it
    // fails, the descriptor must be closed here.
    DIR* listing = folder >= 0 ? fdopendir(folder) : nullptr;
    if (!listing) {
        // The error is taken before close, which may change errno.
        VResult failure = VResultPosix::lastError();
        if (folder >= 0)
            close(folder);
        return failure;
    }
    while (struct dirent* entry = readdir(listing)) {
        // The folder itself and its parent are in the listing as "." and "..". Passing them on
        // would make sendItem recurse without end.
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
            names->push_back(entry->d_name);
    }
    closedir(listing);
    return kVResultOK;
}

}

KTPFileServer::KTPFileServer()
    : m_fileManager(VFileManager::defaultManager())
{
}

KTPFileServer::~KTPFileServer()
{
    logMessage(kModule, this, 3, "~KTPFileServer");
    // Files the client has left open still get their share's owner applied before their entries
    // go.
    for (auto& entry : m_openFiles)
        entry.second->applyShareOwner();
    // The workers run threadTask on this object, so they must have ended before its members are
    // destroyed.
    for (VSmartPtr<VThread>& worker : m_workers)
        worker->cancel();
    for (VSmartPtr<VThread>& worker : m_workers)
        worker->join();
    for (VSmartPtr<VThread>& worker : m_endedWorkers)
        worker->join();
}

// The parameters must begin with the four bytes "FILE"; what follows them is not looked at. The
// length is tested first so that memcmp never reads past a shorter block. On a refusal the channel
// number stays unset.
bool KTPFileServer::accept(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    VMutexLocker locker(m_lock);
    if (length < 4 || memcmp(parameters, "FILE", 4) != 0)
        return false;
    setChannel(channel);
    return true;
}

bool KTPFileServer::requiresAuth() { return true; }

// The lock is held here and taken again in startWithChannelStream. Handlers nest in the same way
// when they send, so m_lock has to allow the thread that holds it to lock it once more.
void KTPFileServer::start(const VSmartPtr<KTPChannelParams>& params)
{
    VMutexLocker locker(m_lock);
    VSmartPtr<VOutputStream> stream;
    if (params->transportDest()) {
        if (VSmartPtr<MMultichannelDest> dest = params->transportDest()->multichannelDest())
            stream = dest->streamForChannel(uint64_t(params->channel()));
    }
    startWithChannelStream(params->serverParams(), stream);
}

// Can also be called directly with a stream. Null params leave the share provider and the observe
// mode as they are, and a null stream is passed on as no channel stream.
void KTPFileServer::startWithChannelStream(const VSmartPtr<KTPServerParams>& params, const VSmartPtr<VOutputStream>& stream)
{
    VMutexLocker locker(m_lock);
    if (params) {
        VSmartPtr<VObject> provider = params->fileShareProvider();
        // loadShares casts the stored provider and uses the result without a test, so an object
        // that lacks the interface must not be stored here.
        if (provider && vCast<MKTPFileShareProvider>(provider.get()))
            m_shareProvider = provider;
        m_observeMode = params->observeMode();
    }
    setChannelStream(stream);
    m_iconExtractor = VFileIconExtractor::create();
    if (m_iconExtractor)
        m_iconExtractor->setIconSize(32, 32);
}

// The clock is handed to a path statistics task when handlePathStats makes it, so a change affects
// requests that come later, not tasks already queued.
void KTPFileServer::setClock(KTPFileServerPathStatsTask::Clock clock)
{
    VMutexLocker locker(m_lock);
    m_clock = std::move(clock);
}

// Ends all work in a fixed order: no new tasks, running tasks cancelled, stream closed, then the
// workers joined. m_stopped is set first because the lock is given up during the joins, and
// addTask could otherwise start a worker that nobody waits for.
void KTPFileServer::stop()
{
    VMutexLocker locker(m_lock);
    m_stopped = true;
    m_pendingTasks.clear();
    for (VSmartPtr<KTPFileServerTask>& task : m_runningTasks)
        task->cancel();
    if (VSmartPtr<VOutputStream> stream = channelStream())
        stream->close();
    // The joins go over a copy, since each worker takes itself out of m_workers as it ends.
    std::vector<VSmartPtr<VThread>> workers = m_workers;
    for (VSmartPtr<VThread>& worker : workers)
        worker->cancel();
    for (VSmartPtr<VThread>& worker : workers) {
        // A worker needs the lock to leave its loop and to move itself to the ended list. Joining
        // it with the lock held would leave both threads waiting for each other.
        locker.unlock();
        worker->join();
        locker.relock();
    }
    // Those joined above may have moved themselves to the ended list.
    std::erase_if(m_endedWorkers, [&](const VSmartPtr<VThread>& ended) {
        return std::find(workers.begin(), workers.end(), ended) != workers.end();
    });
    // What is left in the ended list now are workers that finished before this call and were not
    // yet joined.
    joinEndedWorkers();
    m_workers.clear();
    m_runningTasks.clear();
    setChannelStream(nullptr);
}

size_t KTPFileServer::workerCount()
{
    VMutexLocker locker(m_lock);
    return m_workers.size();
}

// Goes up by one for each worker addTask starts and does not fall when one ends, unlike
// workerCount.
size_t KTPFileServer::workersStarted()
{
    VMutexLocker locker(m_lock);
    return m_workersStarted;
}

size_t KTPFileServer::pendingTaskCount()
{
    VMutexLocker locker(m_lock);
    return m_pendingTasks.size();
}

size_t KTPFileServer::runningTaskCount()
{
    VMutexLocker locker(m_lock);
    return m_runningTasks.size();
}

// Sending

void KTPFileServer::sendFileMessage(const KTPFileMessage& message)
{
    // The message is encoded into its own buffer before anything is sent, so a reply goes to
    // sendRaw as one piece.
    VWriteByteBuffer writer;
    writeHeader(writer, message.type(), message.number);
    message.encode(writer);
    sendRaw(writer);
}

// Takes the lock so that a frame from a worker and one from a handler do not mix. A caller that
// already holds it simply nests.
void KTPFileServer::sendRaw(const VWriteByteBuffer& buffer)
{
    VMutexLocker locker(m_lock);
    sendMessage(buffer.bytes(), buffer.length());
}

// path and text are optional: a null pointer leaves the matching presence flag false. A non-null
// pointer to an empty path still marks the path as present, which is why callers pass null for "no
// path".
void KTPFileServer::sendSessionStatus(int64_t number, int32_t status, const std::string* path, const char* text)
{
    KTPFileMessageStatus message;
    message.number = number;
    message.status = status;
    if (path) {
        message.hasPath = true;
        message.path = *path;
    }
    if (text) {
        message.hasMessage = true;
        message.message = text;
    }
    sendFileMessage(message);
}

void KTPFileServer::sendSessionStatusForHostPath(int64_t number, int32_t status, const std::string& path)
{
    // A host path outside the root (none the module reaches) is shown as no
    // path rather than as the host's own.
    std::string shown = KTPFTUtils::viewerPathOfHostPath(path);
    sendSessionStatus(number, status, shown.empty() ? nullptr : &shown);
}

// Dispatch

template <class Message>
VResult KTPFileServer::dispatch(int64_t number, VReadByteBuffer& reader, void (KTPFileServer::*handler)(const Message&))
{
    // The record lives on the stack for one handler call. A handler that hands work to a task must
    // copy what it needs out of it, as handleGetIcon does with the path.
    Message message;
    message.number = number;
    // A message that cannot be decoded reaches no handler and gets no answer here; the failure
    // goes back to the caller of handleMessage.
    VResult result = message.decode(reader);
    if (result.isFailure())
        return result;
    (this->*handler)(message);
    return kVResultOK;
}

// The lock is held from the first byte to the end of the handler, so handlers see the maps of
// files, folders and sessions unchanged by workers. Write and file data records point into bytes,
// which therefore must stay valid until this returns.
VResult KTPFileServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    VMutexLocker locker(m_lock);
    // An empty message has neither type nor number, so the answer carries 0 for the number. The
    // test also guards the read of bytes[0] below.
    if (!length) {
        answerUnsupported(0, 0);
        return kVResultOK;
    }
    // Reading starts at offset 1, after the type byte, and goes on from the same reader into the
    // fields of the record.
    VReadByteBuffer reader { bytes, length, 1 };
    uint8_t type = bytes[0];
    int64_t number = 0;
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &number));
    switch (type) {
    case kKTPFileHello:
        return dispatch(number, reader, &KTPFileServer::handleHello);
    case kKTPFileStatus:
        return dispatch(number, reader, &KTPFileServer::handleStatus);
    case kKTPFileOpen:
        return dispatch(number, reader, &KTPFileServer::handleOpen);
    case kKTPFileRead:
        return dispatch(number, reader, &KTPFileServer::handleRead);
    case kKTPFileWrite:
        return dispatch(number, reader, &KTPFileServer::handleWrite);
    case kKTPFileClose:
        return dispatch(number, reader, &KTPFileServer::handleClose);
    case kKTPFileGetIcon:
        return dispatch(number, reader, &KTPFileServer::handleGetIcon);
    case kKTPFileOpenDir:
        return dispatch(number, reader, &KTPFileServer::handleOpenDir);
    case kKTPFileReadDir:
        return dispatch(number, reader, &KTPFileServer::handleReadDir);
    case kKTPFileCloseDir:
        return dispatch(number, reader, &KTPFileServer::handleCloseDir);
    case kKTPFileCreateDir:
        return dispatch(number, reader, &KTPFileServer::handleCreateDir);
    case kKTPFileDelete:
        return dispatch(number, reader, &KTPFileServer::handleDelete);
    case kKTPFileMove:
        return dispatch(number, reader, &KTPFileServer::handleMove);
    case kKTPFilePathStats:
        return dispatch(number, reader, &KTPFileServer::handlePathStats);
    case kKTPFileGetShares:
        return dispatch(number, reader, &KTPFileServer::handleGetShares);
    case kKTPFileReceiveSession:
        return dispatch(number, reader, &KTPFileServer::handleReceiveSession);
    case kKTPFileSendSession:
        return dispatch(number, reader, &KTPFileServer::handleSendSession);
    case kKTPFileSessionFinish:
        return dispatch(number, reader, &KTPFileServer::handleSessionFinish);
    case kKTPFileSessionCancel:
        return dispatch(number, reader, &KTPFileServer::handleSessionCancel);
    case kKTPFileSessionStats:
        return dispatch(number, reader, &KTPFileServer::handleSessionStats);
    case kKTPFileCreateItem:
        return dispatch(number, reader, &KTPFileServer::handleCreateItem);
    case kKTPFileFileData:
        return dispatch(number, reader, &KTPFileServer::handleFileData);
    case kKTPFileLevelUp:
        return dispatch(number, reader, &KTPFileServer::handleLevelUp);
    default:
        // Types that only the agent sends, such as the open and read replies, have no case and end
        // here along with unknown ones. The number is known, so the client can match the answer to
        // its request.
        answerUnsupported(number, type);
        return kVResultOK;
    }
}

void KTPFileServer::answerUnsupported(int64_t number, int type)
{
    logMessage(kModule, this, 1, "unknown file message %d!", type);
    sendSessionStatus(number, kKTPFileStatusUnsupported, nullptr);
}

void KTPFileServer::handleHello(const KTPFileMessageHello& message)
{
    // The client's own value plays no part in the answer, which is the same for each hello apart
    // from the echoed number.
    KTPFileMessageCaps caps;
    caps.number = message.number;
    caps.version = 1;
    caps.types = KTPFileMessageCaps::agentTypes();
    caps.separator = 47;
    sendFileMessage(caps);
}

// A status from the client ends whatever runs under its number, whatever code it carries. Unlike
// handleSessionCancel, no answer goes back.
void KTPFileServer::handleStatus(const KTPFileMessageStatus& message)
{
    logMessage(kModule, this, 2, "client reporting status %d for session %lld (%s) path %s", int(message.status),
        (long long)message.number, message.hasMessage ? message.message.c_str() : "(null)",
        message.hasPath ? message.path.c_str() : "(null)");
    (void)cancelSession(message.number);
}

// Shares and the path check

namespace {

// A folder outside the host root has no name the viewer could use, and
// offering it would reach past the "/" the viewer is shown: such a share
// (a home folder elsewhere, say) is left out.
VSmartPtr<VMutableArray> sharesInsideTheHostRoot(VMutableArray* shares)
{
    std::string root = KTPFTUtils::hostRoot();
    VSmartPtr<VMutableArray> kept = VMutableArray::array();
    for (int64_t i = 0; i < shares->count(); ++i) {
        KTPFileServerShare* share = vCast<KTPFileServerShare>(shares->rawObjectAtIndex(i));
        if (!share)
            continue;
        if (!KTPFTUtils::pathIsInside(share->resolvedPath(), root)) {
            logMessage(kModule, nullptr, 1, "share %s lies outside the host root, left out", share->name().c_str());
            continue;
        }
        kept->addObject(share);
    }
    return kept;
}

}

// Builds the share list on first use and keeps it, so a drive mounted later does not appear in it.
// Both ways of building it end in sharesInsideTheHostRoot, so the same limit holds for provided
// shares and for those found here.
VResult KTPFileServer::loadShares()
{
    VMutexLocker locker(m_lock);
    if (m_shares)
        return kVResultOK;
    VSmartPtr<VMutableArray> shares = VMutableArray::array();
    // A provider replaces the built-in list altogether. When it returns nothing the list is empty,
    // which is still a loaded list: no path passes the check, and standard folders and drives are
    // not added.
    if (m_shareProvider) {
        VSmartPtr<VArray> provided = vCast<MKTPFileShareProvider>(m_shareProvider.get())->fileShares();
        if (!provided)
            logMessage(kModule, this, 1, "no shares from share provider, assigning empty");
        for (int64_t i = 0; provided && i < provided->count(); ++i) {
            if (KTPFileServerShare* share = vCast<KTPFileServerShare>(provided->rawObjectAtIndex(i)))
                shares->addObject(share);
        }
        m_shares = sharesInsideTheHostRoot(shares.get());
        return kVResultOK;
    }
    if (VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories()) {
        struct Folder {
            VSmartPtr<VString> path;
            const char* name;
            int32_t flags;
        };
        // The numbers are sums of share flags. Each holds 1 + 2 + 8 = 11 for readable, writable
        // and standard folder, plus the bit of its own kind: Home is 11 + 16 = 27, Desktop 11 + 32
        // = 43, Volumes 11 + 2048 = 2059.
        const Folder folders[] = {
            { directories->homeDirectory(), "Home", 27 },
            { directories->desktopDirectory(), "Desktop", 43 },
            { directories->downloadsDirectory(), "Downloads", 139 },
            { directories->documentsDirectory(), "Documents", 75 },
            { directories->musicDirectory(), "Music", 267 },
            { directories->picturesDirectory(), "Pictures", 523 },
            { directories->moviesDirectory(), "Videos", 1035 },
            { directories->volumesDirectory(), "Volumes", 2059 },
        };
        // A folder the system does not name, or names with an empty path, is passed over.
        for (const Folder& folder : folders) {
            if (folder.path && folder.path->length())
                shares->addObject(newObject<KTPFileServerShare>(folder.name, utf8(folder.path.get()), folder.flags));
        }
    }
    // A file manager that can list drives gives one share per usable drive. One that cannot leads
    // to a single share for the host root with flags 7 = 1 + 2 + 4: readable, writable and drive.
    if (MFileManagerDriveInfo* drives = vCast<MFileManagerDriveInfo>(m_fileManager.get())) {
        VSmartPtr<VArray> list = drives->mountedDrives();
        // "/" is the host root: the machine's own root volume is offered as
        // that folder, and other volumes only where they lie inside it, by
        // their paths below it.
        std::string hostRoot = KTPFTUtils::normalPath(hostPath("/"));
        for (int64_t i = 0; list && i < list->count(); ++i) {
            VDictionary* drive = vCast<VDictionary>(list->rawObjectAtIndex(i));
            if (!drive)
                continue;
            std::string path = utf8(drive->objectForKeyAsString(kVDrivePath).get());
            std::string name = utf8(drive->objectForKeyAsString(kVDriveName).get());
            if (path.empty())
                continue;
            std::string display;
            bool readable = drive->boolForKey(kVDriveIsReadCapable);
            bool writable = drive->boolForKey(kVDriveIsWriteCapable);
            // Take a host root of "/h". The drive "/" becomes a share of "/h" under its own name,
            // a drive at "/h/data" is kept under its path, and one at "/other" is skipped. With a
            // host root of "/" the first branch is not used, and the drive's own capability flags
            // count.
            if (KTPFTUtils::normalPath(path) == "/" && hostRoot != "/") {
                path = hostRoot;
                display = name.empty() ? std::string("/") : name;
                // What the user may do there is decided at the host root,
                // not at the machine's own root (a read-only file system
                // answers EROFS here too).
                readable = access(hostRoot.c_str(), R_OK | X_OK) == 0;
                writable = access(hostRoot.c_str(), W_OK | X_OK) == 0;
            } else if (!KTPFTUtils::pathIsInside(KTPFTUtils::normalPath(path), hostRoot)) {
                continue;
            } else {
                // The viewer's form of the path is added to the name, as in "Data (/data)", so two
                // drives of one name can be told apart. Without a name the path alone is shown.
                std::string shown = KTPFTUtils::viewerPathOfHostPath(path);
                display = name.empty() ? shown : name + " (" + shown + ")";
            }
            int32_t flags = kKTPFileShareDrive;
            if (readable)
                flags |= kKTPFileShareReadable;
            if (writable)
                flags |= kKTPFileShareWritable;
            shares->addObject(newObject<KTPFileServerShare>(display, path, flags));
        }
    } else {
        // "/" is the host root, as for every path the product names.
        shares->addObject(newObject<KTPFileServerShare>("/", hostPath("/"), 7));
    }
    m_shares = sharesInsideTheHostRoot(shares.get());
    return kVResultOK;
}

// Turns a viewer's path into a host path and passes it to checkHostPath, which makes the decision.
// share and resolved may be null; they are filled on success alone. followFinal tells whether a
// link in the last component is resolved too, or stands for itself as in a delete or a move.
VResult KTPFileServer::checkPath(const std::string& path, bool writable, VSmartPtr<KTPFileServerShare>* share,
    std::string* resolved, bool followFinal)
{
    VMutexLocker locker(m_lock);
    std::string text = path;
    // Backslashes become slashes before the test for "..", so that "a\..\b" is seen as having a
    // parent component. As a result a viewer cannot address a name that itself holds a backslash.
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    // The system calls take the path as a C string and would stop at a zero byte, so they would
    // act on a shorter path than the one checked.
    if (text.find('\0') != std::string::npos)
        return kVResultInvalidArguments;
    if (KTPFTUtils::hasParentComponent(text)) {
        logMessage(kModule, this, 1, "Invalid path %s with .. inside!", text.c_str());
        return kVResultInvalidArguments;
    }
    return checkHostPath(KTPFTUtils::hostPathOfViewerPath(text), writable, share, resolved, followFinal);
}

// Takes a path already in host form, such as a link target from encodeDirEntry, without the text
// rules of checkPath. Callers should go on with the resolved path, since that is what was compared
// with the shares.
VResult KTPFileServer::checkHostPath(const std::string& text, bool writable, VSmartPtr<KTPFileServerShare>* share,
    std::string* resolved, bool followFinal)
{
    VMutexLocker locker(m_lock);
    // Checks load the shares themselves, so a client need not ask for the list before it uses a
    // path.
    V_RETURN_IF_FAILED(loadShares());
    if (!m_shares)
        return kVResultNoPermission;
    // The check compares where the path really leads: links on the way are
    // resolved first, so that a link inside a share cannot reach outside it
    // or make a read-only place writable.
    std::string real;
    if (KTPFTUtils::resolvePath(text, followFinal, &real).isFailure())
        return kVResultNoPermission;
    for (int64_t i = 0; i < m_shares->count(); ++i) {
        KTPFileServerShare* candidate = vCast<KTPFileServerShare>(m_shares->rawObjectAtIndex(i));
        // The shares are tried in list order and the first that fits wins. When writing is wanted,
        // a read-only share is passed over rather than ending the search: a path inside both a
        // read-only drive and a writable home folder is accepted through the home folder.
        if (!candidate || !KTPFTUtils::pathIsInside(real, candidate->resolvedPath()))
            continue;
        // An observer only looks: every share counts as read-only.
        if (writable && (!candidate->isWritable() || m_observeMode))
            continue;
        // The share that matched also supplies the owner for new folders and moved items, so the
        // order of the list decides that too.
        if (share)
            *share = VSmartPtr<KTPFileServerShare>(candidate);
        if (resolved)
            *resolved = real;
        return kVResultOK;
    }
    return kVResultNoPermission;
}

void KTPFileServer::handleGetShares(const KTPFileMessageGetShares& message)
{
    VResult result = loadShares();
    if (result.isFailure()) {
        sendSessionStatus(message.number, KTPFTUtils::fileStatusCode(result), nullptr);
        return;
    }
    KTPFileMessageShares reply;
    reply.number = message.number;
    for (int64_t i = 0; m_shares && i < m_shares->count(); ++i) {
        KTPFileServerShare* share = vCast<KTPFileServerShare>(m_shares->rawObjectAtIndex(i));
        if (share) {
            // The client gets the path as seen below the host root, in both path fields of the
            // record, and not the host's own path.
            std::string shown = KTPFTUtils::viewerPathOfHostPath(share->resolvedPath());
            reply.shares.push_back({ share->name(), shown, share->flags(), shown });
        }
    }
    sendFileMessage(reply);
}

// Files

VResult KTPFileServer::openFile(const KTPFileMessageOpen& message, VSmartPtr<VFileHandle>* handle,
    VSmartPtr<KTPFileServerShare>* share, std::string* resolved)
{
    // Access 1 reads and 2 writes. The mode has a meaning for writing only and is ignored for a
    // read.
    if (message.access != 1 && message.access != 2)
        return kVResultInvalidArguments;
    // The mode is an index into the five entries of kModeFlags, so 0 to 4 are the values that may
    // pass.
    if (message.access == 2 && message.mode > 4)
        return kVResultInvalidArguments;
    bool writing = message.access == 2;
    // A link in the last component is resolved here because openRegularFile refuses to follow one.
    // The open then works on the target that was checked.
    V_RETURN_IF_FAILED(checkPath(message.path, writing, share, resolved, true));
    // The limit is tested after the path, so a bad path gets its own error even when all handles
    // are in use.
    if (m_openFiles.size() >= kMaximumOpenFiles)
        return kVResultFail;
    if (!writing)
        return openRegularFile(*resolved, O_RDONLY, handle);
    // By mode: 0 makes a new file and fails if it exists, 1 makes or empties it, 2 appends to an
    // existing one, 3 appends and makes it if missing, 4 empties an existing one. In the append
    // modes the system places each write at the end of the file.
    static const int kModeFlags[] = {
        O_WRONLY | O_CREAT | O_EXCL,
        O_WRONLY | O_CREAT | O_TRUNC,
        O_WRONLY | O_APPEND,
        O_WRONLY | O_APPEND | O_CREAT,
        O_WRONLY | O_TRUNC,
    };
    return openRegularFile(*resolved, kModeFlags[message.mode], handle);
}

// Answers success and failure with the same reply type. On failure the handle and size keep their
// zero defaults and the status carries the reason.
void KTPFileServer::handleOpen(const KTPFileMessageOpen& message)
{
    VSmartPtr<VFileHandle> handle;
    VSmartPtr<KTPFileServerShare> share;
    std::string resolved;
    VResult result = openFile(message, &handle, &share, &resolved);
    KTPFileMessageOpenReply reply;
    reply.number = message.number;
    if (result.isFailure()) {
        logMessage(kModule, this, 2, "file open %s fail", message.path.c_str());
        reply.status = KTPFTUtils::fileStatusCode(result);
        sendFileMessage(reply);
        return;
    }
    // The size is found by seeking to the end of the open handle, so it belongs to the file that
    // was opened even if the path has changed since. The position is then put back to the start,
    // and a failed seek is reported as size 0.
    int64_t size = handle->seekToEndOfFile();
    (void)handle->seekToFileOffset(0);
    logMessage(kModule, this, 3, "file open %s OK", message.path.c_str());
    // Numbers count upwards and are not taken back at close, so a late request with a closed
    // handle does not meet a newer file.
    int32_t number = m_nextFileHandle++;
    m_openFiles[number] = newObject<KTPFileServerFileEntry>(resolved, handle, share);
    reply.status = 0;
    reply.handle = number;
    reply.size = size < 0 ? 0 : uint64_t(size);
    sendFileMessage(reply);
}

// Each read carries its own offset and seeks first, so requests do not depend on the order of
// earlier reads or writes on the handle.
void KTPFileServer::handleRead(const KTPFileMessageRead& message)
{
    KTPFileMessageReadReply reply;
    reply.number = message.number;
    auto found = m_openFiles.find(message.handle);
    VResult result = kVResultFail;
    if (found != m_openFiles.end()) {
        // The client's length is capped before the buffer is made, so one request cannot ask for
        // more memory than the maximum. A reply may thus be shorter than asked, and the client
        // continues from the offset plus what it got.
        uint32_t length = message.length < kMaximumReadLength ? message.length : kMaximumReadLength;
        VFileHandle* handle = found->second->handle().get();
        reply.data.resize(length);
        result = handle->seekToFileOffset(message.offset);
        int64_t count = 0;
        if (result.isSuccess())
            result = handle->read(reply.data.data(), length, &count);
        if (result.isSuccess())
            reply.data.resize(size_t(count));
    }
    if (result.isFailure()) {
        logMessage(kModule, this, 3, "file read %s", result.code() == kVResultEOF ? "eof" : "fail");
        reply.status = KTPFTUtils::fileStatusCode(result);
        // The buffer was sized in advance and may still hold its fill of zero bytes, so it is
        // emptied before a failed reply goes out. End of file arrives here as a failure too, with
        // its own status.
        reply.data.clear();
    } else {
        logMessage(kModule, this, 3, "file read %d OK", int(reply.data.size()));
    }
    sendFileMessage(reply);
}

void KTPFileServer::handleWrite(const KTPFileMessageWrite& message)
{
    KTPFileMessageWriteReply reply;
    reply.number = message.number;
    auto found = m_openFiles.find(message.handle);
    VResult result = kVResultFail;
    if (found != m_openFiles.end()) {
        VFileHandle* handle = found->second->handle().get();
        result = handle->seekToFileOffset(message.offset);
        // One write may take part of the bytes. For a length of 10 of which 6 are taken, written
        // becomes 6 and the next turn writes the 4 bytes from position 6. A length of 0 writes
        // nothing and succeeds.
        while (result.isSuccess() && reply.written < message.length) {
            int64_t count = 0;
            result = handle->write(message.bytes + reply.written, message.length - reply.written, &count);
            // A write that succeeds without taking bytes is turned into a failure, as the loop
            // would otherwise never end.
            if (result.isSuccess() && count <= 0)
                result = kVResultFail;
            if (result.isSuccess())
                reply.written += uint64_t(count);
        }
    }
    // written is sent on a failure as well, so the client learns how much of its data went out
    // before the error.
    reply.status = KTPFTUtils::fileStatusCode(result);
    sendFileMessage(reply);
}

// Close has no reply type of its own: both outcomes are told with a status message that echoes the
// request number.
void KTPFileServer::handleClose(const KTPFileMessageClose& message)
{
    auto found = m_openFiles.find(message.handle);
    if (found == m_openFiles.end()) {
        logMessage(kModule, this, 2, "file %d close failed", int(message.handle));
        sendSessionStatus(message.number, kKTPFileStatusNoSuchHandle, nullptr);
        return;
    }
    logMessage(kModule, this, 3, "file %d closed", int(message.handle));
    m_openFiles.erase(found);
    sendSessionStatus(message.number, kKTPFileStatusOK, nullptr);
}

// Folders

void KTPFileServer::handleOpenDir(const KTPFileMessageOpenDir& message)
{
    KTPFileMessageOpenDirReply reply;
    reply.number = message.number;
    std::string resolved;
    // A link to a folder is followed, and the enumerator and the stored path both use the resolved
    // folder. encodeDirEntry later joins entry names to that path.
    VResult result = checkPath(message.path, false, nullptr, &resolved, true);
    if (result.isFailure())
        logMessage(kModule, this, 2, "opendir check path %s failed", message.path.c_str());
    VSmartPtr<VDirectoryEnumerator> enumerator;
    if (result.isSuccess() && m_openFolders.size() >= kMaximumOpenFolders)
        result = kVResultFail;
    if (result.isSuccess())
        result = m_fileManager->createEnumeratorAtPath(vstring(resolved), enumerator);
    // A success that brings no enumerator is treated as a failure, so a folder handle is not given
    // out for a listing that cannot be read.
    if (result.isFailure() || !enumerator) {
        if (result.isSuccess())
            result = kVResultFail;
        logMessage(kModule, this, 2, "Opendir %s fail, err %d", message.path.c_str(), int(result.code()));
        reply.status = KTPFTUtils::fileStatusCode(result);
        sendFileMessage(reply);
        return;
    }
    int32_t number = m_nextFolderHandle++;
    m_openFolders[number] = newObject<KTPFileServerDirEnum>(resolved, enumerator);
    reply.status = 0;
    reply.handle = number;
    logMessage(kModule, this, 3, "Opendir %s ok, handle %d", message.path.c_str(), int(number));
    sendFileMessage(reply);
}

// Encodes one entry into a string of its own, apart from the reply, so that handleReadDir can
// measure it and keep it back for the next reply. It must be called right after nextObject, as
// type, size and attributes come from the enumerator's current item.
bool KTPFileServer::encodeDirEntry(KTPFileServerDirEnum* folder, const std::string& name, std::string* encoded)
{
    VDirectoryEnumerator* enumerator = folder->enumerator().get();
    KTPFileDirEntry entry;
    entry.name = name;
    entry.type = typeCodeOfName(enumerator->fileType().get());
    if (entry.type == kKTPFileTypeRegular) {
        entry.flags |= KTPFileDirEntry::kFlagSize;
        int64_t size = enumerator->fileSize();
        entry.size = size < 0 ? 0 : size;
    }
    VSmartPtr<VMutableDictionary> attributes = enumerator->fileAttributes();
    if (attributes && attributes->boolForKey(kVFileManagerHidden))
        entry.flags |= KTPFileDirEntry::kFlagHidden;
    std::string itemPath = KTPFTUtils::joinPath(folder->path(), name);
    // A link is listed in any case, but the type of its target is added only when the target
    // exists and lies in a share. For a dangling link, or one that leads elsewhere, the flag stays
    // unset and nothing is told about the place.
    if (entry.type == kKTPFileTypeLink) {
        VSmartPtr<VString> target;
        if (m_fileManager->destinationOfSymbolicLinkAtPath(vstring(itemPath), target).isSuccess() && target) {
            std::string targetPath = utf8(target.get());
            // A relative target counts from the folder that holds the link, not from the working
            // directory of the process.
            if (targetPath.empty() || targetPath[0] != '/')
                targetPath = KTPFTUtils::joinPath(folder->path(), targetPath);
            // The target is the file system's text, not the viewer's: the
            // system resolves it (".." included), and the check then looks at
            // where it really leads.
            char real[PATH_MAX];
            std::string resolvedTarget;
            struct stat status;
            // realpath goes first because checkHostPath wants a host path and the link's text may
            // hold "..". The final lstat sees a path whose links are already resolved, so its mode
            // is that of the target itself.
            if (realpath(targetPath.c_str(), real)
                && checkHostPath(real, false, nullptr, &resolvedTarget, true).isSuccess()
                && lstat(resolvedTarget.c_str(), &status) == 0) {
                entry.flags |= KTPFileDirEntry::kFlagLinkTarget;
                entry.linkTargetType = typeCodeOfMode(status.st_mode);
            }
        }
    }
    if (attributes) {
        // Dates go out as whole seconds since 1970 with the fraction cut off: 1700000000.9 becomes
        // 1700000000. A missing date leaves its flag unset, so it cannot be mistaken for a time of
        // 0.
        if (VSmartPtr<VDate> created = attributes->dateForKey(kVFileManagerFileCreationDate)) {
            entry.flags |= KTPFileDirEntry::kFlagCreation;
            entry.creationTime = int32_t(int64_t(created->timeIntervalSince1970()));
        }
        if (VSmartPtr<VDate> modified = attributes->dateForKey(kVFileManagerFileModificationDate)) {
            entry.flags |= KTPFileDirEntry::kFlagModification;
            entry.modificationTime = int32_t(int64_t(modified->timeIntervalSince1970()));
        }
    }
    logMessage(kModule, this, 3, "file %s type %d", name.c_str(), int(entry.type));
    VWriteByteBuffer writer;
    entry.encode(writer);
    encoded->assign(reinterpret_cast<const char*>(writer.bytes()), size_t(writer.length()));
    return true;
}

// Fills one reply with as many entries as the request and the size limit allow; the enumerator
// keeps the place between requests. The reply is written by hand as status, count, and then each
// entry behind its own length.
void KTPFileServer::handleReadDir(const KTPFileMessageReadDir& message)
{
    VTime started = monotonicMicroseconds();
    auto found = m_openFolders.find(message.handle);
    if (found == m_openFolders.end()) {
        KTPFileMessageReadDirReply reply;
        reply.number = message.number;
        reply.status = kKTPFileStatusNoSuchHandle;
        sendFileMessage(reply);
        return;
    }
    KTPFileServerDirEnum* folder = found->second.get();
    VWriteByteBuffer entries;
    int32_t count = 0;
    while (uint32_t(count) < message.maximum) {
        std::string encoded;
        // An entry kept back by the last request comes first. The enumerator has already moved
        // past it, so it would be lost otherwise.
        if (folder->hasPendingEntry) {
            encoded = std::move(folder->pendingEntry);
            folder->hasPendingEntry = false;
        } else {
            VSmartPtr<VObject> next = folder->enumerator()->nextObject();
            VString* name = vCast<VString>(next.get());
            if (!name)
                break;
            encodeDirEntry(folder, utf8(name), &encoded);
        }
        uint8_t header[kVarIntMaxLength];
        int headerLength = encodeVarInt(int64_t(encoded.size()), header);
        // The limit applies from the second entry on. A first entry goes out even if it alone
        // exceeds the limit; else it would be kept back each time and the listing would never move
        // on.
        if (count && entries.length() + uint64_t(headerLength) + encoded.size() > kMaximumReadDirBytes) {
            // The reply is full: the entry opens the next one.
            folder->pendingEntry = std::move(encoded);
            folder->hasPendingEntry = true;
            break;
        }
        (void)entries.writeBytes(header, uint64_t(headerLength));
        (void)entries.writeBytes(encoded.data(), encoded.size());
        ++count;
    }
    VWriteByteBuffer writer;
    writeHeader(writer, kKTPFileReadDirReply, message.number);
    // The end is told by a reply of its own. The last entries go out with status 0, and the next
    // request finds none and gets the end-of-file status with a count of 0.
    KTPFileCoding::writeInt32(writer, count ? 0 : kKTPFileStatusEOF);
    KTPFileCoding::writeInt32(writer, count);
    if (count)
        KTPFileCoding::writeBytes(writer, entries.bytes(), entries.length());
    if (count)
        logMessage(kModule, this, 3, "Readdir %d ok, entries %d", int(message.handle), int(count));
    else
        logMessage(kModule, this, 3, "Readdir %d eof", int(message.handle));
    logMessage(kModule, this, 3, "readdir time %d", int((monotonicMicroseconds() - started).m_timeMCS / 1000));
    sendRaw(writer);
}

void KTPFileServer::handleCloseDir(const KTPFileMessageCloseDir& message)
{
    auto found = m_openFolders.find(message.handle);
    if (found == m_openFolders.end()) {
        logMessage(kModule, this, 2, "dir %d close failed", int(message.handle));
        sendSessionStatus(message.number, kKTPFileStatusNoSuchHandle, nullptr);
        return;
    }
    logMessage(kModule, this, 3, "dir %d closed", int(message.handle));
    m_openFolders.erase(found);
    sendSessionStatus(message.number, kKTPFileStatusOK, nullptr);
}

void KTPFileServer::handleCreateDir(const KTPFileMessageCreateDir& message)
{
    VSmartPtr<KTPFileServerShare> share;
    std::string resolved;
    const char* text = nullptr;
    VResult result = checkPath(message.path, true, &share, &resolved);
    if (result.isFailure())
        logMessage(kModule, this, 2, "createdir check path %s failed", message.path.c_str());
    if (result.isSuccess()) {
        bool ownerFailed = false;
        // The owner comes from the share that matched the path. When setting it fails the folder
        // exists all the same, and the added text lets the client tell this from a folder that
        // could not be made.
        result = makeFolders(resolved, message.createParents, share->owner(), &ownerFailed);
        if (ownerFailed) {
            logMessage(kModule, this, 1, "failed to set directory owner, err %d", int(result.code()));
            text = "failed to set directory owner";
        }
    }
    sendSessionStatus(message.number, KTPFTUtils::fileStatusCode(result), &message.path, text);
}

void KTPFileServer::handleDelete(const KTPFileMessageDelete& message)
{
    logMessage(kModule, this, 2, "delete %s", message.path.c_str());
    std::string resolved;
    VResult result = checkPath(message.path, true, nullptr, &resolved);
    if (result.isSuccess()) {
        // The item itself: a link goes, not what it points to.
        ParentFolder folder(resolved);
        // The look at the type and the removal both go through the same folder descriptor, so they
        // act in the same folder even if the path above it is changed in between. A real folder is
        // removed with its contents; anything else is unlinked.
        struct stat status;
        if (!folder.isOpen() || fstatat(folder.descriptor(), folder.name(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            result = VResultPosix::lastError();
        else if (S_ISDIR(status.st_mode))
            result = VFolderDescriptors::removeItem(folder.descriptor(), folder.name(), this);
        else if (unlinkat(folder.descriptor(), folder.name(), 0) != 0)
            result = VResultPosix::lastError();
        if (result.isFailure())
            logMessage(kModule, this, 2, "delete failed with %d", int(result.code()));
    }
    sendSessionStatus(message.number, KTPFTUtils::fileStatusCode(result), &message.path);
}

void KTPFileServer::handleMove(const KTPFileMessageMove& message)
{
    std::string source;
    std::string destination;
    VSmartPtr<KTPFileServerShare> destinationShare;
    // Moving takes the item out of its old place, so the source needs a writable share as well as
    // the destination. Links in the last component are not followed, so a link is moved as itself.
    VResult result = checkPath(message.source, true, nullptr, &source);
    if (result.isSuccess())
        result = checkPath(message.destination, true, &destinationShare, &destination);
    // These are opened whether or not the checks passed; each use below first asks whether result
    // is still a success.
    ParentFolder from(source);
    ParentFolder to(destination);
    if (result.isSuccess() && (!from.isOpen() || !to.isOpen()))
        result = !from.isOpen() ? VResult(kVResultFileNoSuchFile) : VResult(kVResultNoPermission);
    if (result.isSuccess()) {
        struct stat status;
        // This look gives the common case a clear answer that names the destination. The exclusive
        // rename below is what actually keeps an existing item from being replaced.
        if (fstatat(to.descriptor(), to.name(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            logMessage(kModule, this, 2, "move: file %s exists", message.destination.c_str());
            sendSessionStatus(message.number, kKTPFileStatusExists, &message.destination);
            return;
        }
        // Never replaces: something that appears at the destination
        // meanwhile makes the move fail rather than go.
        if (VBSDFile::renameExclusiveAt(from.descriptor(), from.name(), to.descriptor(), to.name()) != 0) {
            result = VResultPosix::lastError();
            if (result.code() == kVResultFileExists) {
                sendSessionStatus(message.number, kKTPFileStatusExists, &message.destination);
                return;
            }
        }
    }
    const char* text = nullptr;
    // The item has already moved when its owner is set. A failure here is reported with the text,
    // but the move is not undone.
    if (result.isSuccess() && !destinationShare->owner().empty()) {
        result = KTPFTUtils::setOwnerAt(to.descriptor(), to.name(), destinationShare->owner());
        if (result.isFailure()) {
            logMessage(kModule, this, 1, "failed to set file owner after move, err %d", int(result.code()));
            text = "failed to set file owner after move";
        }
    }
    // Success names no path. Other failures name the source, while the two answers for an occupied
    // destination name the destination.
    if (result.isSuccess())
        sendSessionStatus(message.number, kKTPFileStatusOK, nullptr);
    else
        sendSessionStatus(message.number, KTPFTUtils::fileStatusCode(result), &message.source, text);
}

// Tasks

void KTPFileServer::handleGetIcon(const KTPFileMessageGetIcon& message)
{
    addTask(newObject<KTPFileServerGetIconTask>(message.number, message.path));
}

// The path is only stored here. It is checked when a worker takes the task, so a bad path is
// answered later and out of step with direct requests.
void KTPFileServer::handlePathStats(const KTPFileMessagePathStats& message)
{
    addTask(newObject<KTPFileServerPathStatsTask>(message.number, message.path, m_clock));
}

void KTPFileServer::handleSendSession(const KTPFileMessageSendSession& message)
{
    addTask(newObject<KTPFileServerSessionSendTask>(message.number, message.paths));
}

// Queues work that may take long, so that the thread that handles messages is free for others.
// Workers are started on demand and end when the queue is empty.
void KTPFileServer::addTask(const VSmartPtr<KTPFileServerTask>& task)
{
    VMutexLocker locker(m_lock);
    // A task that cannot be queued is answered with a failure under its number, so the client is
    // not left waiting for it.
    if (m_stopped || m_pendingTasks.size() >= kMaximumPendingTasks) {
        sendSessionStatus(task->number(), kKTPFileStatusFailure, nullptr);
        return;
    }
    joinEndedWorkers();
    m_pendingTasks.push_back(task);
    // A worker is added when tasks wait in greater number than there are workers, up to the
    // maximum. With 2 workers a third waiting task starts another; with 1 busy worker a single
    // waiting task stays queued until that worker comes back for it.
    if (m_pendingTasks.size() > m_workers.size() && m_workers.size() < size_t(kMaximumWorkers)) {
        VSmartPtr<VThread> worker = VThread::threadWithMember(this, &KTPFileServer::threadTask, "ThreadTask", false);
        m_workers.push_back(worker);
        ++m_workersStarted;
        // The new thread blocks on the module lock until the current message is done, so it finds
        // the task queued and itself listed in m_workers.
        worker->start();
    }
}

void KTPFileServer::joinEndedWorkers()
{
    // A worker that moved itself here has let go of the module lock for
    // good; what is left of it ends without the module.
    std::vector<VSmartPtr<VThread>> ended;
    ended.swap(m_endedWorkers);
    for (VSmartPtr<VThread>& worker : ended)
        worker->join();
}

void KTPFileServer::removeRunningTask(KTPFileServerTask* task)
{
    for (auto it = m_runningTasks.begin(); it != m_runningTasks.end(); ++it) {
        if (it->get() == task) {
            m_runningTasks.erase(it);
            return;
        }
    }
}

// The body of a worker. It holds the module lock exactly once and for all its life, apart from the
// stretches where a task drops it. The functions called from here that unlock m_lock rely on that
// single hold.
void KTPFileServer::threadTask()
{
    VMutexLocker locker(m_lock);
    VThread* current = VThread::currentThreadPointer();
    while (!current->isCancelled()) {
        // The empty queue is seen and the worker removed from m_workers under one hold of the
        // lock. addTask therefore cannot count a worker that has already decided to leave, and no
        // task is stranded behind it.
        if (m_pendingTasks.empty()) {
            logMessage(kModule, this, 3, "No more tasks, exiting");
            break;
        }
        // The task passes from one list to the other without a gap in the lock, so cancelSession
        // finds it in one of them.
        VSmartPtr<KTPFileServerTask> task = m_pendingTasks.front();
        m_pendingTasks.erase(m_pendingTasks.begin());
        m_runningTasks.push_back(task);
        if (auto* icon = vCast<KTPFileServerGetIconTask>(task.get())) {
            getIcon(icon->path(), icon->number());
            removeRunningTask(task.get());
        } else if (auto* send = vCast<KTPFileServerSessionSendTask>(task.get())) {
            runSendSession(VSmartPtr<KTPFileServerSessionSendTask>(send));
        } else if (auto* stats = vCast<KTPFileServerPathStatsTask>(task.get())) {
            runPathStats(VSmartPtr<KTPFileServerPathStatsTask>(stats));
        }
    }
    // A thread cannot join itself, so it puts its own entry in the ended list, where the next
    // addTask or stop joins it.
    for (auto it = m_workers.begin(); it != m_workers.end(); ++it) {
        if (it->get() == current) {
            m_endedWorkers.push_back(*it);
            m_workers.erase(it);
            break;
        }
    }
}

// Runs on a worker and follows a link to the file it names. Without an icon extractor each request
// fails in the same way as a bad path does.
void KTPFileServer::getIcon(const std::string& path, int64_t number)
{
    std::string resolved;
    VResult result = m_iconExtractor ? checkPath(path, false, nullptr, &resolved, true) : VResult(kVResultFail);
    if (result.isFailure()) {
        logMessage(kModule, this, 2, "get icon %s fail", path.c_str());
        sendSessionStatus(number, KTPFTUtils::fileStatusCode(result), &path);
        return;
    }
    bool seen = false;
    int32_t index = 0;
    VSmartPtr<VData> png = m_iconExtractor->numberedIconForFile(vstring(resolved), &seen, &index);
    KTPFileMessageIcon reply;
    reply.number = number;
    reply.index = index;
    reply.flags = 1;
    // The image is sent once per icon number: flags 3 goes with the PNG bytes, flags 1 with the
    // number alone when the extractor says the icon has been seen. The client has to keep the
    // images by number.
    if (png && !seen) {
        reply.flags = 3;
        reply.png.assign(png->bytes(), png->bytes() + png->length());
    }
    sendFileMessage(reply);
}

void KTPFileServer::runPathStats(const VSmartPtr<KTPFileServerPathStatsTask>& task)
{
    std::string resolved;
    VResult result = checkPath(task->path(), false, nullptr, &resolved);
    // The listener is added before the walk starts, so early progress is not missed. It is told
    // asynchronously, which is why onPathStatsProgress has to check whether the task is still
    // live.
    task->progressListeners.addAsyncMemberListener(this, &KTPFileServer::onPathStatsProgress);
    KTPFileStats stats;
    std::string lastPath;
    bool walked = false;
    if (result.isSuccess()) {
        walked = true;
        // The walk may take long, so other messages, a cancel among them, are handled meanwhile.
        // Nothing guarded by the lock is used until it is taken again; stats and lastPath are
        // local to this call.
        m_lock.unlock();
        result = KTPFTUtils::statsForPaths({ resolved }, stats, lastPath, task.get());
        m_lock.lock();
        // Set with the lock held and before the final reply. A progress call that arrives late
        // then sees a finished task, so no partial totals follow the final ones.
        task->setDone();
    }
    if (result.isSuccess()) {
        KTPFileMessagePathStatsReply reply;
        reply.number = task->number();
        reply.stats = stats;
        reply.final = 1;
        sendFileMessage(reply);
        return;
    }
    // A failed walk names the item it had reached. A path that failed the check is answered
    // without one.
    if (walked)
        sendSessionStatusForHostPath(task->number(), KTPFTUtils::fileStatusCode(result), lastPath);
    else
        sendSessionStatus(task->number(), KTPFTUtils::fileStatusCode(result), nullptr);
}

void KTPFileServer::onPathStatsProgress(VSmartPtr<KTPFileServerPathStatsTask> task, KTPFileStats stats)
{
    VMutexLocker locker(m_lock);
    // Tested under the lock that also covers setDone, so a partial reply is either sent before the
    // final one or not at all.
    if (task->isDone() || task->isCancelled())
        return;
    KTPFileMessagePathStatsReply reply;
    reply.number = task->number();
    reply.stats = stats;
    reply.final = 0;
    sendFileMessage(reply);
}

// Receive sessions

bool KTPFileServer::cancelSession(int64_t number)
{
    // Ends whatever runs under a number, be it a waiting task, a running task or a receive
    // session, and tells whether anything was found. It sends nothing itself; each caller decides
    // on the answer. A running task only gets its mark here, and its worker stops at its next
    // test.
    VMutexLocker locker(m_lock);
    logMessage(kModule, this, 2, "request to cancel session %lld", (long long)number);
    for (auto* list : { &m_pendingTasks, &m_runningTasks }) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if ((*it)->number() != number)
                continue;
            logMessage(kModule, this, 2, "found task, cancelling");
            // The local pointer keeps the task alive while it is erased. The erasing also makes
            // the loop's iterator unusable, so the function returns at once.
            VSmartPtr<KTPFileServerTask> task = *it;
            task->cancel();
            std::erase(m_pendingTasks, task);
            std::erase(m_runningTasks, task);
            return true;
        }
    }
    auto found = m_receiveSessions.find(number);
    if (found == m_receiveSessions.end())
        return false;
    logMessage(kModule, this, 2, "found recv session, cancelling");
    VSmartPtr<KTPFileServerSession> session = found->second;
    // A current file is one whose bytes have not all arrived, and it is removed. Files completed
    // earlier in the session stay, as do the folders made for it.
    if (session->currentFile()) {
        logMessage(kModule, this, 2, "removing incomplete file %s", session->currentFilePath().c_str());
        (void)session->removeCurrentFile();
    }
    m_receiveSessions.erase(found);
    return true;
}

// This is the answer for a cancelled send session too: the worker sees the mark and ends without a
// status of its own.
void KTPFileServer::handleSessionCancel(const KTPFileMessageSessionCancel& message)
{
    logMessage(kModule, this, 2, "client cancels session %lld", (long long)message.number);
    bool found = cancelSession(message.number);
    sendSessionStatus(message.number, found ? kKTPFileStatusCancelled : kKTPFileStatusNotFound, nullptr);
}

// Opens a session that later messages address by its number. Success is not answered; the client
// may go on with items at once, and any failure comes as a status.
void KTPFileServer::handleReceiveSession(const KTPFileMessageReceiveSession& message)
{
    logMessage(kModule, this, 2, "starting receive session %lld to %s", (long long)message.number, message.path.c_str());
    std::string resolved;
    VSmartPtr<KTPFileServerShare> share;
    VResult result = checkPath(message.path, true, &share, &resolved, true);
    VSmartPtr<KTPFileServerSession> session = newObject<KTPFileServerSession>(message.number);
    // The root of the share is kept for links: handleCreateItem allows one only if it leads to a
    // place inside this folder.
    if (share)
        session->setShareRoot(share->resolvedPath());
    if (result.isSuccess())
        result = session->openDestination(resolved);
    if (result.isFailure()) {
        sendSessionStatus(message.number, KTPFTUtils::fileStatusCode(result), &message.path);
        return;
    }
    // The session is stored only once its destination is open, so items of a failed start are
    // answered as not found. A session already under this number is replaced.
    m_receiveSessions[message.number] = session;
}

// Finds the session for an item message, or returns null when the caller should simply stop, as
// any answer due has been sent by then.
VSmartPtr<KTPFileServerSession> KTPFileServer::sessionForItem(int64_t number, const char* handler)
{
    auto found = m_receiveSessions.find(number);
    if (found == m_receiveSessions.end()) {
        sendSessionStatus(number, kKTPFileStatusNotFound, nullptr);
        return nullptr;
    }
    // The client may have sent many more messages before it learns of a failure. They are dropped
    // silently, so the one status sent by failSession is not followed by another for each of them.
    if (found->second->isCancelled()) {
        logMessage(kModule, this, 2, "%s: session %lld is cancelled", handler, (long long)number);
        return nullptr;
    }
    return found->second;
}

// Marks the session but leaves it in the map, so that later items find it cancelled rather than
// unknown. It goes away when cancelSession is called for its number, and an unfinished file is
// removed then.
void KTPFileServer::failSession(KTPFileServerSession* session, int32_t status, const std::string* path)
{
    session->setCancelled();
    if (path)
        sendSessionStatusForHostPath(session->number(), status, *path);
    else
        sendSessionStatus(session->number(), status, nullptr);
}

// The announced totals are only logged. They set no limit on the items that follow.
void KTPFileServer::handleSessionStats(const KTPFileMessageSessionStats& message)
{
    if (!sessionForItem(message.number, "handleSessionStatistics"))
        return;
    logMessage(kModule, this, 2, "Got stats: files %lld, folders %lld, forks %lld", (long long)message.stats.files,
        (long long)message.stats.folders, (long long)message.forks);
}

// Works on an open descriptor, or on a name in a folder when descriptor is -1, as for links.
// Failures are logged and do not end the session, since the item itself is there.
void KTPFileServer::applyReceivedAttributes(int descriptor, int folder, const std::string& name,
    const VDictionary* attributes, const char* what)
{
    if (!attributes)
        return;
    int failure = 0;
    // The viewer's permission bits are taken without set-id and sticky bits.
    VSmartPtr<VNumber> permissions = attributes->objectForKeyAsNumber(kVFilePosixPermissions);
    // The mask keeps the nine permission bits: 04755 becomes 0755. Without a descriptor this step
    // is skipped, so a link gets its times alone.
    if (permissions && descriptor >= 0 && fchmod(descriptor, mode_t(permissions->unsignedIntValue() & 0777)) != 0)
        failure = errno;
    if (int answer = KTPFTUtils::applyTimes(descriptor, folder, name, attributes))
        failure = answer;
    if (failure)
        logMessage(kModule, this, 1, "Failed to set %s attribute %d", what, failure);
}

// Makes one item in the session's current folder. A folder becomes the current folder for what
// follows, a file becomes the current file for the data to come, and a link is complete at once.
// Any failure ends the whole session, because later items depend on the place this one would have
// set.
void KTPFileServer::handleCreateItem(const KTPFileMessageCreateItem& message)
{
    VSmartPtr<KTPFileServerSession> session = sessionForItem(message.number, "handleSessionCreateItem");
    if (!session)
        return;
    // The name is joined to the current folder and used in calls relative to it, so it has to be a
    // single component that cannot lead elsewhere.
    if (!KTPFTUtils::isValidFileName(message.name)) {
        logMessage(kModule, this, 1, "bad file name: %s", message.name.c_str());
        failSession(session.get(), kKTPFileStatusFailure, nullptr);
        return;
    }
    VSmartPtr<VMutableDictionary> attributes;
    VReadByteBuffer attributeReader { message.attributes.data(), message.attributes.size(), 0 };
    // A block that cannot be read costs the attributes, not the item. The dictionary is dropped
    // whole, as a failed decode may have filled part of it.
    if (!message.attributes.empty() && KTPFileAttributeBlock::decode(attributeReader, attributes).isFailure())
        attributes = nullptr;
    std::string itemPath = KTPFTUtils::joinPath(session->currentFolder(), message.name);
    int folder = session->currentFolderDescriptor();
    const char* name = message.name.c_str();
    // Nothing is ever overwritten or merged, and a dangling link counts as
    // something that is there.
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        failSession(session.get(), kKTPFileStatusExists, &itemPath);
        return;
    }
    if (message.kind == kKTPFileItemFolder) {
        logMessage(kModule, this, 3, "create folder %s", itemPath.c_str());
        // The depth is tested before the folder is made, so a refused level leaves nothing behind.
        if (session->depth() >= KTPFileServerSession::kMaximumDepth) {
            failSession(session.get(), kKTPFileStatusFailure, &itemPath);
            return;
        }
        if (mkdirat(folder, name, 0777) != 0) {
            failSession(session.get(), KTPFTUtils::fileStatusCode(VResultPosix::lastError()), &itemPath);
            return;
        }
        // Entering moves the session one level down, and handleLevelUp takes it back. After this
        // call the session's current descriptor is the new folder, which the attributes below are
        // applied to.
        VResult entered = session->enterFolder(message.name, attributes);
        if (entered.isFailure()) {
            failSession(session.get(), KTPFTUtils::fileStatusCode(entered), &itemPath);
            return;
        }
        applyReceivedAttributes(session->currentFolderDescriptor(), -1, std::string(), attributes.get(), "folder");
    } else if (message.kind == kKTPFileItemLink) {
        logMessage(kModule, this, 3, "create symlink %s", itemPath.c_str());
        // A link is made only where it stays inside the share: one that
        // points out would hand the next reader a place the share never
        // offered. An absolute target is the viewer's path, below the host
        // root.
        std::string target = message.linkTarget;
        // With a host root of "/h" the viewer's "/docs/a" is written into the link as "/h/docs/a".
        // sendItem does the reverse when it sends a link.
        if (!target.empty() && target[0] == '/')
            target = hostPath(target);
        // A relative target is judged from the folder the link will lie in. Empty targets and
        // those with a zero byte skip this test because the next condition refuses them.
        if (!target.empty() && target.find('\0') == std::string::npos
            && !KTPFTUtils::pathIsInside(linkDestination(session->currentFolder(), target),
                session->shareRoot())) {
            logMessage(kModule, this, 1, "link %s points outside its share, refused", itemPath.c_str());
            failSession(session.get(), kKTPFileStatusAccessDenied, &itemPath);
            return;
        }
        if (target.empty() || target.find('\0') != std::string::npos
            || symlinkat(target.c_str(), folder, name) != 0) {
            VResult failure = target.empty() ? VResult(kVResultFail) : VResultPosix::lastError();
            failSession(session.get(), KTPFTUtils::fileStatusCode(failure), &itemPath);
            return;
        }
        // A link cannot be opened for this without being followed, so it is named by its folder
        // and name.
        applyReceivedAttributes(-1, folder, message.name, attributes.get(), "symlink");
    } else if (message.kind == kKTPFileItemFile) {
        logMessage(kModule, this, 3, "create file %s len %lld", itemPath.c_str(), (long long)message.size);
        // O_EXCL makes creation fail if something has taken the name since the look above, and a
        // file that is already there is never opened for writing.
        int descriptor = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        VSmartPtr<VFileHandle> handle;
        VResult result = descriptor >= 0 ? VFileHandle::createWithFileDescriptor(descriptor, true, handle)
                                         : VResultPosix::lastError();
        if (result.isFailure()) {
            if (descriptor >= 0)
                close(descriptor);
            failSession(session.get(), KTPFTUtils::fileStatusCode(result), nullptr);
            return;
        }
        applyReceivedAttributes(descriptor, -1, std::string(), attributes.get(), "file");
        // From now on file data messages of this session go to this handle until the expected size
        // is reached.
        session->setCurrentFile(handle, message.name, message.size, attributes);
    }
}

// Appends one piece to the session's current file. The message has no offset, so the pieces must
// arrive in the order of the file.
void KTPFileServer::handleFileData(const KTPFileMessageFileData& message)
{
    VSmartPtr<KTPFileServerSession> session = sessionForItem(message.number, "handleSessionFileData");
    if (!session)
        return;
    logMessage(kModule, this, 3, "file data %d", int(message.length));
    std::string folder = session->currentFolder();
    VSmartPtr<VFileHandle> file = session->currentFile();
    // There is no file to write to before the first file item or after one has received all its
    // bytes. Data beyond the announced size in a further message therefore fails here.
    if (!file) {
        failSession(session.get(), kKTPFileStatusNoSuchFile, &folder);
        return;
    }
    uint64_t written = 0;
    VResult result = kVResultOK;
    while (written < message.length) {
        int64_t count = 0;
        result = file->write(message.bytes + written, message.length - written, &count);
        // A failure and a write that takes nothing both leave the loop, and the two tests below
        // tell them apart.
        if (result.isFailure() || count <= 0)
            break;
        written += uint64_t(count);
    }
    if (result.isFailure()) {
        failSession(session.get(), KTPFTUtils::fileStatusCode(result), &folder);
        return;
    }
    if (written < message.length) {
        logMessage(kModule, this, 1, "incomplete data!");
        failSession(session.get(), kKTPFileStatusFailure, &folder);
        return;
    }
    session->addWritten(int64_t(written));
    // With 100 bytes expected, pieces of 60 and 40 bring the count to 60 and then 100, and the
    // file is closed off as complete. Clearing the current file is also what keeps cancelSession
    // from removing it later.
    if (session->written() == session->expected()) {
        logMessage(kModule, this, 3, "file %s completed", session->currentFilePath().c_str());
        session->setCurrentFile(nullptr, std::string(), 0);
    }
}

// The counterpart of a folder item: each folder entered is left by one such message, so later
// items land beside it and not in it.
void KTPFileServer::handleLevelUp(const KTPFileMessageLevelUp& message)
{
    VSmartPtr<KTPFileServerSession> session = sessionForItem(message.number, "handleSessionLevelUp");
    if (!session)
        return;
    if (session->depth() > 0) {
        logMessage(kModule, this, 3, "level up");
        session->leaveFolder();
        return;
    }
    // Depth 0 is the destination itself. Going up from there would leave the folder that was
    // checked, so the session fails.
    std::string folder = session->currentFolder();
    failSession(session.get(), kKTPFileStatusAccessDenied, &folder);
}

void KTPFileServer::handleSessionFinish(const KTPFileMessageSessionFinish& message)
{
    logMessage(kModule, this, 2, "client finished session");
    auto found = m_receiveSessions.find(message.number);
    if (found == m_receiveSessions.end()) {
        sendSessionStatus(message.number, kKTPFileStatusNotFound, nullptr);
        return;
    }
    // The client has already been told why the session failed, so a finish does not turn it into a
    // success.
    if (found->second->isCancelled()) {
        logMessage(kModule, this, 2, "session %lld is cancelled, finish ignored", (long long)message.number);
        return;
    }
    // The current file is cleared before cancelSession is used to drop the session from the map.
    // In the other order a last file still marked as current would be deleted as incomplete.
    found->second->setCurrentFile(nullptr, std::string(), 0);
    sendSessionStatus(message.number, kKTPFileStatusOK, nullptr);
    (void)cancelSession(message.number);
}

// Send sessions

void KTPFileServer::sendCreateItem(int64_t number, uint8_t kind, const std::string& name, int64_t size,
    const std::string& linkTarget, const VDictionary* attributes)
{
    // Written field by field in the order a create item message is read: kind, name, then a size
    // for a file or a target for a link, and nothing more for a folder, then the attribute block.
    VWriteByteBuffer writer;
    writeHeader(writer, kKTPFileCreateItem, number);
    KTPFileCoding::writeU8(writer, kind);
    KTPFileCoding::writeString(writer, name);
    if (kind == kKTPFileItemFile)
        KTPFileCoding::writeVarint(writer, size);
    else if (kind == kKTPFileItemLink)
        KTPFileCoding::writeString(writer, linkTarget);
    // The block is built in its own buffer because its length has to go ahead of it.
    VWriteByteBuffer block;
    KTPFileAttributeBlock::encode(attributes, block);
    KTPFileCoding::writeVarint(writer, int64_t(block.length()));
    KTPFileCoding::writeBytes(writer, block.bytes(), block.length());
    sendRaw(writer);
}

void KTPFileServer::sendFileData(int64_t number, const uint8_t* bytes, uint64_t length)
{
    // The header and the piece go out as one frame without copying the
    // piece; every sender holds the module lock, so no other frame comes
    // between the two writes.
    uint8_t header[1 + 3 * kVarIntMaxLength];
    uint8_t inner[1 + 2 * kVarIntMaxLength];
    // Example: number 3 and 1000 bytes. Inside the frame come the type in 1 byte, the number in 1
    // and the length in 2, which makes 4. The frame length is 4 + 1000 = 1004 and takes 2 bytes,
    // so a header of 6 bytes goes before the piece.
    int innerLength = 0;
    inner[innerLength++] = kKTPFileFileData;
    innerLength += encodeVarInt(number, inner + innerLength);
    innerLength += encodeVarInt(int64_t(length), inner + innerLength);
    // The frame length is put in front here because this path writes to the stream directly and
    // does not pass through sendMessage.
    int headerLength = encodeVarInt(int64_t(uint64_t(innerLength) + length), header);
    memcpy(header + headerLength, inner, size_t(innerLength));
    headerLength += innerLength;
    VSmartPtr<VOutputStream> stream = channelStream();
    if (!stream)
        return;
    // If the header did not go out, the piece must not follow, as the receiver would read its
    // bytes as the start of a frame.
    if (stream->write(header, uint64_t(headerLength)).isFailure())
        return;
    if (length)
        (void)stream->write(bytes, length);
}

// Sends the totals, then each item, then a finish. It runs on a worker with the lock held once,
// and gives it up for the walk and inside sendItem.
void KTPFileServer::runSendSession(const VSmartPtr<KTPFileServerSessionSendTask>& task)
{
    int64_t number = task->number();
    std::vector<std::string> resolved;
    for (const std::string& path : task->paths()) {
        std::string real;
        // All paths are checked before anything is sent, so one refused path stops the session
        // with no item on the way. Links are not followed, and a link is sent as a link.
        VResult result = checkPath(path, false, nullptr, &real);
        if (result.isFailure()) {
            sendSessionStatus(number, KTPFTUtils::fileStatusCode(result), &path);
            return;
        }
        resolved.push_back(real);
    }
    KTPFileStats stats;
    std::string lastPath;
    // The walk over all paths can take long, so the lock is free meanwhile and a cancel can reach
    // the task. Its mark is looked at as soon as the lock is back.
    m_lock.unlock();
    VResult result = KTPFTUtils::statsForPaths(resolved, stats, lastPath, task.get());
    m_lock.lock();
    // A cancelled session ends in silence, because the side that cancelled it has either been
    // answered or expects no answer.
    if (task->isCancelled())
        return;
    if (result.isFailure()) {
        sendSessionStatusForHostPath(number, KTPFTUtils::fileStatusCode(result), lastPath);
        logMessage(kModule, this, 1, "stats accumulation failed");
        return;
    }
    KTPFileMessageSessionStats totals;
    totals.number = number;
    totals.stats = stats;
    sendFileMessage(totals);
    std::vector<uint8_t> buffer(kSendPieceLength);
    result = kVResultOK;
    for (const std::string& path : resolved) {
        // lastPath is updated as the items go, so on a failure it names the item that caused it.
        // The one buffer serves all files of the session.
        result = sendItem(path, task.get(), lastPath, buffer);
        if (result.isFailure())
            break;
    }
    if (task->isCancelled())
        return;
    logMessage(kModule, this, 2, "writing session finish %d", int(result.code()));
    // The client gets either a finish or a failure status at the end, not both.
    if (result.isFailure()) {
        sendSessionStatusForHostPath(number, KTPFTUtils::fileStatusCode(result), lastPath);
        return;
    }
    KTPFileMessageSessionFinish finish;
    finish.number = number;
    sendFileMessage(finish);
}

// Sends one item and, for a folder, all that lies in it. For a folder a with a file b and a folder
// c, in that listing order, the client gets item a, item b with its data, item c, a level up for c
// and a level up for a. Called with the lock held once; it may be given up and retaken inside.
VResult KTPFileServer::sendItem(const std::string& path, KTPFileServerSessionSendTask* task, std::string& lastPath,
    std::vector<uint8_t>& buffer)
{
    logMessage(kModule, this, 3, "sending %s", path.c_str());
    int64_t number = task->number();
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return kVResultFail;
    VSmartPtr<VString> itemPath = vstring(path);
    VSmartPtr<VMutableDictionary> attributes = m_fileManager->attributesOfItemAtPath(itemPath, nullptr);
    std::string name = KTPFTUtils::lastComponent(path);
    // stop cancels the threads as well as the tasks, so this is tested for each item.
    VThread* thread = VThread::currentThreadPointer();
    if (thread && thread->isCancelled())
        return kVResultCancelled;
    lastPath = path;
    if (S_ISLNK(status.st_mode)) {
        VSmartPtr<VString> target;
        VResult result = m_fileManager->destinationOfSymbolicLinkAtPath(itemPath, target);
        if (result.isFailure() || !target) {
            logMessage(kModule, this, 1, "failed to obtain destionation of %s", path.c_str());
            return result.isFailure() ? result : VResult(kVResultFail);
        }
        // An absolute target inside the host root goes by the viewer's name
        // for it; one outside names nothing the viewer sees and goes as
        // written.
        std::string written = utf8(target.get());
        // With a host root of "/h" a link to "/h/docs/x" goes out as "/docs/x". One to "/etc/x"
        // gives an empty viewer path, so the text as written is used, as it is for relative
        // targets.
        std::string shown = written.empty() || written[0] != '/' ? std::string()
                                                                 : KTPFTUtils::viewerPathOfHostPath(written);
        sendCreateItem(number, kKTPFileItemLink, name, 0, shown.empty() ? written : shown, attributes.get());
        return kVResultOK;
    }
    if (S_ISDIR(status.st_mode)) {
        sendCreateItem(number, kKTPFileItemFolder, name, 0, std::string(), attributes.get());
        // The names are read in full before the first child is sent, so no folder stays open while
        // the recursion goes deeper. The list is local, so it can be filled without the lock.
        m_lock.unlock();
        std::vector<std::string> names;
        VResult result = listFolder(path, &names);
        m_lock.lock();
        if (result.isFailure()) {
            logMessage(kModule, this, 1, "failed to enumerate dir %s", path.c_str());
            return result;
        }
        for (const std::string& child : names) {
            // Listing the folder and sending the child before this one both may have let a cancel
            // in.
            if (task->isCancelled())
                return kVResultCancelled;
            // A failure in any child ends the whole transfer; no level up is sent for the folders
            // left open.
            V_RETURN_IF_FAILED(sendItem(KTPFTUtils::joinPath(path, child), task, lastPath, buffer));
        }
        KTPFileMessageLevelUp up;
        up.number = number;
        sendFileMessage(up);
        return kVResultOK;
    }
    VSmartPtr<VFileHandle> file;
    // Pipes, sockets and devices fail here, as does a link put in place of the file since the
    // lstat above.
    VResult result = openRegularFile(path, O_RDONLY, &file);
    if (result.isFailure()) {
        logMessage(kModule, this, 1, "failed to open file for read %s", path.c_str());
        return result;
    }
    // The size announced in the item is fixed now, and exactly that many bytes are sent. Growth of
    // the file after this point is not sent.
    int64_t size = file->seekToEndOfFile();
    if (size < 0)
        size = 0;
    sendCreateItem(number, kKTPFileItemFile, name, size, std::string(), attributes.get());
    (void)file->seekToFileOffset(0);
    MOutputStreamBufferInfo* backlog = nullptr;
    VSmartPtr<VOutputStream> stream = channelStream();
    // The stream may offer a view of how much it still holds. If it does not, backlog stays null
    // and pieces are sent without waiting.
    if (stream)
        backlog = static_cast<MOutputStreamBufferInfo*>(stream->castTo(MOutputStreamBufferInfo::kClassName));
    int64_t sent = 0;
    while (sent < size) {
        // Only this worker uses the handle and the buffer, so the read can go on while other
        // threads hold the lock.
        m_lock.unlock();
        int64_t count = 0;
        uint64_t wanted = uint64_t(size - sent) < kSendPieceLength ? uint64_t(size - sent) : kSendPieceLength;
        result = file->read(buffer.data(), wanted, &count);
        m_lock.lock();
        // The client was told the full size, so a file that has become shorter in the meantime
        // cannot be completed, and the transfer ends as a failure.
        if (result.isFailure() || count <= 0) {
            logMessage(kModule, this, 1, "fail on read %s, stopping", path.c_str());
            return result.isFailure() ? result : VResult(kVResultFail);
        }
        if (task->isCancelled())
            return kVResultCancelled;
        // Waits until the unsent bytes fall to the drain level, so that a slow connection does not
        // pile up a large file in memory. The lock is released for each wait, and the cancel mark
        // is read again after it.
        while (backlog && !task->isCancelled() && backlog->bufferedBytes() > kDrainLevel) {
            m_lock.unlock();
            VResult waited = backlog->waitForSpace(kDrainLevel, kDrainWaitMicroseconds);
            m_lock.lock();
            if (waited.code() == kVResultCancelled)
                return kVResultCancelled;
        }
        // The wait loop also ends when the task is cancelled. This test keeps the piece already
        // read from being sent after the cancel was answered.
        if (task->isCancelled())
            return kVResultCancelled;
        sendFileData(number, buffer.data(), uint64_t(count));
        sent += count;
    }
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(KTPFileServer, KTPServerModule, 1)

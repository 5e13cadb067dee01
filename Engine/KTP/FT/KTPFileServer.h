#pragma once

#include "Engine/KTP/FT/KTPFileMessages.h"
#include "Engine/KTP/FT/KTPFileServerTask.h"
#include "Engine/KTP/Server/KTPServerModule.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class KTPFileServerDirEnum;
class KTPFileServerFileEntry;
class KTPFileServerSession;
class KTPFileServerShare;
class KTPServerParams;
class VFileIconExtractor;
class VFileHandle;
class VFileManager;
class VThread;

// The module of the "FILE" channel: the viewer browses, reads, writes, moves
// and deletes the Mac's files and sends or receives whole trees, with the
// rights of the login session's user and only inside the module's shares.
//
// Directory and file requests and the receive sessions are served on the
// thread that delivers the channel's data, inside the module lock. Icons,
// path statistics and send sessions are tasks that up to five "ThreadTask"
// worker threads take from a pending list; a worker holds the module lock
// while it takes tasks and sends, and lets go of it around long file-system
// work and while it waits for the channel to drain. Progress of path
// statistics is sent from the main thread. The module lock is the one lock of
// the channel; a task's or session's own lock is only ever taken inside it.
// stop cancels the tasks and joins the workers; it must come before the last
// reference goes.
//
// Every path the viewer names is checked first: links are resolved before
// the check, the last component of an item acted on is never followed, and
// an item made or opened for writing is made so that nothing at its place
// is replaced or followed.
class KTPFileServer : public KTPServerModule {
    V_OBJECT(KTPFileServer, KTPServerModule)
public:
    static constexpr int kMaximumWorkers = 5;
    static constexpr size_t kMaximumPendingTasks = 1024;
    static constexpr size_t kMaximumOpenFiles = 1024;
    static constexpr size_t kMaximumOpenFolders = 1024;
    // A read asks for at most this much; a longer one is answered short.
    static constexpr uint32_t kMaximumReadLength = 1 << 20;
    // A listing reply holds at most this many bytes of entries.
    static constexpr uint64_t kMaximumReadDirBytes = 1 << 20;
    static constexpr uint64_t kSendPieceLength = 65536;
    static constexpr int64_t kDrainLevel = 524288;
    static constexpr int64_t kDrainWaitMicroseconds = 10000;

    KTPFileServer();
    ~KTPFileServer() override;

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override;
    bool requiresAuth() override;
    bool servesFileTransfer() override { return true; }
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    void start(const VSmartPtr<KTPChannelParams>& params) override;
    void stop() override;

    // start for a channel stream that a test or benchmark gives directly.
    void startWithChannelStream(const VSmartPtr<KTPServerParams>& params, const VSmartPtr<VOutputStream>& stream);
    // The clock of the progress reports of path statistics (monotonic
    // microseconds); set before the requests.
    void setClock(KTPFileServerPathStatsTask::Clock clock);

    void sendFileMessage(const KTPFileMessage& message);
    // A buffer that already holds type, number and fields.
    void sendRaw(const VWriteByteBuffer& buffer);
    void sendSessionStatus(int64_t number, int32_t status, const std::string* path, const char* text = nullptr);

    // Shares and the path check.
    VResult loadShares();
    // A path as the viewer writes it ("/" is the host root): 0 with the share
    // the path lies in and the host path to use; -1 without a path, -5 with
    // ".." inside, -8 outside every (writable) share. With followFinal the
    // last component is resolved too (for what is read through a link), else
    // it is checked as the item itself.
    VResult checkPath(const std::string& path, bool writable, VSmartPtr<KTPFileServerShare>* share,
        std::string* resolved, bool followFinal = false);
    // The same check of a host path the module found itself.
    VResult checkHostPath(const std::string& path, bool writable, VSmartPtr<KTPFileServerShare>* share,
        std::string* resolved, bool followFinal);
    // A status naming a host path, which the viewer is told by its own name.
    void sendSessionStatusForHostPath(int64_t number, int32_t status, const std::string& path);

    // Tasks.
    void addTask(const VSmartPtr<KTPFileServerTask>& task);
    void threadTask();
    void getIcon(const std::string& path, int64_t number);
    void runPathStats(const VSmartPtr<KTPFileServerPathStatsTask>& task);
    void onPathStatsProgress(VSmartPtr<KTPFileServerPathStatsTask> task, KTPFileStats stats);

    // Sessions.
    bool cancelSession(int64_t number);
    void runSendSession(const VSmartPtr<KTPFileServerSessionSendTask>& task);

    // For tests: the workers started and not yet ended, and the tasks.
    size_t workerCount();
    size_t workersStarted();
    size_t pendingTaskCount();
    size_t runningTaskCount();

private:
    template <class Message>
    VResult dispatch(int64_t number, VReadByteBuffer& reader, void (KTPFileServer::*handler)(const Message&));

    void handleHello(const KTPFileMessageHello& message);
    void handleStatus(const KTPFileMessageStatus& message);
    void handleOpen(const KTPFileMessageOpen& message);
    void handleRead(const KTPFileMessageRead& message);
    void handleWrite(const KTPFileMessageWrite& message);
    void handleClose(const KTPFileMessageClose& message);
    void handleGetIcon(const KTPFileMessageGetIcon& message);
    void handleOpenDir(const KTPFileMessageOpenDir& message);
    void handleReadDir(const KTPFileMessageReadDir& message);
    void handleCloseDir(const KTPFileMessageCloseDir& message);
    void handleCreateDir(const KTPFileMessageCreateDir& message);
    void handleDelete(const KTPFileMessageDelete& message);
    void handleMove(const KTPFileMessageMove& message);
    void handlePathStats(const KTPFileMessagePathStats& message);
    void handleGetShares(const KTPFileMessageGetShares& message);
    void handleReceiveSession(const KTPFileMessageReceiveSession& message);
    void handleSendSession(const KTPFileMessageSendSession& message);
    void handleSessionFinish(const KTPFileMessageSessionFinish& message);
    void handleSessionCancel(const KTPFileMessageSessionCancel& message);
    void handleSessionStats(const KTPFileMessageSessionStats& message);
    void handleCreateItem(const KTPFileMessageCreateItem& message);
    void handleFileData(const KTPFileMessageFileData& message);
    void handleLevelUp(const KTPFileMessageLevelUp& message);
    void answerUnsupported(int64_t number, int type);

    VResult openFile(const KTPFileMessageOpen& message, VSmartPtr<VFileHandle>* handle,
        VSmartPtr<KTPFileServerShare>* share, std::string* resolved);
    bool encodeDirEntry(KTPFileServerDirEnum* folder, const std::string& name, std::string* entry);
    // The receive session of the number, answering -12 when there is none.
    VSmartPtr<KTPFileServerSession> sessionForItem(int64_t number, const char* handler);
    void failSession(KTPFileServerSession* session, int32_t status, const std::string* path);
    void applyReceivedAttributes(int descriptor, int folder, const std::string& name, const VDictionary* attributes,
        const char* what);

    VResult sendItem(const std::string& path, KTPFileServerSessionSendTask* task, std::string& lastPath,
        std::vector<uint8_t>& buffer);
    void sendCreateItem(int64_t number, uint8_t kind, const std::string& name, int64_t size,
        const std::string& linkTarget, const VDictionary* attributes);
    void sendFileData(int64_t number, const uint8_t* bytes, uint64_t length);
    void removeRunningTask(KTPFileServerTask* task);
    void joinEndedWorkers();

    VSmartPtr<VObject> m_shareProvider;
    VSmartPtr<VArray> m_shares;
    bool m_observeMode = false;
    std::map<int32_t, VSmartPtr<KTPFileServerFileEntry>> m_openFiles;
    int32_t m_nextFileHandle = 1;
    std::map<int32_t, VSmartPtr<KTPFileServerDirEnum>> m_openFolders;
    int32_t m_nextFolderHandle = 1;
    VSmartPtr<VFileManager> m_fileManager;
    std::vector<VSmartPtr<KTPFileServerTask>> m_pendingTasks;
    std::vector<VSmartPtr<KTPFileServerTask>> m_runningTasks;
    std::vector<VSmartPtr<VThread>> m_workers;
    std::vector<VSmartPtr<VThread>> m_endedWorkers;
    VSmartPtr<VFileIconExtractor> m_iconExtractor;
    std::map<int64_t, VSmartPtr<KTPFileServerSession>> m_receiveSessions;
    KTPFileServerPathStatsTask::Clock m_clock;
    size_t m_workersStarted = 0;
    bool m_stopped = false;
};

/*
 * Compresses the named log files one by one and reports them in a single record. Control starts in
 * start, which stores the names under the task's mutex and launches a thread that runs work. For
 * each name work calls gzipFile, which gets the bytes from readLogFile; a null from either one
 * means that the name is skipped, not that the task fails. Cancelling only marks the thread, so
 * work has to poll that mark between files. The mutex is given up during file work, so cancel can
 * get through while a large log is being compressed.
 */
#include "service/tasks/KTATaskUploadLogs.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/runtime/app/VApp.h"
#include "foundation/runtime/compression/VGZipStream.h"
#include "foundation/threads/VThread.h"
#include "host/base/VHostSettings.h"
#include "service/app/KTAgentServiceApp.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves both as the module name in log messages and as the name of the worker thread.
constexpr const char* kModule = "KTATaskUploadLogs";
constexpr int32_t kGzipFormat = 2;
constexpr int32_t kGzipLevel = 9;

MObject* logged(const VObject* object)
{
    return const_cast<VObject*>(object);
}

std::string utf8(const VString* text)
{
    return text && text->UTF8String() ? text->UTF8String() : std::string();
}

// The bundle identifier the service started under.
std::string bundleIdentifier()
{
    // Falls back to the host settings when the shared app is of another class or has no bundle ID
    // yet.
    if (KTAgentServiceApp* app = vCast<KTAgentServiceApp>(VApp::sharedInstance().get()))
        if (const VSmartPtr<VString>& bundle = app->bundleID())
            return utf8(bundle.get());
    return VHostSettings::bundleIdentifier();
}

// The folder with its links resolved, or empty when it does not exist.
std::string resolved(const std::string& path)
{
    // realpath also fails when a component is missing, so a file that does not exist ends up as
    // the empty string, which callers treat as a refusal.
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer))
        return std::string();
    return buffer;
}

// Whether the resolved path lies inside the resolved folder.
bool inside(const std::string& path, const std::string& folder)
{
    // The slash test keeps out siblings that merely share a prefix. With folder "/a/logs" (7
    // characters), "/a/logs/x" passes because character 7 is a slash, while "/a/logsold/x" fails
    // there. The size test keeps out the folder itself, and an empty folder, meaning one that did
    // not resolve, contains nothing.
    return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0
        && path[folder.size()] == '/';
}

// Whether a resolved path lies in one of the product's log folders.
bool inLogFolder(const std::string& path, const std::string& bundle)
{
    // The folder is resolved as well, because the path already is: a link anywhere above the log
    // folder would otherwise make the two prefixes differ.
    if (inside(path, resolved(hostPath(std::string(KTAgentServiceApp::kLogFolder) + "/" + bundle))))
        return true;
    // A user's folder: <Users>/<name>/Library/Logs/<bundle>/...
    std::string users = resolved(hostPath("/Users"));
    if (!inside(path, users))
        return false;
    // Finds the end of the user's name. If users is "/Users", the search in
    // "/Users/alice/notes.txt" starts at 7 and stops at 12, so the prefix is "/Users/alice". An
    // entry directly in the users folder has no further slash and is refused.
    size_t nameEnd = path.find('/', users.size() + 1);
    if (nameEnd == std::string::npos)
        return false;
    return inside(path, resolved(path.substr(0, nameEnd) + "/Library/Logs/" + bundle));
}

}

KTATaskUploadLogs::~KTATaskUploadLogs() = default;

VSmartPtr<VString> KTATaskUploadLogs::serviceLogPath()
{
    std::string path = std::string(KTAgentServiceApp::kLogFolder) + "/" + bundleIdentifier() + "/"
        + KTAgentServiceApp::kLogFileName;
    return VString::stringWithUTF8String(path.c_str());
}

void KTATaskUploadLogs::start(const VSmartPtr<VDictionary>& parameters, double timeout)
{
    // Held until start returns, so the new worker, which takes the same mutex first, cannot look
    // at the fields before they are all set.
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VArray> paths = parameters ? parameters->objectForKey(VSTR("log_paths")).cast<VArray>() : nullptr;
    // Null parameters, a missing list and an empty list all come down to the service's own log.
    if (!paths || paths->count() == 0)
        paths = VArray::arrayWithSmartPtr(serviceLogPath());
    m_logPaths = paths;
    m_timeout = timeout;
    // The thread's selector holds this task until the work has ended.
    VSmartPtr<VThread> thread = VThread::threadWithTarget(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTATaskUploadLogs::work,
            VSmartPtr<KTATaskUploadLogs>(this))),
        kModule, false);
    m_thread = thread;
    thread->start();
}

void KTATaskUploadLogs::cancel()
{
    VSmartPtr<VThread> thread;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        thread = m_thread;
    }
    // Called after the mutex is released, on a counted reference that keeps the thread object
    // alive. Before start there is no thread and nothing happens.
    if (thread)
        thread->cancel();
}

void KTATaskUploadLogs::joinWorker()
{
    VSmartPtr<VThread> thread;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        thread = m_thread;
    }
    // Joining with the mutex held would deadlock, since the worker needs it to finish.
    if (thread)
        thread->join();
}

void KTATaskUploadLogs::work(VSmartPtr<KTATaskUploadLogs> keepAlive)
{
    (void)keepAlive;
    VThread* self = VThread::currentThreadPointer();
    auto cancelled = [self] { return self && self->isCancelled(); };
    {
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
        VSmartPtr<VMutableDictionary> logs = VMutableDictionary::dictionary();
        // A reference of its own, because m_logPaths could be replaced while the mutex is released
        // in the loop.
        VSmartPtr<VArray> paths = m_logPaths;
        bool stopped = false;
        uint64_t total = 0;
        if (paths && paths->count() > kMaxLogPaths)
            logMessage(kModule, this, 1, "%lld log files named; only the first %lld are sent.",
                (long long)paths->count(), (long long)kMaxLogPaths);
        for (int64_t index = 0; paths && index < std::min(paths->count(), kMaxLogPaths); ++index) {
            if (cancelled()) {
                stopped = true;
                break;
            }
            // An entry that is not a string is skipped but still uses up one of the kMaxLogPaths
            // places.
            VSmartPtr<VString> path(vCast<VString>(paths->rawObjectAtIndex(index)));
            if (!path)
                continue;
            // The mutex is recursive, so this frees it only because the thread holds it exactly
            // once here. It must be locked again before the loop goes on, as the locker unlocks it
            // at the end of the block.
            m_lock.unlock();
            VSmartPtr<VData> data = gzipFile(path.get());
            m_lock.lock();
            // Only the file that would pass the limit is dropped; the loop continues. With 60 MiB
            // collected, a 5 MiB result is left out, but a following 3 MiB one still fits and
            // makes 63.
            if (data && total + data->length() > kMaxCompressedTotal) {
                logMessage(kModule, this, 1, "upload would exceed %llu bytes, left out: [%N].",
                    (unsigned long long)kMaxCompressedTotal, logged(path.get()));
            } else if (data) {
                total += data->length();
                // The key is the name as requested, not the resolved path, so the receiver can
                // match it with its request.
                logs->setObjectForKey(data, path);
            }
        }
        // A cancel during the last file also silences the task.
        if (stopped || cancelled()) {
            logMessage(kModule, this, 3, "task cancelled");
        } else {
            result->setObjectForKey(VNumber::numberWithLongLong(0), VSTR("status"));
            result->setObjectForKey(logs, VSTR("gzipped_logs"));
            fireResult(result, true);
        }
    }
    // The selector holds this task; giving it up ends the hold once the
    // thread's body returns.
    if (self)
        self->setTarget(nullptr);
}

VSmartPtr<VData> KTATaskUploadLogs::readLogFile(const VString* path)
{
    std::string macPath = utf8(path);
    if (macPath.empty() || macPath[0] != '/')
        return nullptr;
    std::string file = resolved(hostPath(macPath));
    struct stat before {};
    // The order matters: links are resolved first, so lstat describes the real target. A link
    // count other than 1 means the file has another name, possibly outside the log folders, which
    // the path alone cannot show.
    if (file.empty() || lstat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1
        || !inLogFolder(file, bundleIdentifier())) {
        logMessage(kModule, this, 1, "not a log file of the product, left out: [%N].", logged(path));
        return nullptr;
    }
    // O_NONBLOCK keeps open from hanging if a FIFO has taken the file's place since lstat, and
    // O_NOFOLLOW refuses a link put there.
    int descriptor = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    struct stat opened {};
    VSmartPtr<VMutableData> data;
    // Device and inode together identify a file, so a match proves that the descriptor refers to
    // the one checked above.
    if (fstat(descriptor, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino
        || !S_ISREG(opened.st_mode)) {
        logMessage(kModule, this, 1, "log file changed while opened, left out: [%N].", logged(path));
    } else if (uint64_t(opened.st_size) > kMaxLogFileSize) {
        logMessage(kModule, this, 1, "log file of %llu bytes is too large, left out: [%N].",
            (unsigned long long)opened.st_size, logged(path));
    } else {
        data = VMutableData::dataWithCapacity(uint64_t(opened.st_size));
        uint8_t buffer[65536];
        for (;;) {
            ssize_t got = read(descriptor, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                // A read error discards what was collected, so a partial log is never passed on as
                // a whole one.
                data = nullptr;
                break;
            }
            if (got == 0)
                break;
            // A file that grows while it is read stops at the bound.
            if (data->length() + uint64_t(got) > kMaxLogFileSize) {
                logMessage(kModule, this, 1, "log file grew too large, left out: [%N].", logged(path));
                data = nullptr;
                break;
            }
            data->appendBytes(buffer, uint64_t(got));
        }
    }
    // The branches above break out rather than return, so the descriptor is closed on each path.
    close(descriptor);
    return data;
}

VSmartPtr<VData> KTATaskUploadLogs::gzipFile(const VString* path)
{
    logMessage(kModule, this, 3, "gzipping log file: [%N].", logged(path));
    VSmartPtr<VData> contents = readLogFile(path);
    if (!contents || contents->length() == 0) {
        logMessage(kModule, this, 3, "no data.");
        return nullptr;
    }
    // The cast to unsigned loses nothing, as readLogFile returns at most 16 MiB.
    logMessage(kModule, this, 3, "log size: %u.", unsigned(contents->length()));
    VSmartPtr<VMutableData> compressed = VMutableData::data();
    VSmartPtr<VGZipStream> zip = VGZipStream::init(kGzipFormat);
    zip->setOutputStream(VDataOutputStream::outputStreamWithData(compressed));
    zip->setLevel(kGzipLevel);
    VResult written = zip->write(contents->bytes(), contents->length());
    if (!written.isSuccess()) {
        logMessage(kModule, this, 2, "gzip error: %d.", int(written.code()));
        return nullptr;
    }
    // The gzip data is complete only after finish, so compressed must not be measured or returned
    // before it succeeds.
    VResult finished = zip->finish();
    if (!finished.isSuccess()) {
        logMessage(kModule, this, 2, "gzip flush error: %d.", int(finished.code()));
        return nullptr;
    }
    logMessage(kModule, this, 3, "gzipped %u bytes to %u bytes.", unsigned(contents->length()),
        unsigned(compressed->length()));
    return compressed;
}

V_REGISTER_IMPLEMENTATION(KTATaskUploadLogs, KTATask, 1)

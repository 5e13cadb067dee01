#include "agent/tasks/KTATaskUpdateAgent.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/system/VSystemDirectories.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VResultPosix.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTimer.h"
#include "host/base/VHostSettings.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kModule = "KTATaskUpdateAgent";
constexpr const char* kTokenKey = "updateAgentTaskToken";
constexpr const char* kLogPathKey = "updateAgentTaskLogPath";
constexpr const char* kSeqKey = "updateAgentTaskSeq";
constexpr size_t kMaxNameLength = 255;

MObject* logged(const VObject* object)
{
    return const_cast<VObject*>(object);
}

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

std::string utf8(const VString* text)
{
    return text && text->UTF8String() ? text->UTF8String() : std::string();
}

VSmartPtr<VString> key(const char* name)
{
    return VString::stringWithUTF8String(name);
}

bool isHTTPS(const VURL* url)
{
    VSmartPtr<VString> scheme = url ? url->scheme() : nullptr;
    return scheme && scheme->lowercaseString()->compareCString("https") == 0 && url->host()
        && url->host()->length() > 0;
}

// This process's own folder for packages (mode 0700), made once.
std::string privateFolder()
{
    static std::mutex mutex;
    static std::string folder;
    std::lock_guard<std::mutex> guard(mutex);
    if (!folder.empty())
        return folder;
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    VSmartPtr<VString> temporary = directories ? directories->temporaryDirectory() : nullptr;
    std::string base = temporary && temporary->length() ? utf8(temporary.get()) : hostPath("/tmp");
    // A fresh host root may not have its temporary folder yet.
    (void)mkdir(base.c_str(), 0700);
    std::string pattern = base + "/KTATaskUpdateAgent.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()))
        folder = buffer.data();
    return folder;
}

bool writeAll(int descriptor, const uint8_t* bytes, uint64_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, bytes, size_t(std::min<uint64_t>(length, 1 << 20)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= uint64_t(written);
    }
    return true;
}

}

KTATaskUpdateAgent::KTATaskUpdateAgent()
    : m_data(VMutableData::data())
{
}

KTATaskUpdateAgent::~KTATaskUpdateAgent()
{
    stopProgressTimer();
    dropConnection();
}

std::string KTATaskUpdateAgent::packageName(const VString* url)
{
    VSmartPtr<VURL> parsed = url ? VURL::URLWithString(VSmartPtr<VString>(const_cast<VString*>(url))) : nullptr;
    VSmartPtr<VString> decoded = parsed ? parsed->path() : nullptr;
    for (uint64_t index = 0; decoded && index < decoded->length(); ++index)
        if (decoded->characterAtIndex(index) == 0)
            return kDefaultPackageName;
    std::string path = utf8(decoded.get());
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength
        || name.find('\0') != std::string::npos)
        return kDefaultPackageName;
    return name;
}

void KTATaskUpdateAgent::report(int32_t code, int32_t state, const VSmartPtr<VDictionary>& extra, bool finished)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (m_cancelled)
        return;
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(VNumber::numberWithLongLong(m_seq++), VSTR("seq"));
    record->setObjectForKey(VNumber::numberWithInt(code >= 0 ? 1 : 0), VSTR("status"));
    record->setObjectForKey(VNumber::numberWithInt(state), VSTR("state"));
    if (extra)
        record->addEntriesFromDictionary(extra.get());
    fireResult(record, finished);
}

void KTATaskUpdateAgent::reportText(int32_t code, int32_t state, const VSmartPtr<VString>& text, bool finished)
{
    VSmartPtr<VMutableDictionary> lines = VMutableDictionary::dictionary();
    lines->setObjectForKey(text ? text : VSmartPtr<VString>(VSTR("")), VSTR("__internal__"));
    VSmartPtr<VMutableDictionary> extra = VMutableDictionary::dictionary();
    extra->setObjectForKey(lines, VSTR("log_lines"));
    report(code, state, extra, finished);
}

void KTATaskUpdateAgent::start(const VSmartPtr<VDictionary>& parameters, double timeout)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VString> url = parameters ? parameters->objectForKeyAsString(VSTR("installer_url")) : nullptr;
    m_installerURL = url ? url : defaultInstallerURL();
    VSmartPtr<VString> logPath = parameters ? parameters->objectForKeyAsString(VSTR("log_path")) : nullptr;
    m_logPath = logPath ? logPath : defaultLogPath();
    logMessage(kModule, this, 2, "loading installer from [%N].", logged(m_installerURL.get()));
    reportText(0, kStateWorking,
        VString::stringWithFormat(VSTR("downloading installer from [%N]"), logged(m_installerURL.get())), false);
    m_data = VMutableData::data();
    m_contentLength = -1;
    VSmartPtr<VURL> parsed = m_installerURL ? VURL::URLWithString(m_installerURL) : nullptr;
    // The package is run as root: it comes only from a server whose
    // certificate verifies.
    if (parsed && !isHTTPS(parsed.get()))
        logMessage(kModule, this, 1, "installer URL is not HTTPS: [%N].", logged(m_installerURL.get()));
    if (!parsed || !isHTTPS(parsed.get())) {
        reportText(0, kStateFailed, VSTR("invalid URL"), true);
        return;
    }
    m_connection = VHTTPConnection::connectionWithRequest(VHTTPRequest::requestWithURL(parsed, VSTR("GET")), 0);
    if (!m_connection) {
        reportText(-1, kStateFailed,
            VString::stringWithFormat(VSTR("download error: HTTP error: [%N]"),
                logged(VError::errorWithCode(kVResultFail)->description().get())),
            true);
        return;
    }
    m_connection->responseReceived().addMemberListener(this, &KTATaskUpdateAgent::onResponse);
    m_connection->dataReceived().addMemberListener(this, &KTATaskUpdateAgent::onData);
    m_connection->finished().addMemberListener(this, &KTATaskUpdateAgent::onFinished);
    m_connection->failed().addMemberListener(this, &KTATaskUpdateAgent::onFailed);
    m_connection->setRedirectHandler(VHTTPRedirectHandler::handlerWithMember(this, &KTATaskUpdateAgent::onRedirect));
    m_connection->setTimeout(timeout);
    m_connection->start();
}

void KTATaskUpdateAgent::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    logMessage(kModule, this, 3, "canceling.");
    m_cancelled = true;
    dropConnection();
    stopProgressTimer();
    stopInstaller();
}

void KTATaskUpdateAgent::dropConnection()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VHTTPConnection> connection = std::move(m_connection);
    if (!connection)
        return;
    connection->responseReceived().removeTarget(this);
    connection->dataReceived().removeTarget(this);
    connection->finished().removeTarget(this);
    connection->failed().removeTarget(this);
    connection->setRedirectHandler(nullptr);
    connection->cancel();
}

void KTATaskUpdateAgent::stopProgressTimer()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (VSmartPtr<VTimer> timer = std::move(m_progressTimer))
        timer->invalidate();
}

VSmartPtr<VHTTPRequest> KTATaskUpdateAgent::onRedirect(VHTTPConnection*, const VSmartPtr<VHTTPRequest>& proposed,
    const VSmartPtr<VHTTPResponse>&)
{
    logMessage(kModule, this, 3, "http wants to redirect.");
    if (!proposed || !isHTTPS(proposed->url().get())) {
        logMessage(kModule, this, 1, "redirect away from HTTPS refused.");
        return nullptr;
    }
    return proposed;
}

void KTATaskUpdateAgent::onResponse(VHTTPConnection*, VSmartPtr<VHTTPResponse> response)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    logMessage(kModule, this, 3, "http got response: %N", logged(response.get()));
    int32_t status = response ? response->statusCode() : 0;
    if (status != 200) {
        reportText(0, kStateFailed, VString::stringWithFormat(VSTR("download error: HTTP status [%d]"), int(status)),
            true);
        dropConnection();
        return;
    }
    VSmartPtr<VString> text = VSTR("got HTTP 200 response");
    VSmartPtr<VMutableDictionary> extra = VMutableDictionary::dictionary();
    VSmartPtr<VHTTPHeader> header = response->header();
    if (VSmartPtr<VString> lengthText = header ? header->valueForName(VSTR("Content-Length")) : nullptr) {
        int64_t length = 0;
        if (lengthText->getLongLongValue(&length, 10) != 0 || length < 1) {
            logMessage(kModule, this, 1, "invalid Content-Length: [%N].", logged(lengthText.get()));
        } else {
            m_contentLength = length;
            extra->setObjectForKey(VNumber::numberWithLongLong(length), VSTR("bytes_to_download"));
            text = VString::stringWithFormat(VSTR("%N\n[%lld] bytes to download"), logged(text.get()),
                (long long)length);
        }
    }
    VSmartPtr<VMutableDictionary> lines = VMutableDictionary::dictionary();
    lines->setObjectForKey(text, VSTR("__internal__"));
    extra->setObjectForKey(lines, VSTR("log_lines"));
    report(0, kStateWorking, extra, false);
    if (!m_progressTimer && !m_cancelled)
        m_progressTimer = VTimer::scheduledTimer(
            VSelectorWithTarget::create(this, &KTATaskUpdateAgent::onProgressTimer), true, kProgressInterval);
}

void KTATaskUpdateAgent::onProgressTimer()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (!m_progressTimer)
        return;
    VSmartPtr<VMutableDictionary> extra = VMutableDictionary::dictionary();
    extra->setObjectForKey(VNumber::numberWithLongLong(int64_t(m_data->length())), VSTR("downloaded_bytes"));
    if (m_contentLength > 0)
        extra->setObjectForKey(VNumber::numberWithLongLong(m_contentLength), VSTR("bytes_to_download"));
    report(0, kStateWorking, extra, false);
}

void KTATaskUpdateAgent::onData(VHTTPConnection*, VSmartPtr<VData> data)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (!data || !m_connection)
        return;
    if (int64_t(m_data->length() + data->length()) > m_maxPackageSize) {
        logMessage(kModule, this, 1, "installer is larger than %lld bytes, stopped.", (long long)m_maxPackageSize);
        dropConnection();
        stopProgressTimer();
        VSmartPtr<VString> reason
            = VString::stringWithFormat(VSTR("download larger than %lld bytes"), (long long)m_maxPackageSize);
        reportText(-1, kStateFailed,
            VString::stringWithFormat(VSTR("download error: HTTP error: [%N]"),
                logged(VError::errorWithHumanReadableText(reason.get())->humanReadableDescription().get())),
            true);
        m_data = VMutableData::data();
        return;
    }
    m_data->appendData(data.get());
}

void KTATaskUpdateAgent::onFailed(VHTTPConnection*, VSmartPtr<VError> error)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    logMessage(kModule, this, 1, "http failed: [%N].", logged(error.get()));
    stopProgressTimer();
    dropConnection();
    VSmartPtr<VString> description = error ? error->description() : VSmartPtr<VString>(VSTR(""));
    reportText(-1, kStateFailed,
        VString::stringWithFormat(VSTR("download error: HTTP error: [%N]"), logged(description.get())), true);
}

void KTATaskUpdateAgent::onFinished(VHTTPConnection*)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    logMessage(kModule, this, 3, "http finished loading.");
    stopProgressTimer();
    dropConnection();
    if (m_data->length() == 0) {
        reportText(-1, kStateFailed, VSTR("download error: empty data"), true);
        return;
    }
    std::string folder = privateFolder();
    std::string path = (folder.empty() ? std::string() : folder + "/") + packageName(m_installerURL.get());
    m_installerPath = str(path);
    logMessage(kModule, this, 2, "saving installer file to [%N].", logged(m_installerPath.get()));
    reportText(0, kStateWorking, VString::stringWithFormat(VSTR("saving installer to [%N]"), logged(m_installerPath.get())),
        false);
    VResult saved = folder.empty() ? VResult(kVResultFail) : savePackage(&path);
    if (!saved.isSuccess()) {
        reportText(saved.code(), kStateFailed,
            VString::stringWithFormat(VSTR("file save error: [%s]"), resultCodeName(saved.code())), true);
        return;
    }
    m_packageDigest = VSHA::sha256(m_data.get());
    m_data = VMutableData::data();
    reportText(0, kStateInstallerLaunched, VSTR("launching installer."), false);
    if (VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance()) {
        store->setOrRemoveObjectForKey(token(), key(kTokenKey));
        store->setOrRemoveObjectForKey(m_logPath, key(kLogPathKey));
        store->setObjectForKey(VNumber::numberWithLongLong(m_seq), key(kSeqKey));
        (void)store->synchronize();
    }
    logMessage(kModule, this, 2, "starting installer thread.");
    m_installerThread = VThread::threadWithMember(this, &KTATaskUpdateAgent::installerThreadBody, kModule, true);
    m_installerThread->start();
}

VResult KTATaskUpdateAgent::savePackage(std::string* path)
{
    // The folder is this process's alone: a file left by an earlier run goes,
    // and the new one must be the file created here.
    (void)unlink(path->c_str());
    int descriptor = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return VResultPosix::lastError();
    bool written = writeAll(descriptor, m_data->bytes(), m_data->length());
    int error = errno;
    if (close(descriptor) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        (void)unlink(path->c_str());
        return VResultPosix::fromErrno(error ? error : EIO);
    }
    return kVResultOK;
}

bool KTATaskUpdateAgent::packageIsIntact(const std::string& path) const
{
    if (!m_packageDigest)
        return false;
    int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat info {};
    bool ok = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= m_maxPackageSize;
    VSmartPtr<VSHA> sha = VSHA::SHA256();
    std::vector<uint8_t> chunk(1 << 16);
    while (ok) {
        ssize_t got = read(descriptor, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        ok = sha->update(chunk.data(), uint64_t(got)) == 0;
    }
    close(descriptor);
    VSmartPtr<VData> digest = ok ? sha->finish() : nullptr;
    return digest && digest->isEqual(m_packageDigest.get());
}

void KTATaskUpdateAgent::installerThreadBody()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VString> path = m_installerPath;
    if (m_cancelled) {
        logMessage(kModule, this, 3, "task cancelled");
    } else if (!packageIsIntact(utf8(path.get()))) {
        // Installed as root, the package must be the file that arrived.
        logMessage(kModule, this, 1, "installer file changed after it was saved, not installed: [%N].",
            logged(path.get()));
        clearPostMortem();
        reportText(-1, kStateFailed, VSTR("installer file check failed"), true);
    } else {
        runInstaller(path);
    }
    logMessage(kModule, this, 2, "installer thread finished.");
}

void KTATaskUpdateAgent::joinInstallerThread()
{
    VSmartPtr<VThread> thread;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_lock);
        thread = m_installerThread;
    }
    if (thread)
        thread->join();
}

// The post-mortem note.

VSmartPtr<VString> KTATaskUpdateAgent::postMortemToken()
{
    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    return store ? store->stringForKey(key(kTokenKey)) : nullptr;
}

int64_t KTATaskUpdateAgent::postMortemSeq()
{
    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    return store ? store->int64ForKey(key(kSeqKey)) : 0;
}

VSmartPtr<VDictionary> KTATaskUpdateAgent::postMortemResult()
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    result->setObjectForKey(VNumber::numberWithInt(0), VSTR("status"));
    result->setObjectForKey(VNumber::numberWithInt(kStateInstallerFinished), VSTR("state"));
    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    std::string path = store ? utf8(store->stringForKey(key(kLogPathKey)).get()) : std::string();
    int descriptor = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return result;
    std::string text;
    char buffer[65536];
    bool ok = true;
    while (text.size() < size_t(kMaxPostMortemLog)) {
        ssize_t got = read(descriptor, buffer, std::min(sizeof buffer, size_t(kMaxPostMortemLog) - text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        text.append(buffer, size_t(got));
    }
    close(descriptor);
    VSmartPtr<VString> log = ok ? VString::stringWithBytes(text.data(), text.size(), kVStringEncodingUTF8) : nullptr;
    if (log) {
        VSmartPtr<VMutableDictionary> lines = VMutableDictionary::dictionary();
        lines->setObjectForKey(log, VSTR("__external__"));
        result->setObjectForKey(lines, VSTR("log_lines"));
    }
    return result;
}

void KTATaskUpdateAgent::clearPostMortem()
{
    logMessage(kModule, nullptr, 3, "clearing post-mortem.");
    VSmartPtr<VAppSettings> store = VAppSettings::sharedInstance();
    if (!store)
        return;
    store->removeObjectForKey(key(kTokenKey));
    store->removeObjectForKey(key(kLogPathKey));
    store->removeObjectForKey(key(kSeqKey));
    (void)store->synchronize();
}

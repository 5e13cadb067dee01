#pragma once

#include "agent/tasks/KTATask.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPConnection.h"

#include <cstdint>
#include <string>

class VThread;
class VTimer;

// The hub task "updateAgent": downloads an installer package, saves it, writes
// the post-mortem note into the application settings store and starts the
// installer on a thread of its own, reporting progress records {"seq",
// "status", "state", "log_lines", "bytes_to_download", "downloaded_bytes"}
// while it works. The installer replaces the running programs, so a run that
// gets that far never sends a finished record itself: after the restart the
// service reads the note (postMortemResult) and closes the task.
//
// The package comes only over HTTPS with a verified server certificate
// (redirects too), is kept in memory up to kMaxPackageSize, and is saved in
// a folder of this process's own (mode 0700) under one name component, new
// and mode 0600. Right before the installer runs, the saved file is checked
// against the digest of the bytes received; a file that differs is not
// installed.
//
// A platform subclass supplies where the package and the installer's log are
// when the request names none, and how the installer is run and stopped; no
// program registers one. The connection's handlers and the progress timer
// run on the main thread, the installer on the thread "KTATaskUpdateAgent";
// start, cancel, every handler, the timer and the installer thread work under
// the task's lock, so a cancel while the installer runs waits for it.
class KTATaskUpdateAgent : public KTATask {
    V_OBJECT(KTATaskUpdateAgent, KTATask)
public:
    enum : int32_t { kStateWorking = 0, kStateInstallerLaunched = 1, kStateInstallerFinished = 2, kStateFailed = 3 };
    static constexpr int64_t kMaxPackageSize = int64_t(2) << 30;
    static constexpr double kProgressInterval = 1.0;
    // The name a package gets when its URL's path has no usable last component.
    static constexpr const char* kDefaultPackageName = "installer.pkg";
    // The largest installer log a post-mortem result carries.
    static constexpr int64_t kMaxPostMortemLog = 1 << 20;

    KTATaskUpdateAgent();
    ~KTATaskUpdateAgent() override;

    VSmartPtr<VString> tag() override { return VSTR("updateAgent"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;
    bool wantsSessionAgent(const VSmartPtr<VDictionary>&) override { return false; }

    // What the platform supplies.
    virtual VSmartPtr<VString> defaultInstallerURL() = 0;
    virtual VSmartPtr<VString> defaultLogPath() = 0;
    // Runs or launches the installer package; on the installer thread.
    virtual void runInstaller(const VSmartPtr<VString>& installerPath) = 0;
    virtual void stopInstaller() = 0;

    // The note of an update that started its installer, for the service
    // after the restart; no task object needed.
    static VSmartPtr<VString> postMortemToken();
    static int64_t postMortemSeq();
    // {"status": 0, "state": 2}, with "log_lines" {"__external__": text}
    // when the noted log file can be read (at most kMaxPostMortemLog bytes).
    static VSmartPtr<VDictionary> postMortemResult();
    static void clearPostMortem();

    // The one path component a package from the URL is saved under.
    static std::string packageName(const VString* url);

protected:
    // Fires one record unless cancelled.
    void report(int32_t code, int32_t state, const VSmartPtr<VDictionary>& extra, bool finished);
    void reportText(int32_t code, int32_t state, const VSmartPtr<VString>& text, bool finished);

    void onResponse(VHTTPConnection* connection, VSmartPtr<VHTTPResponse> response);
    void onData(VHTTPConnection* connection, VSmartPtr<VData> data);
    void onFinished(VHTTPConnection* connection);
    void onFailed(VHTTPConnection* connection, VSmartPtr<VError> error);
    VSmartPtr<VHTTPRequest> onRedirect(VHTTPConnection* connection, const VSmartPtr<VHTTPRequest>& proposed,
        const VSmartPtr<VHTTPResponse>& response);
    void onProgressTimer();

    // Waits for the installer thread (not from that thread).
    void joinInstallerThread();

    VSmartPtr<VString> m_installerURL;
    VSmartPtr<VString> m_logPath;
    VSmartPtr<VHTTPConnection> m_connection;
    VSmartPtr<VMutableData> m_data;
    int64_t m_contentLength = -1;
    VSmartPtr<VTimer> m_progressTimer;
    VSmartPtr<VString> m_installerPath;
    VSmartPtr<VThread> m_installerThread;
    bool m_cancelled = false;
    // The largest body taken; tests lower it.
    int64_t m_maxPackageSize = kMaxPackageSize;

private:
    void stopProgressTimer();
    void dropConnection();
    void installerThreadBody();
    // Saves the data in the private folder; the path, or a failure code.
    VResult savePackage(std::string* path);
    bool packageIsIntact(const std::string& path) const;

    int64_t m_seq = 0;
    VSmartPtr<VData> m_packageDigest;
};

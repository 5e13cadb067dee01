#pragma once

#include "agent/tasks/KTATask.h"
#include "foundation/containers/VArray.h"
#include "foundation/threads/VThread.h"

#include <string>

class VData;

// The hub task "uploadLogs", run in the service: the service's log files
// compressed with gzip, returned in one finished record {"status": 0,
// "gzipped_logs": {path: data}}. The hub may name the files ("log_paths",
// macOS paths); without names the service's own log is sent. A file counts
// only when, its links resolved, it is a regular file with one link in a
// log folder of the product: the service's ("/Library/Logs/<bundle>") or a
// user's ("/Users/<name>/Library/Logs/<bundle>"), with the bundle
// identifier the service started under. A file over kMaxLogFileSize is left
// out, and so are names beyond kMaxLogPaths and files beyond
// kMaxCompressedTotal. Files that do not count, cannot be read, are empty or
// fail to compress are left out without failing the task.
//
// start keeps the names and runs the work on a thread named after the class;
// cancel cancels that thread, which then stops before the next file and
// sends nothing. The task's mutex guards the names and the thread and is let
// go while a file is compressed.
class KTATaskUploadLogs : public KTATask {
    V_OBJECT(KTATaskUploadLogs, KTATask)
public:
    static constexpr uint64_t kMaxLogFileSize = 16 * 1024 * 1024;
    // The most files one request names, and the most compressed bytes one
    // record carries; further files are left out.
    static constexpr int64_t kMaxLogPaths = 64;
    static constexpr uint64_t kMaxCompressedTotal = 64 * 1024 * 1024;

    ~KTATaskUploadLogs() override;

    VSmartPtr<VString> tag() override { return VSTR("uploadLogs"); }
    void start(const VSmartPtr<VDictionary>& parameters, double timeout) override;
    void cancel() override;

    // The gzip-compressed contents of one log file (a macOS path), or null.
    VSmartPtr<VData> gzipFile(const VString* path);
    // The service's own log, "/Library/Logs/<bundle>/daemon.log".
    static VSmartPtr<VString> serviceLogPath();

    // Waits for the worker (not from the worker itself).
    void joinWorker();

private:
    // Runs on the task's thread, whose selector holds the task through the
    // argument until the work has ended.
    void work(VSmartPtr<KTATaskUploadLogs> keepAlive);
    // The file's bytes when it may be sent; null otherwise (logged).
    VSmartPtr<VData> readLogFile(const VString* path);

    VSmartPtr<VArray> m_logPaths;
    double m_timeout = 0;
    VSmartPtr<VThread> m_thread;
};

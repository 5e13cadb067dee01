#pragma once

#include "Engine/KTP/FT/KTPFTUtils.h"
#include "Engine/KTP/FT/KTPFileMessages.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A request of the file channel that runs on one of the module's worker
// threads: an icon, path statistics or a send session. Made by the module on
// the channel's data thread, pending until a worker takes it, then running.
// cancel may come from any thread and only sets the flag, which the work
// tests between its steps; the flag is read and written under the task's
// lock and never cleared.
class KTPFileServerTask : public VObject, public MCancellable, public MKTPFileCancellator {
    V_OBJECT(KTPFileServerTask, VObject, MCancellable, MKTPFileCancellator)
public:
    explicit KTPFileServerTask(int64_t number);
    ~KTPFileServerTask() override;

    bool isCancelled() override;
    void cancel() override;

    int64_t number() const { return m_number; }

protected:
    VMutexInlineRec m_lock;

private:
    bool m_cancelled = false;
    const int64_t m_number;
};

class KTPFileServerGetIconTask : public KTPFileServerTask {
    V_OBJECT(KTPFileServerGetIconTask, KTPFileServerTask)
public:
    KTPFileServerGetIconTask(int64_t number, const std::string& path);
    const std::string& path() const { return m_path; }

private:
    const std::string m_path;
};

// Path statistics: the walk reports its totals after every file; the task
// keeps the latest and tells its listeners (on the main thread) at most once
// every two seconds of its clock, the first time after the first file.
class KTPFileServerPathStatsTask : public KTPFileServerTask, public MKTPFTUtilsStatsProgress {
    V_OBJECT(KTPFileServerPathStatsTask, KTPFileServerTask, MKTPFTUtilsStatsProgress)
public:
    // Monotonic microseconds; the system's monotonic clock unless a test
    // gives another.
    using Clock = std::function<uint64_t()>;
    static constexpr uint64_t kProgressInterval = 1999999;

    KTPFileServerPathStatsTask(int64_t number, const std::string& path, Clock clock = nullptr);
    ~KTPFileServerPathStatsTask() override;

    void reportProgress(const KTPFileStats& stats) override;

    const std::string& path() const { return m_path; }
    KTPFileStats stats();
    bool isDone();
    void setDone();

    VCallback<VSmartPtr<KTPFileServerPathStatsTask>, KTPFileStats> progressListeners;

private:
    const std::string m_path;
    Clock m_clock;
    KTPFileStats m_stats;
    uint64_t m_lastReport = 0;
    bool m_reported = false;
    bool m_done = false;
};

class KTPFileServerSessionSendTask : public KTPFileServerTask {
    V_OBJECT(KTPFileServerSessionSendTask, KTPFileServerTask)
public:
    KTPFileServerSessionSendTask(int64_t number, const std::vector<std::string>& paths);
    const std::vector<std::string>& paths() const { return m_paths; }

private:
    const std::vector<std::string> m_paths;
};

/*
 * Holds the state that a worker thread and the rest of the module share about a running request: a
 * cancel flag and, for path statistics, the latest totals and a done mark, guarded by the task's
 * lock. Progress passes through a throttle before it reaches the listeners.
 */
#include "Engine/KTP/FT/KTPFileServerTask.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/threads/VTime.h"

KTPFileServerTask::KTPFileServerTask(int64_t number) : m_number(number) { }

KTPFileServerTask::~KTPFileServerTask() = default;

bool KTPFileServerTask::isCancelled()
{
    VMutexLocker locker(m_lock);
    return m_cancelled;
}

void KTPFileServerTask::cancel()
{
    VMutexLocker locker(m_lock);
    m_cancelled = true;
}

KTPFileServerGetIconTask::KTPFileServerGetIconTask(int64_t number, const std::string& path)
    : KTPFileServerTask(number)
    , m_path(path)
{
}

KTPFileServerPathStatsTask::KTPFileServerPathStatsTask(int64_t number, const std::string& path, Clock clock)
    : KTPFileServerTask(number)
    , m_path(path)
    , m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return uint64_t(monotonicMicroseconds().m_timeMCS); };
}

KTPFileServerPathStatsTask::~KTPFileServerPathStatsTask() = default;

// The totals are stored before the throttle, so stats() is current even when no report goes out.
// With a last report at 5000000, a call at 6999999 stops at the comparison and one at 7000000 is
// passed on.
void KTPFileServerPathStatsTask::reportProgress(const KTPFileStats& stats)
{
    // The clock is read outside the lock: a test's clock may wait for the
    // reports it expects.
    uint64_t now = m_clock();
    VMutexLocker locker(m_lock);
    m_stats = stats;
    // Without m_reported, a clock still below the interval would suppress the first report, as
    // m_lastReport starts at 0.
    if (m_reported && now - m_lastReport <= kProgressInterval)
        return;
    m_reported = true;
    m_lastReport = now;
    locker.unlock();
    // Asynchronous listeners: each call is queued for the main thread.
    progressListeners.invoke(VSmartPtr<KTPFileServerPathStatsTask>(this), stats);
}

KTPFileStats KTPFileServerPathStatsTask::stats()
{
    VMutexLocker locker(m_lock);
    return m_stats;
}

bool KTPFileServerPathStatsTask::isDone()
{
    VMutexLocker locker(m_lock);
    return m_done;
}

void KTPFileServerPathStatsTask::setDone()
{
    VMutexLocker locker(m_lock);
    m_done = true;
}

KTPFileServerSessionSendTask::KTPFileServerSessionSendTask(int64_t number, const std::vector<std::string>& paths)
    : KTPFileServerTask(number)
    , m_paths(paths)
{
}

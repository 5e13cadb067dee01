/*
 * Gives task tests a store for result records that the firing thread fills while the test thread
 * waits on a condition variable for a number of records or for a finished one. One mutex guards
 * both vectors, which grow together, so an index names a record and its finished flag alike. The
 * lookups by key fetch their record through record(), which takes the lock itself.
 */
#pragma once

#include "agent/tasks/KTATask.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Collects the records a task fires, from any thread, and waits for them.
class KTATaskRecords : public VObject {
    V_OBJECT(KTATaskRecords, VObject)
public:
    void onResult(VSmartPtr<KTATask>, VSmartPtr<VDictionary> result, bool finished)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_records.push_back(result);
        m_finished.push_back(finished);
        m_changed.notify_all();
    }
    void listen(KTATask* task) { task->resultSignal().addMemberListener(this, &KTATaskRecords::onResult); }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records.size();
    }
    // Waits (without a loop to run) until count records are in.
    bool waitForCount(size_t wanted, double seconds = 30.0)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate is tested before sleeping, so records that came earlier count; false means
        // the time ran out.
        return m_changed.wait_for(guard, std::chrono::duration<double>(seconds),
            [&] { return m_records.size() >= wanted; });
    }
    bool waitForFinished(double seconds = 30.0)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // Only the newest flag is looked at.
        return m_changed.wait_for(guard, std::chrono::duration<double>(seconds),
            [&] { return !m_finished.empty() && m_finished.back(); });
    }
    VSmartPtr<VDictionary> record(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // An index past the end throws std::out_of_range.
        return m_records.at(index);
    }
    bool finished(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_finished.at(index);
    }
    int64_t number(size_t index, const char* key)
    {
        VSmartPtr<VNumber> value = record(index)->objectForKeyAsNumber(VString::stringWithUTF8String(key).get());
        // INT64_MIN marks a missing number, which a stored 0 could not.
        return value ? value->longLongValue() : INT64_MIN;
    }
    bool has(size_t index, const char* key)
    {
        return record(index)->objectForKey(VString::stringWithUTF8String(key).get()) != nullptr;
    }
    std::string bytes(size_t index, const char* key)
    {
        VSmartPtr<VData> data = record(index)->objectForKey(VString::stringWithUTF8String(key).get()).cast<VData>();
        // Missing and empty data both give ""; has() tells them apart.
        return data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())) : std::string();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<VSmartPtr<VDictionary>> m_records;
    std::vector<bool> m_finished;
};

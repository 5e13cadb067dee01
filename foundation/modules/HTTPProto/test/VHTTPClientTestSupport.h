/*
 * Records what a simple HTTP connection reports, and counts log lines, for tests that wait on an
 * outcome. The handlers of VHTTPRecorder append to one event list and fill the result fields, and
 * done turns true at the finished or the failed signal. The handlers and eventText() share m_lock,
 * so signals may arrive on another thread than the test's. Signals raised before attach() are not
 * seen.
 */
#pragma once

#include "foundation/modules/HTTPProto/VHTTPSimpleConnection.h"
#include "foundation/containers/VArray.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the five signals of one simple connection reported, in order.
class VHTTPRecorder : public VObject {
    V_OBJECT(VHTTPRecorder, VObject)
public:
    void attach(VHTTPSimpleConnection* connection)
    {
        connection->started().addMemberListener(this, &VHTTPRecorder::onStarted);
        connection->responseReceived().addMemberListener(this, &VHTTPRecorder::onResponse);
        connection->dataReceived().addMemberListener(this, &VHTTPRecorder::onData);
        connection->finished().addMemberListener(this, &VHTTPRecorder::onFinished);
        connection->failed().addMemberListener(this, &VHTTPRecorder::onFailed);
    }

    void onStarted(VHTTPSimpleConnection*, VSmartPtr<VObject> socket)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        events.push_back("started");
        sawSocket = socket != nullptr;
    }
    void onResponse(VHTTPSimpleConnection*, VSmartPtr<VHTTPResponse> value)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        events.push_back("response");
        response = value;
    }
    void onData(VHTTPSimpleConnection* connection, VSmartPtr<VData> data)
    {
        // Called before the lock is taken: std::mutex is not recursive, so a signal raised from
        // inside cancel() on this thread would block on it. The piece at hand is still recorded
        // afterwards.
        if (cancelOnData == connection)
            connection->cancel();
        std::lock_guard<std::mutex> locker(m_lock);
        // Neighbouring pieces share one "data" entry, so the event text does not depend on how the
        // body was split; pieces keeps the single sizes.
        if (events.empty() || events.back() != "data")
            events.push_back("data");
        pieces.push_back(data->length());
        body.append(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    }
    void onFinished(VHTTPSimpleConnection*)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        events.push_back("finished");
        done = true;
    }
    void onFailed(VHTTPSimpleConnection*, VSmartPtr<VError> error)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        events.push_back("failed");
        // 1 marks a failure that came without an error object, since 0 means no failure.
        failure = error ? error->code() : 1;
        done = true;
    }

    std::string eventText()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        std::string text;
        for (const std::string& event : events)
            text += (text.empty() ? "" : " ") + event;
        return text;
    }

    std::mutex m_lock;
    std::vector<std::string> events;
    std::vector<uint64_t> pieces;
    std::string body;
    VSmartPtr<VHTTPResponse> response;
    int32_t failure = 0;
    bool sawSocket = false;
    bool done = false;
    // A connection that the first piece of data cancels, from the listener.
    VHTTPSimpleConnection* cancelOnData = nullptr;
};

// The log is shared by the whole process and may hold matching lines already, so compare a count
// taken before a step with one taken after it. A missing list counts as 0.
inline int64_t logLinesHolding(const std::string& text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (utf8 && std::string(utf8).find(text) != std::string::npos)
            ++count;
    }
    return count;
}

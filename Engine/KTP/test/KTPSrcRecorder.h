/*
 * Gathers what a KTPTransportSrc reports during a test, so that the test can compare it afterwards
 * or wait for it. Signals become short text lines in one list in order of arrival, while packets
 * and channel data are kept apart as bytes. A test calls listen before the traffic it wants to see
 * and unlisten before the recorder goes; channel data comes only if the test also registers the
 * recorder as a channel handler. One mutex guards the stores, and the getters return copies, so
 * the test thread can look while the reader is still adding.
 */
#pragma once

#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/MKTPTransportCallback.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ktptest {

// Listens to every signal of a receive side and keeps what came, and takes
// the data of the channels it is registered for.
class SrcRecorder : public VObject, public MKTPTransportCallback {
    V_OBJECT(SrcRecorder, VObject, MKTPTransportCallback)
public:
    // Connects under the transport's mutex, so the whole set is added in one step for code that
    // holds the same lock. Calls for channel data are not set up here.
    void listen(KTPTransportSrc* src)
    {
        VTMutexLocker<VMutex> locker(*src->mutex());
        src->packetSignal.addMemberListener(this, &SrcRecorder::onRecord);
        src->netInfoRequestSignal.addMemberListener(this, &SrcRecorder::onNetInfo);
        src->credentialsSignal.addMemberListener(this, &SrcRecorder::onCredentials);
        src->askAuthResultSignal.addMemberListener(this, &SrcRecorder::onAskAuth);
        src->channelPrioritySignal.addMemberListener(this, &SrcRecorder::onPriority);
        src->sasRequestSignal.addMemberListener(this, &SrcRecorder::onSAS);
        src->stateChangeSignal.addMemberListener(this, &SrcRecorder::onState);
        src->curtainStatusSignal.addMemberListener(this, &SrcRecorder::onCurtain);
        src->queryCurtainStatusSignal.addMemberListener(this, &SrcRecorder::onQueryCurtain);
        src->peerInfoSignal.addMemberListener(this, &SrcRecorder::onPeerInfo);
        src->readerFailureSignal.addMemberListener(this, &SrcRecorder::onFailure);
        src->recordedChannelOpenSignal.addMemberListener(this, &SrcRecorder::onRecordedOpen);
        src->recordingEndSignal.addMemberListener(this, &SrcRecorder::onRecordingEnd);
    }

    // Stops listening; returns once a signal the reader is raising has
    // reached this recorder, so the recorder may go while the reader ends.
    void unlisten(KTPTransportSrc* src)
    {
        // The removals match the thirteen connections made in listen; a signal added there needs
        // its line here, or it would still point to this recorder after it is gone. Unlike listen,
        // this takes no lock on the transport itself.
        src->sasRequestSignal.removeTarget(this);
        src->queryCurtainStatusSignal.removeTarget(this);
        src->recordingEndSignal.removeTarget(this);
        src->packetSignal.removeTarget(this);
        src->netInfoRequestSignal.removeTarget(this);
        src->credentialsSignal.removeTarget(this);
        src->askAuthResultSignal.removeTarget(this);
        src->channelPrioritySignal.removeTarget(this);
        src->stateChangeSignal.removeTarget(this);
        src->curtainStatusSignal.removeTarget(this);
        src->peerInfoSignal.removeTarget(this);
        src->readerFailureSignal.removeTarget(this);
        src->recordedChannelOpenSignal.removeTarget(this);
    }

    // Pieces of one channel are joined in order, so dataOf gives the whole stream however it was
    // split, and dataCalls tells how many pieces came.
    void onData(int64_t channel, const uint8_t* bytes, uint64_t length) override
    {
        // Copied under the lock and called after its release: the mutex is not recursive, so a
        // hook that called dataOf or dataCallCount with it held would deadlock.
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> lock(mutex);
            data[channel].insert(data[channel].end(), bytes, bytes + length);
            ++dataCalls;
            then = onDataHook;
        }
        if (then)
            then();
    }

    // The record is stored before the hook runs, so a hook that waits for a certain type finds
    // that record already in recordList.
    void onRecord(int32_t type, const uint8_t* body, uint64_t length)
    {
        std::function<void(int32_t)> then;
        {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(Record { type, Bytes(body, body + length) });
            then = onRecordHook;
        }
        if (then)
            then(type);
    }

    void onNetInfo(int64_t interval) { event("netinfo " + std::to_string(interval)); }
    // A missing dictionary and a dictionary without a user both give "none", as in "credentials 2
    // none".
    void onCredentials(int32_t method, VSmartPtr<VDictionary> dictionary)
    {
        VSmartPtr<VString> user = dictionary ? dictionary->stringForKey(VString::stringWithUTF8String("user").get()) : nullptr;
        event("credentials " + std::to_string(method) + " " + (user ? user->UTF8String() : "none"));
    }
    void onAskAuth(int32_t result) { event("askauth " + std::to_string(result)); }
    void onPriority(int64_t channel, int32_t priority)
    {
        event("priority " + std::to_string(channel) + " " + std::to_string(priority));
    }
    void onSAS() { event("sas"); }
    // Flags are written as 1 or 0 and a null text as "none", so a state without text reads "state
    // 1 none".
    void onState(bool state, VSmartPtr<VString> text)
    {
        event(std::string("state ") + (state ? "1" : "0") + " " + (text ? text->UTF8String() : "none"));
    }
    void onCurtain(bool locked, bool flag, int32_t result)
    {
        event(std::string("curtain ") + (locked ? "1" : "0") + " " + (flag ? "1" : "0") + " " + std::to_string(result));
    }
    void onQueryCurtain() { event("querycurtain"); }
    void onPeerInfo(VSmartPtr<VDictionary> dictionary)
    {
        VSmartPtr<VString> id = dictionary->stringForKey(VString::stringWithUTF8String("targetMachineID").get());
        event(std::string("peerinfo ") + (id ? id->UTF8String() : "none"));
    }
    void onFailure(int32_t code)
    {
        // Set before the line is added, so a test that has seen "failure" in the list can rely on
        // the code.
        failure = code;
        event("failure " + std::to_string(code));
    }
    void onRecordedOpen(int64_t channel, VSmartPtr<VData>) { event("recordedopen " + std::to_string(channel)); }
    void onRecordingEnd() { event("recordingend"); }

    // The one place where signal lines are stored. It takes the mutex itself, so it must not be
    // called with the mutex held.
    void event(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(line);
    }

    std::vector<std::string> eventList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<Record> recordList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    Bytes dataOf(int64_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Asking for a channel that got nothing returns empty bytes and adds an empty entry to the
        // map, which is one more reason to hold the lock.
        return data[channel];
    }
    size_t recordCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
    int dataCallCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return dataCalls;
    }

    std::mutex mutex;
    std::map<int64_t, Bytes> data;
    std::vector<Record> records;
    std::vector<std::string> events;
    int dataCalls = 0;
    // Atomic, so a test can poll it without the mutex; 0 stands until a failure is reported.
    std::atomic<int32_t> failure { 0 };
    // Both hooks run on the thread that delivers, and are read under the mutex; set them before
    // traffic starts or with the mutex held.
    std::function<void()> onDataHook;
    std::function<void(int32_t)> onRecordHook;
};

}

#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VInputStream;
class VInputStreamAsyncReader;
class VMutableData;
class VOutputStream;
class VRunLoop;
class VSocket;
class VString;

// Pumps one direction of a relay: reads whatever the input has (up to 32 KiB)
// and writes it to the output asynchronously, then reads again. There is never
// more than one read or one write in flight, and the next read starts only
// once the bytes before are written, so a slow output holds the input back
// rather than filling memory.
//
// The completions and the failure signal run on the run loop's thread; the
// signal is called once with (this relay, result) when the input ends
// (-103), a read fails or a write fails. The relay then stops pumping; it
// never closes its streams. start and stop may be called from any thread: the
// relay's state is kept under a small lock of its own, which is never held
// across a call into the reader, the writer or a listener. Once stopped, a
// relay starts no read or write again; a failure already being raised on the
// loop when stop is called elsewhere may still arrive, so an owner removes
// its listener before it stops the relay.
class VIORelaySingle : public VObject {
    V_OBJECT(VIORelaySingle, VObject)
public:
    using FailureSignal = VCallback<VIORelaySingle*, int32_t>;

    static constexpr uint64_t kBufferSize = 32768;

    VIORelaySingle(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const char* name);
    ~VIORelaySingle() override;

    void start();
    // Forgets the read or write under way; no failure is reported for it.
    void stop();
    FailureSignal& failureSignal() { return m_failureSignal; }

    // "RS: isRead 1 write pending 0": whether a read is under way and the
    // bytes of the write under way, then the output's description while one
    // is.
    VSmartPtr<VString> description() const override;

private:
    // Starts the next read unless one is under way or the relay stopped.
    void readNext();
    bool isStopped();
    void readCompleted(int32_t result);
    void writeCompleted(VSmartPtr<VOutputStream> stream, int32_t result);
    void fail(int32_t result);

    VSmartPtr<VRunLoop> m_runLoop;
    const char* m_name;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VInputStreamAsyncReader> m_reader;
    uint64_t m_bytesRead = 0;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<MOutputStreamAsyncWrite> m_asyncWriter;
    VSmartPtr<VMutableData> m_buffer;
    // Guards the flags and the pending count below.
    mutable VMutexInlineRec m_lock;
    bool m_stopped = false;
    bool m_reading = false;
    bool m_writing = false;
    int32_t m_writePending = 0;
    VSmartPtr<VAsyncWriteCompletion> m_writeDone;
    VSmartPtr<VSelectorMethod<int32_t>> m_readDone;
    FailureSignal m_failureSignal;
};

// A two-way relay between a client pair of streams and an agent pair: one
// VIORelaySingle per direction, "c->a" and "a->c", on one run loop. The first
// failure of either direction is logged and passed on through the relay's
// failure signal with (this relay, result); the other direction keeps running
// until the owner calls stop. Its directions run on its run loop's thread;
// start and stop may be called from any thread, as a direction's. Its owner
// closes the streams.
class VIORelay : public VObject {
    V_OBJECT(VIORelay, VObject)
public:
    using FailureSignal = VCallback<VIORelay*, int32_t>;

    static VSmartPtr<VIORelay> create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& clientInput,
        const VSmartPtr<VOutputStream>& clientOutput, const VSmartPtr<VInputStream>& agentInput,
        const VSmartPtr<VOutputStream>& agentOutput, const char* name);
    // Socket streams over each socket, then as create.
    static VSmartPtr<VIORelay> createWithSockets(const VSmartPtr<VRunLoop>& runLoop,
        const VSmartPtr<VSocket>& clientSocket, const VSmartPtr<VSocket>& agentSocket, const char* name);

    VIORelay(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& clientInput,
        const VSmartPtr<VOutputStream>& clientOutput, const VSmartPtr<VInputStream>& agentInput,
        const VSmartPtr<VOutputStream>& agentOutput, const char* name);
    ~VIORelay() override;

    void start();
    void stop();
    FailureSignal& failureSignal() { return m_failureSignal; }

    // "a2c: " and the agent-to-client direction's description, a line feed,
    // "c2a: " and the client-to-agent direction's, a line feed.
    VSmartPtr<VString> description() const override;

private:
    void directionFailed(VIORelaySingle* direction, int32_t result);

    VSmartPtr<VIORelaySingle> m_clientToAgent;
    VSmartPtr<VIORelaySingle> m_agentToClient;
    const char* m_name;
    FailureSignal m_failureSignal;
};

#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VRingBuffer.h"
#include "foundation/io/MOutputStreamFlush.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MDestStreamBuffer.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

class VThread;

// A write-behind output stream: write copies the bytes into a ring and
// returns, and a writer thread of its own ("VDestStreamingBuffer") drains the
// ring into the destination. Producers thereby never wait for a slow
// destination unless the ring is full. The thread runs only while the ring
// holds bytes: it ends once the ring is empty and the next write starts a
// new one, so an idle buffer costs no thread. A write that finds no writer
// at work and a descriptor socket's stream as the destination first sends
// what the socket takes at once, without waiting, from its own thread: a connection
// that answers record by record thereby starts no thread per answer, and
// only what the socket does not take waits for the writer thread.
//
// The first failure of the destination closes the buffer: the failure signal
// fires once (on the writer thread, after it lets go of the buffer's mutex,
// so a listener may wait for a thread that uses the buffer) and write
// and waitForSpace answer the failure from then on. close discards what the
// ring still holds; callers that need it written call flush first.
//
// Any number of threads may write; they and the writer thread meet under the
// buffer's mutex and its two conditions, and the destination is written
// without the mutex held.
class VDestStreamingBuffer : public VOutputStream, public MDestStreamBuffer, public MOutputStreamFlush {
    V_OBJECT(VDestStreamingBuffer, VOutputStream, MDestStreamBuffer, MOutputStreamFlush)
public:
    // The failure signal's listeners are called with the buffer and the
    // destination's failure.
    using FailureSignal = VCallback<VDestStreamingBuffer*, int32_t>;

    // The ring holds the next power of two of at least ringSize bytes.
    VDestStreamingBuffer(const VSmartPtr<VOutputStream>& destination, uint64_t ringSize);
    ~VDestStreamingBuffer() override;

    VResult write(const void* bytes, uint64_t length) override;
    void close() override;
    void cancel() override { close(); }
    uint64_t capacity() override;
    uint64_t freeSpace() override;
    // Waits until the ring is empty or the buffer is closed; always 0.
    VResult flush() override;

    // 0 when the ring has room for bytes now or after one wait of at most
    // timeout seconds, -101 when it still has not, -3 once closed, or the
    // destination's failure.
    VResult waitForSpace(uint64_t bytes, double timeout);
    // Replaces the destination (null allowed). Callers flush first: while the
    // ring holds bytes a destination must be set.
    void setOutputStream(const VSmartPtr<VOutputStream>& stream);

    // Listeners are added and removed under the buffer's mutex.
    template <class Target, class Method> void addFailureListener(Target* target, Method method)
    {
        VMutexLocker locker(m_mutex);
        m_failureSignal.addMemberListener(target, method);
    }
    template <class Target> void removeFailureListeners(const Target* target)
    {
        VMutexLocker locker(m_mutex);
        m_failureSignal.removeTarget(target);
    }

    int32_t status();

private:
    void writerBody();
    // Under the mutex: a writer thread for bytes that wait with none running.
    void startWriterIfIdle();
    // Under the mutex, with no writer at work: this thread sends what a
    // socket destination takes now of the ring's first run, as the writer
    // thread would but without waiting, then starts the writer thread for
    // what is left. The mutex is let go of during the send.
    void sendAtOnceOrStartWriter(VMutexLocker& locker);

    VMutexInlineRec m_mutex;
    VConditionInline m_dataAvailable;
    int32_t m_status = 0;
    VConditionInline m_spaceAvailable;
    VSmartPtr<VOutputStream> m_destination;
    VRingBuffer m_ring;
    VSmartPtr<VThread> m_writerThread;
    bool m_writerRunning = false;
    FailureSignal m_failureSignal;
};

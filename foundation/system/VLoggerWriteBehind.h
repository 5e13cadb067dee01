#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/MOutputStreamFlush.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <string>

class VThread;

// The write-behind stream in front of a log file: write appends the line to a
// memory buffer and returns, and a writer thread of its own
// ("VLoggerWriteBehind") hands everything gathered to the file in one write
// (a burst of lines within a few milliseconds, or up to kGatherBytes),
// so the logger's lock, held for each whole entry, is never held across the
// file system. The buffer is bounded (kMaxPending): a writer that falls
// behind holds the logging threads back instead of growing it. The thread is
// woken only when it sleeps, lingers kLingerSeconds without work and then
// ends (the next line starts a new one); it is known to the class registry,
// whose end of the program cancels it, which writes what is left first.
//
// flush waits until every line written before it is in the file; close
// flushes, stops the thread and closes the file. Any thread; the buffer and
// the flags are under the stream's mutex, which is let go while the file is
// written.
class VLoggerWriteBehind : public VOutputStream, public MOutputStreamFlush {
    V_OBJECT(VLoggerWriteBehind, VOutputStream, MOutputStreamFlush)
public:
    static constexpr uint64_t kMaxPending = 1u << 20;
    static constexpr double kLingerSeconds = 1.0;
    // Lines come in bursts: the thread, once woken, gathers for this long (or
    // until kGatherBytes wait) before it writes, and producers meanwhile wake
    // no one.
    static constexpr double kGatherSeconds = 0.002;
    static constexpr uint64_t kGatherBytes = 65536;

    explicit VLoggerWriteBehind(const VSmartPtr<VOutputStream>& destination);
    ~VLoggerWriteBehind() override;

    VResult write(const void* bytes, uint64_t length) override;
    VResult flush() override;
    void close() override;
    void cancel() override { close(); }

    // True while a writer thread runs (it ends kLingerSeconds after its last
    // work).
    bool hasWriterThread();

private:
    friend class VLoggerWriteBehindCanceller;

    void writerBody();
    // The registry's cancel of the writer thread: write what is left, then end.
    void stopWriter();

    VMutexInlineRec m_mutex;
    VConditionInline m_work;
    VConditionInline m_drained;
    VSmartPtr<VOutputStream> m_destination;
    std::string m_pending;
    std::string m_writing;
    VSmartPtr<VThread> m_thread;
    bool m_writerSleeping = false;
    bool m_busy = false;
    int32_t m_flushWaiters = 0;
    bool m_stop = false;
    bool m_closed = false;
    VResult m_status = 0;
};

// What the writer thread's cancel reaches: it tells the stream to write what
// it holds and end its thread. Holds the stream while the thread runs.
class VLoggerWriteBehindCanceller : public VObject, public MCancellable {
    V_OBJECT(VLoggerWriteBehindCanceller, VObject, MCancellable)
public:
    VLoggerWriteBehindCanceller() = default;
    explicit VLoggerWriteBehindCanceller(VLoggerWriteBehind* stream) : m_stream(stream) { }
    void cancel() override
    {
        if (m_stream)
            m_stream->stopWriter();
    }

private:
    VSmartPtr<VLoggerWriteBehind> m_stream;
};

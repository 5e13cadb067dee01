#pragma once

#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSourceStreamBuffer.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VCondition.h"

#include <cstddef>

class VHTTPSimpleConnection;
class VThread;

// The input side of a client connection as the exchanges read it: a
// read-ahead buffer over the socket or TLS stream, so that the head reader and
// the chunked reader, which take a byte at a time, cost a call per byte and
// not a system call. Cancel and the socket question reach the stream below.
class VHTTPConnectionInputStream : public VSourceStreamBuffer, public MStreamSocketInfo {
    V_OBJECT(VHTTPConnectionInputStream, VSourceStreamBuffer, MStreamSocketInfo)
public:
    static constexpr uint64_t kBufferSize = 65536;

    explicit VHTTPConnectionInputStream(const VSmartPtr<VInputStream>& source)
        : VSourceStreamBuffer(source, kBufferSize)
        , m_below(source)
    {
    }
    ~VHTTPConnectionInputStream() override = default;

    void cancel() override
    {
        VSourceStreamBuffer::cancel();
        m_below->cancel();
    }

    void setReadTimeout(double seconds) override
    {
        VSourceStreamBuffer::setReadTimeout(seconds);
        m_below->setReadTimeout(seconds);
    }

    VSmartPtr<VSocket> socket() override
    {
        MStreamSocketInfo* info = vCast<MStreamSocketInfo>(m_below.get());
        return info ? info->socket() : nullptr;
    }

private:
    VSmartPtr<VInputStream> m_below;
};

// One reused worker thread of the exchanges that VHTTPSimpleConnection::start
// begins, named "VHTTPSimpleConnection" and known to the class registry, so
// that program exit cancels and joins it. It runs one exchange at a time;
// between exchanges it waits on the list of idle threads for the next one, and
// it ends after kIdleSeconds without work, when the list already holds
// kMaxIdleThreads, or when its thread is cancelled. An exchange goes to an idle
// thread when one waits and to a new thread otherwise, so none waits for
// another, as with a thread each, but a steady stream of exchanges costs no
// thread creation. The idle list and every field are under one process-wide
// mutex, which is never held while an exchange runs; any thread.
class VHTTPExchangeThread : public VObject, public MCancellable {
    V_OBJECT(VHTTPExchangeThread, VObject, MCancellable)
public:
    static constexpr double kIdleSeconds = 10.0;
    static constexpr size_t kMaxIdleThreads = 8;

    VHTTPExchangeThread();
    ~VHTTPExchangeThread() override;

    // Hands the connection's exchange to a thread and answers that thread.
    static VSmartPtr<VThread> runExchange(const VSmartPtr<VHTTPSimpleConnection>& connection);
    // The number of threads waiting for an exchange.
    static size_t idleCount();

    // Reached through the thread's cancel: an idle thread ends at once, a busy
    // one after its exchange (which the same cancel ends).
    void cancel() override;

private:
    void run();

    VSmartPtr<VThread> m_thread;
    VSmartPtr<VHTTPSimpleConnection> m_connection;
    VConditionInline m_condition;
    bool m_cancelled = false;
};

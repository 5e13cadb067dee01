/*
 * Gives transport tests two places to see what was sent: an output stream in memory whose writes
 * can be held or made to fail, and a loopback TCP connection with streams at both ends. The
 * capturing stream is written by one thread and watched by another, so a mutex guards its state
 * and a condition variable tells of progress and of the gate. The connection carries real socket
 * traffic and closes its output streams when it goes.
 */
#pragma once

#include "foundation/base/VObject.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ktptest {

// An output stream that keeps every write: each write as one piece, so tests
// see how bytes were grouped. A gate holds writes until it opens; a failure
// code makes every write fail.
class CaptureStream : public VOutputStream {
    V_OBJECT(CaptureStream, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted before the gate, so waitForWritesStarted can return while this write is still
        // held and nothing is stored.
        ++m_writesStarted;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_gateOpen || m_closed; });
        // Checked after the wait, so a code set while the write is held still applies. A failure
        // wins over a close, and neither stores bytes.
        if (m_failure)
            return m_failure;
        if (m_closed)
            return kVResultCancelled;
        const uint8_t* start = static_cast<const uint8_t*>(bytes);
        m_writes.emplace_back(start, start + length);
        m_total += length;
        m_changed.notify_all();
        return kVResultOK;
    }

    void close() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            // Wakes a write held at a shut gate; without this its thread would stay blocked.
            m_changed.notify_all();
        }
        VOutputStream::close();
    }

    void setGate(bool open)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = open;
        m_changed.notify_all();
    }

    void setFailure(int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // No notify is needed, since no wait depends on m_failure.
        m_failure = code;
    }

    bool waitForWritesStarted(int count, double seconds = 10)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_writesStarted >= count; });
    }

    bool waitForTotal(uint64_t total, double seconds = 10)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_total >= total; });
    }

    std::vector<Bytes> writes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

    Bytes all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Bytes out;
        for (const Bytes& piece : m_writes)
            out.insert(out.end(), piece.begin(), piece.end());
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_writes;
    uint64_t m_total = 0;
    int m_writesStarted = 0;
    bool m_gateOpen = true;
    bool m_closed = false;
    int32_t m_failure = 0;
};

// Both ends of a loopback TCP connection with their streams.
struct StreamPair {
    // Declared first because the streams below are built from its sockets, and members are
    // initialised in declaration order.
    VTestSocketPair sockets = makeLoopbackTCPPair();
    VSmartPtr<VSocketInputStream> localInput = VSocketInputStream::create(sockets.connected);
    VSmartPtr<VSocketOutputStream> localOutput = VSocketOutputStream::create(sockets.connected);
    VSmartPtr<VSocketInputStream> peerInput = VSocketInputStream::create(sockets.accepted);
    VSmartPtr<VSocketOutputStream> peerOutput = VSocketOutputStream::create(sockets.accepted);

    // A failed ASSERT leaves only this helper; the calling test goes on.
    void peerSends(const Bytes& bytes) { ASSERT_EQ(peerOutput->write(bytes.data(), bytes.size()), 0); }

    // What the local end sent, exactly count bytes.
    Bytes peerReceives(uint64_t count, double seconds = 10)
    {
        Bytes bytes(count);
        peerInput->setReadTimeout(seconds);
        uint64_t got = 0;
        // After a short read the result still has count bytes, with zeros where nothing was filled
        // in.
        EXPECT_EQ(int32_t(peerInput->readFully(bytes.data(), count, &got)), 0);
        return bytes;
    }

    // Whatever the peer can read within the time.
    Bytes peerReceivesAvailable(double seconds)
    {
        Bytes out;
        uint8_t buffer[65536];
        // The time bounds just the wait for the first bytes; the reads after it go on until one
        // fails or brings nothing.
        if (peerInput->waitReadable(seconds) < 0)
            return out;
        for (;;) {
            uint64_t got = 0;
            if (peerInput->read(buffer, sizeof buffer, &got) < 0 || !got)
                break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }

    void close()
    {
        localOutput->close();
        peerOutput->close();
    }

    ~StreamPair() { close(); }
};

}

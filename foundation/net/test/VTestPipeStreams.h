#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VTime.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

// In-memory byte pipes for stream tests: what a VTestPipeOutputStream writes,
// the VTestPipeInputStream over the same pipe reads, with the blocking and
// ending rules of a socket (read never blocks, waitReadable waits up to its
// time-out, the end is reported once the writer closed and the bytes are
// gone). A pipe can be told to fail its writes, and it counts the waits that
// ran out, so that tests can wait for a reader to have timed out.
class VTestPipe : public VObject {
    V_OBJECT(VTestPipe, VObject)
public:
    void feed(const void* bytes, uint64_t length)
    {
        VMutexLocker locker(m_mutex);
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        m_bytes.insert(m_bytes.end(), p, p + length);
        m_written += length;
        m_changed.broadcast();
    }
    void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }

    void end()
    {
        VMutexLocker locker(m_mutex);
        m_ended = true;
        m_changed.broadcast();
    }

    void failWrites(int32_t code)
    {
        VMutexLocker locker(m_mutex);
        m_writeFailure = code;
    }

    int32_t writeFailure()
    {
        VMutexLocker locker(m_mutex);
        return m_writeFailure;
    }

    // Everything fed and not yet read, taken out.
    std::vector<uint8_t> drain()
    {
        VMutexLocker locker(m_mutex);
        std::vector<uint8_t> out(m_bytes.begin(), m_bytes.end());
        m_bytes.clear();
        return out;
    }

    uint64_t available()
    {
        VMutexLocker locker(m_mutex);
        return m_bytes.size();
    }

    uint64_t totalWritten()
    {
        VMutexLocker locker(m_mutex);
        return m_written;
    }

    int64_t timeouts()
    {
        VMutexLocker locker(m_mutex);
        return m_timeouts;
    }

    int32_t read(void* buffer, uint64_t length, uint64_t* count)
    {
        VMutexLocker locker(m_mutex);
        if (m_bytes.empty())
            return m_ended ? kVResultEOF : kVResultSocketEmpty;
        uint64_t n = std::min<uint64_t>(length, m_bytes.size());
        std::copy(m_bytes.begin(), m_bytes.begin() + int64_t(n), static_cast<uint8_t*>(buffer));
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + int64_t(n));
        if (count)
            *count = n;
        return kVResultOK;
    }

    int32_t wait(double timeout, VInputStream* reader)
    {
        VMutexLocker locker(m_mutex);
        double deadline = monotonicMicroseconds().seconds() + timeout;
        for (;;) {
            if (reader->isCancelled())
                return kVResultCancelled;
            if (!m_bytes.empty())
                return kVResultOK;
            if (m_ended)
                return kVResultEOF;
            double left = deadline - monotonicMicroseconds().seconds();
            if (left <= 0) {
                ++m_timeouts;
                return kVResultSocketEmpty;
            }
            (void)m_changed.wait(m_mutex, left);
        }
    }

    // While held, writes wait (as on a peer that stops reading) until let go
    // or their stream is closed. (Not named release: that would hide the
    // reference count's release from every holder of a pipe.)
    void holdWrites()
    {
        VMutexLocker locker(m_mutex);
        m_held = true;
    }

    void releaseWrites()
    {
        VMutexLocker locker(m_mutex);
        m_held = false;
        m_changed.broadcast();
    }

    int64_t blockedWriters()
    {
        VMutexLocker locker(m_mutex);
        return m_blockedWriters;
    }

    void waitWhileHeld(VOutputStream* writer)
    {
        VMutexLocker locker(m_mutex);
        ++m_blockedWriters;
        while (m_held && !writer->isClosed())
            (void)m_changed.wait(m_mutex, 0.05);
        --m_blockedWriters;
    }

    void wake()
    {
        VMutexLocker locker(m_mutex);
        m_changed.broadcast();
    }

private:
    VMutexInlineRec m_mutex;
    VConditionInline m_changed;
    std::deque<uint8_t> m_bytes;
    bool m_ended = false;
    int32_t m_writeFailure = 0;
    uint64_t m_written = 0;
    int64_t m_timeouts = 0;
    bool m_held = false;
    int64_t m_blockedWriters = 0;
};

class VTestPipeInputStream : public VInputStream {
    V_OBJECT(VTestPipeInputStream, VInputStream)
public:
    explicit VTestPipeInputStream(const VSmartPtr<VTestPipe>& pipe) : m_pipe(pipe) { }

    VResult waitReadable(double timeout) override { return m_pipe->wait(timeout, this); }
    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        return m_pipe->read(buffer, length, count);
    }
    void cancel() override
    {
        VInputStream::cancel();
        m_pipe->wake();
    }

private:
    VSmartPtr<VTestPipe> m_pipe;
};

class VTestPipeOutputStream : public VOutputStream {
    V_OBJECT(VTestPipeOutputStream, VOutputStream)
public:
    explicit VTestPipeOutputStream(const VSmartPtr<VTestPipe>& pipe) : m_pipe(pipe) { }

    VResult write(const void* bytes, uint64_t length) override
    {
        m_pipe->waitWhileHeld(this);
        if (int32_t failure = m_pipe->writeFailure())
            return failure;
        if (isClosed())
            return kVResultCancelled;
        m_pipe->feed(bytes, length);
        return kVResultOK;
    }
    void close() override
    {
        VOutputStream::close();
        m_pipe->end();
    }

private:
    VSmartPtr<VTestPipe> m_pipe;
};

// A pipe with a stream at each end, held as the stream types that the
// classes under test take.
struct VTestPipeStreams {
    VSmartPtr<VTestPipe> pipe = newObject<VTestPipe>();
    VSmartPtr<VInputStream> input = VSmartPtr<VInputStream>(newObject<VTestPipeInputStream>(pipe));
    VSmartPtr<VOutputStream> output = VSmartPtr<VOutputStream>(newObject<VTestPipeOutputStream>(pipe));
};

// Bytes to send through a pipe that do not repeat over short stretches, so
// that a byte lost or out of place shows.
inline std::vector<uint8_t> pipePattern(uint64_t length)
{
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i)
        bytes[i] = uint8_t((i * 131 + i / 251) & 0xFF);
    return bytes;
}

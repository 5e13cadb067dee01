#pragma once

#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Streams for the record-stream tests: the two ends of a Unix socket pair,
// and a source that hands out scripted pieces with "nothing yet" between them.
namespace cryptotest {

// Reads one end of a socket without blocking; waits with poll.
class SocketInputStream final : public VInputStream {
    V_OBJECT(SocketInputStream, VInputStream)
public:
    explicit SocketInputStream(int descriptor) : m_descriptor(descriptor)
    {
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    }
    ~SocketInputStream() override { close(m_descriptor); }

    VResult waitReadable(double timeoutSeconds) override
    {
        if (isCancelled())
            return kVResultCancelled;
        pollfd entry = { m_descriptor, POLLIN, 0 };
        int ready = ::poll(&entry, 1, timeoutSeconds < 0 ? -1 : int(timeoutSeconds * 1000));
        if (isCancelled())
            return kVResultCancelled;
        return ready > 0 ? VResult(0) : VResult(kVResultSocketEmpty);
    }

    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        if (isCancelled())
            return kVResultCancelled;
        ssize_t got = recv(m_descriptor, buffer, size_t(length), 0);
        if (got > 0) {
            if (count)
                *count = uint64_t(got);
            return 0;
        }
        if (count)
            *count = 0;
        if (got == 0)
            return kVResultEOF;
        return errno == EAGAIN || errno == EWOULDBLOCK ? VResult(kVResultSocketEmpty) : VResult(kVResultFail);
    }

    void cancel() override
    {
        VInputStream::cancel();
        shutdown(m_descriptor, SHUT_RD);
    }

private:
    int m_descriptor;
};

// Writes one end of a socket, blocking until every byte is out.
class SocketOutputStream final : public VOutputStream {
    V_OBJECT(SocketOutputStream, VOutputStream)
public:
    explicit SocketOutputStream(int descriptor) : m_descriptor(descriptor) { }
    ~SocketOutputStream() override
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }

    VResult write(const void* bytes, uint64_t length) override
    {
        const char* p = static_cast<const char*>(bytes);
        while (length) {
            ssize_t sent = send(m_descriptor, p, size_t(length), MSG_NOSIGNAL);
            if (sent <= 0)
                return kVResultFail;
            p += sent;
            length -= uint64_t(sent);
        }
        return 0;
    }

    void close() override
    {
        VOutputStream::close();
        shutdown(m_descriptor, SHUT_WR);
    }

private:
    int m_descriptor;
};

// Hands out the scripted pieces, one read at a time, answering -102
// ("nothing yet") once between two pieces and always before a piece that is
// not yet released; -103 after the last.
class PieceInputStream final : public VInputStream {
    V_OBJECT(PieceInputStream, VInputStream)
public:
    explicit PieceInputStream(std::deque<std::string> pieces) : m_pieces(std::move(pieces)) { }

    VResult waitReadable(double) override
    {
        if (m_pieces.empty())
            return kVResultEOF;
        return m_taken < released ? VResult(0) : VResult(kVResultSocketEmpty);
    }

    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        if (count)
            *count = 0;
        if (m_pieces.empty())
            return kVResultEOF;
        if (m_taken >= released || m_pause) {
            m_pause = false;
            return kVResultSocketEmpty;
        }
        std::string& piece = m_pieces.front();
        size_t take = std::min<size_t>(size_t(length), piece.size());
        memcpy(buffer, piece.data(), take);
        piece.erase(0, take);
        if (piece.empty()) {
            m_pieces.pop_front();
            ++m_taken;
            m_pause = true;
        }
        if (count)
            *count = take;
        return 0;
    }

    // The number of pieces that may be handed out.
    size_t released = SIZE_MAX;

private:
    std::deque<std::string> m_pieces;
    size_t m_taken = 0;
    bool m_pause = false;
};


}

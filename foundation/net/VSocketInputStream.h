#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VInputStream.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/threads/VMutex.h"

class VSocket;

// The input stream over a connected socket: what every reader of the system
// (the protocol transport, the RPC ends, relays, proxy handshakes) reads a
// socket through. read never blocks: the socket is non-blocking, so it
// answers -102 when nothing is waiting and -103 once the peer has closed.
// The inherited blocking reads wait on the socket itself with the stream's
// mutex released, so cancel from another thread ends them.
//
// cancel cancels the socket (which also ends the output stream over it) and
// gives it up; releasing the stream never closes the socket.
class VSocketInputStream : public VInputStream, public MStreamSocketInfo {
    V_OBJECT(VSocketInputStream, VInputStream, MStreamSocketInfo)
public:
    explicit VSocketInputStream(const VSmartPtr<VSocket>& socket);
    ~VSocketInputStream() override;

    static VSmartPtr<VSocketInputStream> create(const VSmartPtr<VSocket>& socket);

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    void cancel() override;
    // The socket, which a run loop watches for readability; null after
    // cancel.
    VSmartPtr<MRunLoopSource> runLoopSource() override;
    VSmartPtr<VSocket> socket() override;

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VSocket> m_socket;
};

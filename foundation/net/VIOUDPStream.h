#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>

class VIOUDPStream;
class VMutableData;
class VSocket;
class VSocketEndpoint;

// The datagram handler: (the stream, the sender or null, the datagram or
// null, 0 or the failure).
using VIOUDPStreamDatagramHandler
    = VSelectorMethod<VSmartPtr<VIOUDPStream>, VSmartPtr<VSocketEndpoint>, VSmartPtr<VMutableData>, int32_t>;
// The completion of a datagram that had to wait: (the stream, the result).
using VIOUDPStreamSendCompletion = VSelectorMethod<VSmartPtr<VIOUDPStream>, int32_t>;

// Datagrams for code that lives on a run loop: each received datagram goes to
// the handler with its sender, and a datagram that cannot go out at once is
// kept and sent when the socket becomes writable.
//
// Bound to its run loop like VIOStream: calls, handlers and completions all
// happen on the loop's thread. A handler that wants further datagrams calls
// startReading again from inside the handler; then the stream goes on
// delivering in the same turn until the socket has none waiting. The
// datagram buffer (2048 bytes, longer datagrams are cut) is reused, so a
// handler copies what it keeps.
class VIOUDPStream : public VObject {
    V_OBJECT(VIOUDPStream, VObject)
public:
    explicit VIOUDPStream(const VSmartPtr<VSocket>& socket);
    ~VIOUDPStream() override;

    static VSmartPtr<VIOUDPStream> create(const VSmartPtr<VSocket>& socket);

    void startReading(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VIOUDPStreamDatagramHandler>& handler);
    // The socket's answer when the datagram went out or failed at once;
    // -101 when it was kept, and the completion then gets the result of the
    // later send. A datagram kept before is replaced.
    VResult sendTo(const void* bytes, uint64_t length, const VSmartPtr<VSocketEndpoint>& destination,
        const VSmartPtr<VIOUDPStreamSendCompletion>& completion);
    void stopReading();
    void stopWriting();
    // The loop a kept datagram waits on, for a stream that only sends
    // (reading sets it too).
    void setRunLoop(const VSmartPtr<VRunLoop>& runLoop);

    const VSmartPtr<VSocket>& socket() const { return m_socket; }

private:
    void readEvent(MObject* source, int32_t flags);
    void writeEvent(MObject* source, int32_t flags);

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VMutableData> m_receiveBuffer;
    VSmartPtr<VIOUDPStreamDatagramHandler> m_datagramHandler;
    bool m_readRegistered = false;
    bool m_rearmed = false;
    bool m_writeRegistered = false;
    VTRawArray<uint8_t> m_pendingDatagram;
    VSmartPtr<VSocketEndpoint> m_pendingEndpoint;
    VSmartPtr<VIOUDPStreamSendCompletion> m_sendCompletion;
    VSmartPtr<VRunLoopSourceHandler> m_readHandler;
    VSmartPtr<VRunLoopSourceHandler> m_writeHandler;
};

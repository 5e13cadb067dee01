#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <atomic>
#include <cstdint>

class VDestStreamingBuffer;
class VInputStream;
class VMutableArray;
class VMutableData;
class VOutputStream;
class VSocket;
class VSocketDispatcherVirtualLink;
class VSocketHandleVirtual;
class VSocketVirtual;
class VThread;

// Carries many independent byte-stream connections over one stream pair. A
// reader thread ("VSocketDispatcherVirtualReader") takes frames from the
// input and routes them to the handles of the connections; every write is
// framed and queued on the output through a 128 KiB write-behind buffer whose
// own thread drains it. Each connection is used through a VSocketVirtual,
// which any code that works on a VSocket can drive.
//
// Frame, both directions, multi-byte fields little-endian: type (1 byte),
// channel id (2), payload length (2), payload. A connection is named on the
// wire by the channel id that the connecting side chose. Ports are 16-bit
// numbers local to the dispatcher.
//
// The running reader holds the dispatcher; the owner ends it with cancel.
// Lock order: a VSocketVirtual's mutex, then the dispatcher's, then a
// handle's. The reader holds the dispatcher's mutex while it looks handles up
// and changes their states, and lets it go while it reads the input and while
// it delivers into a handle, so that applications can send meanwhile.
class VSocketDispatcherVirtual : public VObject {
    V_OBJECT(VSocketDispatcherVirtual, VObject)
public:
    enum FrameType : uint8_t {
        kFrameConnect = 0,
        kFrameAccept = 1,
        kFrameReject = 2,
        kFrameData = 3,
        kFrameDisconnect = 4,
        kFrameError = 5,
    };

    struct FrameHeader {
        uint8_t type;
        uint16_t channelId;
        uint16_t length;
    };

    static constexpr uint64_t kHeaderSize = 5;
    static constexpr uint64_t kOutputBufferSize = 131072;
    static constexpr uint64_t kReceiveBufferSize = 131072;
    // The free output space every frame write asks for: the largest frame.
    static constexpr uint64_t kFrameRoom = 65541;
    // The free output space a data frame needs to carry one byte at least.
    static constexpr uint64_t kDataRoom = kFrameRoom + 1;
    // Connections of the dispatcher, pending ones included, beyond which a
    // peer's connect is refused.
    static constexpr int64_t kMaxConnections = 256;
    // Closed connections whose ids are remembered, so that frames still on
    // the way for them are dropped rather than answered with an error.
    static constexpr int64_t kMaxClosedHandles = 64;

    static void encodeHeader(uint8_t* out, uint8_t type, uint16_t channelId, uint16_t length);
    static FrameHeader decodeHeader(const uint8_t* bytes);

    static VSmartPtr<VSocketDispatcherVirtual> create(const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output);

    VSocketDispatcherVirtual(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output);
    ~VSocketDispatcherVirtual() override;

    // Starts the reader thread unless it runs already.
    void start();
    // Once: cancels the input, the output buffer and the reader, and fails
    // every connection with -3.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    // A socket bound to the port; null after cancel.
    VSmartPtr<VSocketVirtual> createSocket(uint16_t port);

    // The operations of VSocketVirtual.
    VResult bindHandle(VSocketHandleVirtual* handle, uint16_t port);
    VResult sendConnect(VSocketHandleVirtual* handle, uint16_t port);
    VResult sendDisconnect(VSocketHandleVirtual* handle);
    VResult sendData(VSocketHandleVirtual* handle, const void* bytes, uint64_t length, uint64_t* sent);
    // 0 once the output has room for a frame, -101 when the time ran out,
    // -103 after cancel, or the output buffer's failure.
    VResult waitForOutput(double timeout);
    // The same for room enough that a send moves at least one byte.
    VResult waitForDataRoom(double timeout);
    VResult acceptConnection(VSocketHandleVirtual* listening, VSmartPtr<VSocket>* socket);
    bool outputHasRoom();
    // Ends what a destroyed socket leaves behind: a disconnect for a
    // connected handle, rejects for the connects a listening one had queued.
    void socketDestroyed(VSocketHandleVirtual* handle);
    void failAll(VResult code);

    int64_t handleCount();

private:
    void readerLoop();
    VResult handleFrame(VMutexLocker& locker, const FrameHeader& frame, const uint8_t* header);
    VResult handleConnect(const FrameHeader& frame, const uint8_t* header);
    VResult handleData(VMutexLocker& locker, const FrameHeader& frame);
    // Writes one frame under the mutex, so that frames never interleave.
    VResult writeFrame(uint8_t type, uint16_t channelId, const void* payload, uint16_t length);
    VSocketHandleVirtual* findHandle(int32_t state, uint16_t channelId);
    VSocketHandleVirtual* findClosedHandle(uint16_t channelId);
    int64_t liveConnectionCount();
    void removeHandle(VSocketHandleVirtual* handle);
    void keepClosed(VSocketHandleVirtual* handle);

    VMutexInlineRec m_mutex;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VDestStreamingBuffer> m_outputBuffer;
    VSmartPtr<VThread> m_readerThread;
    VSmartPtr<VMutableArray> m_handles;
    // The handles of m_handles closed by their sockets, oldest first.
    VSmartPtr<VMutableArray> m_closedHandles;
    VSmartPtr<VMutableData> m_payload;
    uint16_t m_lastChannelId = 0;
    // Set before cancel can take the mutex, which a write blocked on a full
    // output holds.
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_cancelStarted { false };
    VSmartPtr<VSocketDispatcherVirtualLink> m_link;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VRingBuffer.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VData;
class VMutableArray;

// The state of one virtual connection of a VSocketDispatcherVirtual: its
// state, the bytes received and not yet read, and for a listening handle the
// connect frames waiting to be accepted. The dispatcher's reader thread
// delivers into it; the application reads out of it through a VSocketVirtual.
//
// Every field is guarded by the handle's recursive mutex. Waits block on two
// conditions of that mutex: the change condition (a state change, bytes or a
// pending connection arrived, a cancel) and the drain condition (bytes were
// read out, the handle was cancelled or left the connected state), on which
// a delivery waits while the receive buffer is full.
class VSocketHandleVirtual : public VObject {
    V_OBJECT(VSocketHandleVirtual, VObject)
public:
    enum State : int32_t {
        kStateIdle = 0,
        kStateConnecting = 1,
        kStateConnected = 2,
        kStateClosed = 3,
        kStateListening = 4,
        kStateFailed = 5,
    };

    static constexpr uint64_t kHeaderSize = 5;

    // The receive buffer of receiveCapacity bytes is made when the handle
    // becomes connected: listening handles and connects that never complete
    // hold none.
    VSocketHandleVirtual(uint64_t receiveCapacity, uint16_t handleId, uint16_t peerId, uint16_t channelId);
    ~VSocketHandleVirtual() override;

    // -1 (after the log line "fail state") for a refused transition.
    VResult setState(int32_t state, VResult code);
    int32_t state();
    VResult errorCode();

    // Never blocks: 0 with the count, the error code when failed, -103 when
    // closed and empty, else -102 when empty.
    VResult read(void* buffer, uint64_t size, uint64_t* length);
    // For a connected or listening handle waits up to the timeout for bytes
    // or a pending connection; answers like read without reading.
    VResult pollRead(double timeout);
    // For a connecting handle waits up to the timeout for the outcome:
    // -101 still connecting, 0 connected, the error code when failed.
    VResult pollConnect(double timeout);
    // Stores all the bytes, waiting while the receive buffer is full: 0, -103
    // when closed, the error code when failed, -3 when cancelled. A handle
    // that is closed or fails while the bytes wait drops them and answers 0.
    VResult deliver(const void* bytes, uint64_t length);

    // -1 when the backlog is reached; else keeps the 5-byte connect header
    // and its payload, oldest first.
    VResult enqueueConnection(const uint8_t* header, const VSmartPtr<VData>& payload);
    // -1 when the handle is not listening or has none pending.
    VResult dequeueConnection(uint8_t* header, VSmartPtr<VData>* payload);
    uint64_t pendingCount();

    void cancel();
    bool isCancelled();

    void setBacklog(int64_t backlog);
    int64_t backlog();

    uint16_t handleId();
    uint16_t peerId();
    uint16_t channelId();
    // handleId and channelId together, as binding does.
    void bindTo(uint16_t id);
    void setPeerId(uint16_t id);

    // Gives up the receive buffer's storage of a handle that nobody reads any
    // more.
    void releaseReceiveStorage();

private:
    struct PendingHeader {
        uint8_t bytes[kHeaderSize];
    };

    bool transitionAllowed(int32_t from, int32_t to) const;

    VMutexInlineRec m_mutex;
    VConditionInline m_changed;
    VConditionInline m_drained;
    int32_t m_state = kStateIdle;
    int32_t m_errorCode = 0;
    uint64_t m_receiveCapacity;
    VRingBuffer m_receiveBuffer;
    VTRawArray<PendingHeader> m_pending;
    // Made with the first pending connection.
    VSmartPtr<VMutableArray> m_pendingPayloads;
    int64_t m_backlog = -1;
    uint16_t m_handleId;
    uint16_t m_peerId;
    bool m_cancelled = false;
    uint16_t m_channelId;
};

#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/threads/MRunLoopSource.h"

#include <cstdint>

class VSocketDispatcherVirtual;
class VSocketHandleVirtual;

// One virtual connection (or listener) of a VSocketDispatcherVirtual, used
// like any other socket: it connects, listens and accepts by 16-bit port,
// receives and sends without blocking and offers the blocking waits. A run
// loop watches it as a poll source: the socket computes its readiness when
// asked and never signals the loop itself.
//
// Destroying a connected socket closes its connection (a disconnect frame
// goes to the peer). Operations hold the socket's mutex; the waits hold it
// only to read their fields and let it go while waiting.
class VSocketVirtual final : public VServerSocket, public MRunLoopSourcePoll {
public:
    static constexpr char kClassName[] = "VSocketVirtual";
    static VClassKey classKey() { return kClassName; }
    VClassKey className() const override { return kClassName; }
    VObject* object() override { return this; }
    void destroy() override { VObject::destroy(); }
    // Its own key, then the server-socket and socket answers as itself, then
    // the run-loop source interfaces through its poll interface.
    void* castTo(VClassKey key) override;

    VSocketVirtual(const VSmartPtr<VSocketDispatcherVirtual>& dispatcher,
        const VSmartPtr<VSocketHandleVirtual>& handle);
    ~VSocketVirtual() override;

    VSmartPtr<VString> description() const override;

    VResult bind(const VSmartPtr<VSocketEndpoint>& endpoint) override;
    VResult connect(const VSmartPtr<VSocketEndpoint>& endpoint) override;
    VResult receive(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender) override;
    VResult send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination) override;
    VResult waitConnected(double timeout) override;
    VResult waitReadable(double timeout) override;
    VResult waitWritable(double timeout) override;
    VResult waitReadableOrWritable(bool* readable, bool* writable, double timeout) override;
    VSmartPtr<VSocketEndpoint> localEndpoint() override;
    VSmartPtr<VSocketEndpoint> peerEndpoint() override;
    void cancel() override;
    int32_t descriptor() override;
    int32_t receiveBufferSize() override;
    VResult setReceiveBufferSize(int32_t size) override;
    int32_t sendBufferSize() override;
    VResult setSendBufferSize(int32_t size) override;
    VResult listen(int32_t backlog) override;
    VResult accept(VSmartPtr<VSocket>* socket) override;

    VSmartPtr<VSocketHandleVirtual> handle();
    // Whether the shared output has room for a whole frame now.
    bool canWrite();

    int64_t poll(int32_t event) override;

private:
    bool isCancelled();

    VSmartPtr<VSocketDispatcherVirtual> m_dispatcher;
    VSmartPtr<VSocketHandleVirtual> m_handle;
    bool m_cancelled = false;
};

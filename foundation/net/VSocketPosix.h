#pragma once

#include "foundation/io/MOutputStreamGather.h"
#include "foundation/net/VServerSocket.h"

#include <atomic>
#include <sys/types.h>

// The BSD-socket implementation. Every socket it makes is non-blocking, its
// writes never raise SIGPIPE, and its waits can be ended from another thread
// by cancel through a wake pipe made on the first wait. To an event loop it is
// a native source.
//
// cancel is final. It wakes every wait and every blocked call on the socket
// (the wake pipe, and shutdown of the connection), and the descriptor is
// closed only once no call that uses it is in flight, so its number cannot be
// handed to another socket while a send or receive still holds it. After
// cancel every operation finds the socket closed (-120).
//
// The mutex guards the fields; the system calls that may wait run without
// it, so one thread may receive while another sends.
class VSocketPosix final : public VServerSocket, public MRunLoopSourceNative {
    V_OBJECT(VSocketPosix, VServerSocket, MRunLoopSourceNative)
public:
    VSocketPosix(int family, int type, int protocol, bool reuseAddress);
    // Over an accepted descriptor.
    VSocketPosix(int descriptor, int protocol, const VSmartPtr<VSocketEndpoint>& peer);
    ~VSocketPosix() override;

    VSmartPtr<VString> description() const override;

    int32_t nativeHandle() override;

    VResult bind(const VSmartPtr<VSocketEndpoint>& endpoint) override;
    VResult connect(const VSmartPtr<VSocketEndpoint>& endpoint) override;
    VResult receive(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender) override;
    VResult send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination) override;
    // send of several pieces of memory in one call on a connected socket (at
    // most MOutputStreamGather::kMaxRuns), answering as send does.
    VResult sendRuns(const VByteRun* runs, int32_t count, uint64_t* sent);
    VResult waitConnected(double timeout) override;
    VResult waitReadable(double timeout) override;
    VResult waitWritable(double timeout) override;
    VResult waitReadableOrWritable(bool* readable, bool* writable, double timeout) override;
    VSmartPtr<VSocketEndpoint> localEndpoint() override;
    VSmartPtr<VSocketEndpoint> peerEndpoint() override;
    VResult setBroadcast(int32_t value) override;
    VResult setMulticastTTL(int32_t ttl) override;
    VResult addMembership(uint32_t group, uint32_t interface) override;
    VResult dropMembership(uint32_t group, uint32_t interface) override;
    void cancel() override;
    int32_t descriptor() override;
    int32_t receiveBufferSize() override;
    VResult setReceiveBufferSize(int32_t size) override;
    int32_t sendBufferSize() override;
    VResult setSendBufferSize(int32_t size) override;
    bool keepAlive() override;
    VResult setKeepAlive(int32_t value) override;
    int32_t keepAliveIdle() override;
    VResult setKeepAliveIdle(int32_t seconds) override;
    int32_t keepAliveInterval() override;
    VResult setKeepAliveInterval(int32_t seconds) override;
    int32_t keepAliveCount() override;
    VResult setKeepAliveCount(int32_t count) override;
    int32_t receiveLowWater() override;
    int32_t sendLowWater() override;
    VResult keepDescriptorOpen() override;
    VResult setBlocking(bool blocking) override;
    VResult setReceiveTimeout(double timeout) override;
    VResult setSendTimeout(double timeout) override;
    VResult setNoDelay() override;
    VResult getNoDelay(bool* noDelay) override;
    int64_t bytesToRead() override;
    int64_t bytesUnsent() override;
    VResult setTTL(int32_t ttl) override;
    VResult getTTL(int64_t* ttl) override;

    VResult listen(int32_t backlog) override;
    // -120 once closed or shut down (it will never accept again); other
    // failures, such as running out of descriptors, pass.
    VResult accept(VSmartPtr<VSocket>* socket) override;

    // The user, group and process of the peer of a connected Unix-domain
    // stream socket, as the kernel recorded them at connection time: what
    // local servers check before they trust a client. -114 for other
    // sockets, -120 once closed.
    VResult peerCredentials(uid_t* user, gid_t* group, pid_t* process);

    int32_t protocol() const { return m_protocol; }

private:
    // A descriptor for one call, counted in flight until endUse (which also
    // counts the bytes the call moved); -1 once the socket is closed.
    int beginUse();
    void endUse(uint64_t read = 0, uint64_t written = 0);
    // Under the mutex.
    void closeDescriptor();
    VResult makeWakePipe();
    VResult wait(short events, short errorEvents, double timeout, short* returned, VResult* socketError);
    VResult pendingError(int descriptor);
    VResult setOption(int level, int option, const void* value, uint64_t length);
    VResult setIntOption(int level, int option, int value);
    bool intOption(int level, int option, int* value);
    // The option's value, or 0 when it cannot be read.
    int32_t intOptionOrZero(int level, int option);
    // Sets SO_RCVBUF or SO_SNDBUF; a size the kernel does not keep as asked
    // is a failure.
    VResult setBufferSize(int option, int32_t size);
    VResult setMembership(int option, uint32_t group, uint32_t interface);
    // What query (a host-layer count of the descriptor's queued bytes)
    // answers, or -1.
    int64_t queuedBytes(int (*query)(int descriptor, int64_t* count));

    // Read without the mutex by the event loop's poller, which must not take
    // another object's lock while it holds its own.
    std::atomic<int32_t> m_fd { -1 };
    int32_t m_wakeRead = -1;
    int32_t m_wakeWrite = -1;
    VSmartPtr<VSocketEndpoint> m_peer;
    bool m_cancelled = false;
    int32_t m_protocol = 0;
    bool m_keepOpen = false;
    // Calls using the descriptor, and the descriptor that cancel left open
    // for them to finish with.
    int32_t m_inFlight = 0;
    int32_t m_closingFd = -1;
};

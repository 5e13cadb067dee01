#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VRunLoop;
class VSocket;
class VSocketEndpoint;
class VString;

// The handler of connectAsync, performed on the loop's thread with the socket
// and 0, -1 (an error) or -103 (end of file).
using VSocketConnectHandler = VSelectorMethod<VSmartPtr<VSocket>, int32_t>;

// The one socket interface of the system: TCP and Unix-domain streams, UDP and
// ICMP datagrams over BSD sockets, and the reliable-UDP and virtual sockets
// that implement the same operations. A socket is driven either by blocking
// waits with time-outs on a worker thread or by an event loop, to which it is
// a source.
//
// The mutex guards the fields. A pending connectAsync holds its loop, and the
// loop holds the socket, until the event arrives or cancelConnectAsync.
class VSocket : public VObject, public MRunLoopSource {
    V_OBJECT(VSocket, VObject, MRunLoopSource)
public:
    // Address types are the address kinds (1 IPv4, 2 IPv6, 3 Unix path);
    // socket kinds 0 TCP stream, 1 UDP datagram, 2 ICMP datagram. Null for a
    // combination without a socket.
    static VSmartPtr<VSocket> createWithType(int32_t addressType, int32_t socketKind, bool reuseAddress);
    static VSmartPtr<VSocket> create(int32_t addressType, int32_t socketKind);
    static VSmartPtr<VSocket> createStream(int32_t addressType);
    static VSmartPtr<VSocket> createDatagram(int32_t addressType);
    static VSmartPtr<VSocket> createUnixStream();
    // Null when bind fails.
    static VSmartPtr<VSocket> createBoundDatagram(const VSmartPtr<VSocketEndpoint>& endpoint);

    ~VSocket() override;

    VSmartPtr<VString> description() const override;

    virtual VResult bind(const VSmartPtr<VSocketEndpoint>& endpoint) = 0;
    virtual VResult connect(const VSmartPtr<VSocketEndpoint>& endpoint) = 0;
    // connect, then waitConnected; a wait that runs out gives -2.
    virtual VResult connectWithTimeout(const VSmartPtr<VSocketEndpoint>& endpoint, double timeout);
    // Anything but -101 from connect is returned at once and the handler is
    // never performed; -101 registers for writability with the loop.
    virtual VResult connectAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VSocketEndpoint>& endpoint,
        const VSmartPtr<VSocketConnectHandler>& handler, const char* name);
    virtual void cancelConnectAsync();
    // 0 with the count, -102 when nothing is there now, -103 at the end of the
    // stream; a sender holder is filled in place when it holds an endpoint.
    virtual VResult receive(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender) = 0;
    // 0 with the count (a short write is the caller's to finish), -101 when
    // nothing can be sent now.
    virtual VResult send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination) = 0;
    virtual VResult read(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender);
    virtual VResult write(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination);
    virtual VResult waitConnected(double timeout) = 0;
    virtual VResult waitReadable(double timeout) = 0;
    virtual VResult waitWritable(double timeout) = 0;
    virtual VResult waitReadableOrWritable(bool* readable, bool* writable, double timeout) = 0;
    virtual VSmartPtr<VSocketEndpoint> localEndpoint() = 0;
    virtual VSmartPtr<VSocketEndpoint> peerEndpoint() = 0;
    virtual VResult setBroadcast(int32_t value);
    virtual VResult setMulticastTTL(int32_t ttl);
    virtual VResult addMembership(uint32_t group, uint32_t interface);
    virtual VResult dropMembership(uint32_t group, uint32_t interface);
    virtual void cancel() = 0;
    virtual int32_t descriptor() = 0;
    virtual int32_t nativeDescriptor();
    virtual uint64_t totalRead();
    virtual uint64_t totalWritten();
    virtual int32_t receiveBufferSize();
    virtual VResult setReceiveBufferSize(int32_t size);
    virtual int32_t sendBufferSize();
    virtual VResult setSendBufferSize(int32_t size);
    virtual bool keepAlive();
    virtual VResult setKeepAlive(int32_t value);
    virtual int32_t keepAliveIdle();
    virtual VResult setKeepAliveIdle(int32_t seconds);
    virtual int32_t keepAliveInterval();
    virtual VResult setKeepAliveInterval(int32_t seconds);
    virtual int32_t keepAliveCount();
    virtual VResult setKeepAliveCount(int32_t count);
    virtual int32_t receiveLowWater();
    virtual int32_t sendLowWater();
    virtual VResult keepDescriptorOpen();
    virtual VResult setBlocking(bool blocking);
    virtual VResult setReceiveTimeout(double timeout);
    virtual VResult setSendTimeout(double timeout);
    virtual VResult setNoDelay();
    virtual VResult getNoDelay(bool* noDelay);
    virtual VResult unsupportedOption();
    virtual int64_t bytesToRead();
    virtual int64_t bytesUnsent();
    virtual VResult setTTL(int32_t ttl);
    virtual VResult getTTL(int64_t* ttl);

protected:
    VSocket() = default;

    // Registrations of pending asynchronous operations go before the object
    // does; the most derived class calls it while it can still be cast.
    void removeConnectRegistration();

    VMutexInlineRec m_mutex;
    uint64_t m_totalRead = 0;
    uint64_t m_totalWritten = 0;
    VSmartPtr<VRunLoop> m_connectLoop;
    VSmartPtr<VSocketConnectHandler> m_connectHandler;

private:
    void connectEvent(MObject* source, int32_t flags);
};

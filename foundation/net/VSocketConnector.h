#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VSocketFactory.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VArray;
class VHostEndpoint;
class VInputStream;
class VMutableArray;
class VOutputStream;
class VProxyClient;
class VProxyInfo;
class VRunLoop;
class VSocket;
class VSocketAddressResolver;
class VSocketConnector;
class VSocketEndpoint;
class VString;

// The handler of an asynchronous connect, performed on the loop's thread
// with the connector and 0 or the failure.
using VSocketConnectorHandler = VSelectorMethod<VSmartPtr<VSocketConnector>, int32_t>;

// Turns a host name and a port into a connected socket with an input and an
// output stream over it, directly or through the proxy given with setProxy
// (the proxy client is found through the class registry by the proxy's
// type). The blocking connect runs on a worker thread and tries the
// addresses one after another, each with the time-out; the asynchronous one
// runs on an event loop and tries them all at once, the first success
// winning. A connector serves one connection; callers take the socket and
// the streams after success.
//
// The blocking connect releases the mutex while it resolves, connects and
// shakes hands, so that cancel from another thread reaches the resolver, the
// socket and the proxy client. The asynchronous path runs on the loop's
// thread, under the mutex except while a handler is performed. Log lines go
// to the module "VSocketConnector".
class VSocketConnector : public VObject, public MCancellable {
    V_OBJECT(VSocketConnector, VObject, MCancellable)
public:
    VSocketConnector();
    ~VSocketConnector() override;

    static VSmartPtr<VSocketConnector> create();

    // Null means direct connections.
    void setProxy(const VSmartPtr<VProxyInfo>& proxy);

    // 0 connected; -3 cancelled; -1500 no address (direct); -700 no address
    // of the proxy, none connected or no proxy client for the proxy's type
    // (a set proxy is never bypassed); the last address's failure (direct);
    // the proxy handshake's failure.
    VResult connect(const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VSocketFactory>& factory, double timeout);
    // 0 when started, -1 when this connector already has a run loop.
    VResult connectAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& host, int64_t port,
        const VSmartPtr<VSocketConnectorHandler>& handler, const VSmartPtr<VSocketFactory>& factory);
    // One known address: 0 connected at once (the handler is not performed),
    // -101 under way, or the failure.
    VResult connectEndpointAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VSocketEndpoint>& endpoint,
        const VSmartPtr<VSocketConnectorHandler>& handler);
    void cancelAsync();
    void cancel() override;

    VSmartPtr<VSocket> socket();
    VSmartPtr<VInputStream> inputStream();
    VSmartPtr<VOutputStream> outputStream();

private:
    // Under the mutex: the proxy client for the proxy, with its log lines;
    // false when a proxy is set that no client speaks.
    bool chooseProxyClient();
    void failWithoutProxyClient();
    VSmartPtr<VSocket> makeSocket(int32_t addressType);
    void onResolved(int32_t resolutionId, VSmartPtr<VString> host, VSmartPtr<VArray> addresses);
    void onSocketConnected(VSmartPtr<VSocket> socket, int32_t result);
    void onProxyHandshake(int32_t result);
    void perform(const VSmartPtr<VSocketConnectorHandler>& handler, int32_t result);

    VMutexInlineRec m_mutex;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VSocketConnectorHandler> m_handler;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VSocketAddressResolver> m_resolver;
    int64_t m_resolveId = -1;
    VSmartPtr<VString> m_host;
    int64_t m_port = 0;
    VSmartPtr<VMutableArray> m_pendingSockets;
    VSmartPtr<VSocketFactory> m_socketFactory;
    VSmartPtr<VProxyInfo> m_proxyInfo;
    VSmartPtr<VProxyClient> m_proxyClient;
    VSmartPtr<VInputStream> m_inputStream;
    VSmartPtr<VOutputStream> m_outputStream;
    bool m_cancelled = false;
};

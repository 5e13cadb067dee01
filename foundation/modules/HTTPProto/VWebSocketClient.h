#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VDictionary;
class VProxyInfo;
class VRunLoop;
class VURL;
class VWebSocketClient;
class VWebSocketInputStream;
class VWebSocketOutputStream;

// The completion of an asynchronous connect: the client and 0 or the
// failure, on the connect's run loop.
using VWebSocketConnectCompletion = VSelectorMethod<VSmartPtr<VWebSocketClient>, int32_t>;

// The client side of a web-socket connection ("ws" and "wss" URLs): it makes
// the connection (directly or through a proxy, always tunnelled with CONNECT
// when the proxy speaks HTTP, with TLS for "wss"), runs the
// opening handshake and then hands out the two frame streams. Callers make
// one through the class registry ("VWebSocketClient"), configure it, connect
// once, use the streams and close it.
class VWebSocketClient : public VObject {
    V_OBJECT(VWebSocketClient, VObject)
public:
    // Blocking: 0 or the failure.
    virtual VResult connect(const VSmartPtr<VURL>& url, double timeoutSeconds) = 0;
    virtual void cancelConnect() = 0;
    // Answers at once: -1 for a URL without port, else the start's code; the
    // completion reports the outcome.
    virtual VResult connectAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VURL>& url,
        const VSmartPtr<VWebSocketConnectCompletion>& completion)
        = 0;
    // Stops everything under way; the streams stay until the client goes.
    virtual void close() = 0;
    // After a connect succeeded: the connection belongs to the two streams
    // from now on. Close and the client's release no longer stop their reads
    // or writes nor shut the transport, which lives as long as the streams.
    virtual void handOverStreams() = 0;
    // Null connects directly.
    virtual void setProxy(const VSmartPtr<VProxyInfo>& proxy) = 0;
    // Further fields of the upgrade request, by name; null for none.
    virtual void setHeaders(const VSmartPtr<VDictionary>& headers) = 0;
    // The TLS stream's option word for "wss".
    virtual void setTLSOptions(int32_t options) = 0;
    virtual VSmartPtr<VURL> url() = 0;
    // Null until a connect succeeded.
    virtual VSmartPtr<VWebSocketInputStream> inputStream() = 0;
    virtual VSmartPtr<VWebSocketOutputStream> outputStream() = 0;

    // A new instance of the registered implementation, or null.
    static VSmartPtr<VWebSocketClient> create();

protected:
    VWebSocketClient() = default;
    ~VWebSocketClient() override = default;
};

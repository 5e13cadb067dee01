#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/MCancellable.h"

#include <cstdint>

class VHostEndpoint;
class VInputStream;
class VOutputStream;
class VProxyInfo;
class VRunLoop;
class VString;

// Result of a connection through a proxy that failed: the proxy's answer was
// invalid or a refusal.
inline constexpr int32_t kVResultProxyFailed = -700;
// The proxy refused the credentials or chose a method that was not offered.
inline constexpr int32_t kVResultProxyAuthFailed = -701;
// The proxy accepts none of the offered methods.
inline constexpr int32_t kVResultProxyNoMethod = -702;

// The handshake with a proxy over a connection that is already open to it;
// afterwards the same streams carry the connection to the real target.
// Implementations (the HTTP CONNECT and the SOCKS clients) register under
// "VProxyClient"; createForProxy picks the first that supports a proxy. A
// client serves one handshake.
class VProxyClient : public VObject, public MCancellable {
    V_OBJECT(VProxyClient, VObject, MCancellable)
public:
    using Completion = VSelectorMethod<int32_t>;

    virtual bool supportsProxy(const VSmartPtr<VProxyInfo>& proxy) = 0;
    // Blocking; 0 or more on success.
    virtual VResult handshake(const VSmartPtr<VString>& type, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VHostEndpoint>& target,
        const VSmartPtr<VString>& user, const VSmartPtr<VString>& password)
        = 0;
    // Driven by the run loop; a negative answer means it did not start. The
    // completion gets the outcome on the loop's thread.
    virtual VResult handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& type,
        const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>& user, const VSmartPtr<VString>& password,
        const VSmartPtr<Completion>& completion)
        = 0;
    virtual void cancelHandshake() = 0;
    // The streams of the tunnelled connection.
    virtual VSmartPtr<VInputStream> inputStream() = 0;
    virtual VSmartPtr<VOutputStream> outputStream() = 0;
    // Cancels the client's streams.
    void cancel() override = 0;

    // A new instance of the first registered client whose supportsProxy
    // accepts the proxy, or null.
    static VSmartPtr<VProxyClient> createForProxy(const VSmartPtr<VProxyInfo>& proxy);

protected:
    VProxyClient() = default;
    ~VProxyClient() override = default;
};

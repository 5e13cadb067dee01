#pragma once

#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/net/VProxyClient.h"
#include "foundation/threads/VMutex.h"

class VData;
class VHTTPMessageInputStream;

// The HTTP CONNECT handshake. For an "https" proxy it asks the proxy for a
// tunnel to the target and takes a 200 answer as success; an "http" proxy is
// handed on unchanged (requests then go to it in absolute form). No
// credentials are sent. Registered under "VProxyClient".
//
// The blocking handshake reads the answer byte by byte, so nothing after it
// is consumed. The asynchronous one runs on the run loop's thread; when the
// proxy's answer arrived together with bytes of the tunnel, inputStream
// answers the reader of the answer, which hands those bytes out first.
class VHTTPProxyClient : public VProxyClient {
    V_OBJECT(VHTTPProxyClient, VProxyClient)
public:
    VHTTPProxyClient();
    ~VHTTPProxyClient() override;

    bool supportsProxy(const VSmartPtr<VProxyInfo>& proxy) override;
    VResult handshake(const VSmartPtr<VString>& type, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VHostEndpoint>& target,
        const VSmartPtr<VString>& user, const VSmartPtr<VString>& password) override;
    VResult handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& type,
        const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>& user, const VSmartPtr<VString>& password,
        const VSmartPtr<Completion>& completion) override;
    void cancelHandshake() override;
    VSmartPtr<VInputStream> inputStream() override;
    VSmartPtr<VOutputStream> outputStream() override;
    void cancel() override;

    // The CONNECT request for the target, or null when it cannot be written.
    static VSmartPtr<VData> connectRequest(const VSmartPtr<VHostEndpoint>& target);

private:
    void onRequestWritten(VSmartPtr<VOutputStream> stream, int32_t result);
    void onHeadReceived(VHTTPMessageInputStream* stream, int32_t result);
    void complete(int32_t result);

    VMutexInlineRec m_mutex;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VHTTPMessageInputStream> m_replyReader;
    VSmartPtr<Completion> m_completion;
};

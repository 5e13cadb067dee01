#pragma once

#include "foundation/modules/HTTPProto/VWebSocketClient.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/net/VSocketConnector.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class MOutputStreamAsyncWrite;
class VData;
class VHTTPMessageInputStream;
class VHTTPResponse;
class VInputStream;
class VOutputStream;
class VString;

// The web-socket client of the system (RFC 6455, version 13). Its key, 16
// random bytes in Base64, is made once and sent with every connect.
//
// The blocking connect runs on the caller's thread and releases the
// client's mutex while it connects, writes and reads the answer, so that
// cancelConnect from another thread reaches the connector. The asynchronous
// connect runs its steps on the given run loop and reports there; close
// stops them. A second asynchronous connect supersedes one under way: the
// earlier one's connection is given up and its completion never called, and
// nothing it still meets reaches the later one's completion. Log lines go to
// the module "VWebSocketClientGeneric".
class VWebSocketClientGeneric : public VWebSocketClient, public MCancellable {
    V_OBJECT(VWebSocketClientGeneric, VWebSocketClient, MCancellable)
public:
    // TLS 1.0 and 1.1 refused, servers without secure renegotiation refused,
    // certificates checked.
    static constexpr int32_t kDefaultTLSOptions = 3584;

    VWebSocketClientGeneric();
    ~VWebSocketClientGeneric() override;

    VResult connect(const VSmartPtr<VURL>& url, double timeoutSeconds) override;
    void cancelConnect() override;
    VResult connectAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VURL>& url,
        const VSmartPtr<VWebSocketConnectCompletion>& completion) override;
    void close() override;
    void handOverStreams() override;
    void setProxy(const VSmartPtr<VProxyInfo>& proxy) override;
    void setHeaders(const VSmartPtr<VDictionary>& headers) override;
    void setTLSOptions(int32_t options) override;
    VSmartPtr<VURL> url() override;
    VSmartPtr<VWebSocketInputStream> inputStream() override;
    VSmartPtr<VWebSocketOutputStream> outputStream() override;

    void cancel() override { cancelConnect(); }

    VSmartPtr<VString> key();
    // The upgrade request for the URL, in origin form; null when it cannot
    // be written.
    VSmartPtr<VData> upgradeRequest(const VSmartPtr<VURL>& url);
    // 0 for an answer that accepts this client's upgrade, else -1.
    VResult checkResponse(const VSmartPtr<VHTTPResponse>& response);
    // The accept value a server answers to a key.
    static VSmartPtr<VString> acceptValueForKey(const VSmartPtr<VString>& key);

private:
    void onConnected(VSmartPtr<VSocketConnector> connector, int32_t result);
    void onRequestWritten(VSmartPtr<VOutputStream> stream, int32_t result);
    void onHeadReceived(VHTTPMessageInputStream* reader, int32_t result);
    // Calls the completion unless another connect has started since the
    // step of that attempt.
    void report(uint64_t attempt, int32_t result);
    // Under the mutex, for a step of the attempt that ended with the result:
    // a failure is logged and reported with the mutex let go (true), a
    // success leaves it held (false).
    bool reportFailure(VMutexLocker& locker, uint64_t attempt, int32_t result, const char* what);

    VMutexInlineRec m_mutex;
    VSmartPtr<VString> m_key;
    bool m_secure = false;
    VSmartPtr<VWebSocketInputStream> m_inputStream;
    VSmartPtr<VWebSocketOutputStream> m_outputStream;
    VSmartPtr<VSocketConnector> m_connector;
    VSmartPtr<VProxyInfo> m_proxy;
    VSmartPtr<VDictionary> m_headers;
    int32_t m_tlsOptions = kDefaultTLSOptions;
    VSmartPtr<VURL> m_url;
    VSmartPtr<VWebSocketConnectCompletion> m_completion;
    // Counts the asynchronous connects; a step reports for the one it was
    // made for only while that one is the latest.
    uint64_t m_attempt = 0;
    // The attempt whose upgrade request is being written, or 0.
    uint64_t m_requestWriteAttempt = 0;
    VSmartPtr<VHTTPMessageInputStream> m_responseReader;
    VSmartPtr<VInputStream> m_rawInput;
    VSmartPtr<VOutputStream> m_rawOutput;
    MOutputStreamAsyncWrite* m_asyncOutput = nullptr;
    // Set by handOverStreams: close leaves the transport alone.
    bool m_handedOver = false;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VSocketConnectorHandler> m_connectHandler;
    VSmartPtr<VAsyncWriteCompletion> m_writeHandler;
};

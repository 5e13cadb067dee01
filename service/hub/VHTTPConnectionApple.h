#pragma once

#include "foundation/modules/HTTPProto/VHTTPConnection.h"

#include <memory>

class VHostURLLoad;
class VHTTPCookieManager;
class VMutableHTTPRequest;

// The service's HTTP connection on the system's URL loading: the one that
// the connection factory picks while the process follows the system's
// proxy settings. It turns the request into a system request (header fields
// but "Host", the cookie of the cookie manager, the body or the multipart
// form, the time-out), and the system's answers back into the signals:
// response (cookies stored), data, finished, failed with the product's
// codes, and redirects, which go through the redirect handler when one is
// set and are followed as the system proposes otherwise (at most
// kMaximumRedirects, without Authorization or cookies towards another
// origin). The started and challenge signals never fire: the system answers
// challenges itself.
//
// Started on any thread, every signal fires on the main thread; cancel and
// the destructor run there too.
class VHTTPConnectionApple : public VHTTPConnection {
    V_OBJECT(VHTTPConnectionApple, VHTTPConnection)
public:
    static constexpr int32_t kMaximumRedirects = 20;

    VHTTPConnectionApple();
    ~VHTTPConnectionApple() override;

    bool isSystem() const override;
    void setRequest(const VSmartPtr<VHTTPRequest>& request) override;
    void setKeepAlive(bool keepAlive) override;
    void setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager) override;
    void setCredentialStorage(const VSmartPtr<VHTTPCredentialStorage>& storage) override;
    void setUsesProxy(bool usesProxy) override;
    void setVerifiesServerCertificate(bool verifies) override;
    void start() override;
    void cancel() override;
    void setTimeout(double seconds) override;
    VSmartPtr<VHTTPRequest> currentRequest() const override;

    // The product's code of a failure code of the system's URL loading.
    static int32_t resultCodeForSystemError(int32_t systemCode);
    // The system request of a request turned back into one of ours.
    static VSmartPtr<VMutableHTTPRequest> requestWithSystemRequest(const VSmartPtr<VHTTPRequest>& request);

    bool pipelining() const { return m_pipelining; }
    double timeout() const { return m_timeout; }

private:
    void startLoad();
    void onResponse(long status, const void* fields);
    void onData(const uint8_t* bytes, size_t length);
    void onFinished();
    void onFailed(int32_t code);
    void storeCookies(const void* fields);

    VSmartPtr<VHTTPRequest> m_request;
    bool m_pipelining = true;
    VSmartPtr<VHTTPCookieManager> m_cookieManager;
    double m_timeout = -1.0;
    std::shared_ptr<VHostURLLoad> m_load;
    bool m_started = false;
    bool m_cancelled = false;
    int32_t m_redirectCount = 0;
};

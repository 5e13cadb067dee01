#pragma once

#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/threads/VMutex.h"

class VOpenSSLInputStream;
class VOpenSSLOutputStream;
class VOpenSSLContext;
class VSSL;

// The TLS stream pair over OpenSSL, registered as the implementation of
// "VSSLStream". Each start makes a new context, BIO, session and pair of TLS
// streams, replacing those of an earlier start; a start that fails leaves
// the pair as it was. The operations may be called from any thread.
class VOpenSSLStream : public VSSLStream {
    V_OBJECT(VOpenSSLStream, VSSLStream)
public:
    VOpenSSLStream();
    ~VOpenSSLStream() override;

    VResult startClient(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VString>& hostName, int32_t flags) override;
    VResult startServer(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VData>& certificateChain, const VSmartPtr<VData>& privateKey) override;
    VResult handshake() override;
    void handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<Completion>& completion) override;
    void cancelAsync() override;
    VSmartPtr<VInputStream> inputStream() override;
    VSmartPtr<VOutputStream> outputStream() override;
    VSmartPtr<VSSLCertificate> peerCertificate() override;

    VSmartPtr<VSSL> session();

private:
    VResult start(const VSmartPtr<VOpenSSLContext>& context, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VString>& hostName, int32_t flags, bool isClient);

    VMutexInlineRec m_mutex;
    VSmartPtr<VOpenSSLInputStream> m_input;
    VSmartPtr<VOpenSSLOutputStream> m_output;
    VSmartPtr<VSSL> m_session;
};

#pragma once

#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/threads/VMutex.h"

class VSSL;

// The TLS input stream of a session. Its first read or wait runs the
// blocking handshake; afterwards reads never block (they read what the
// stream beneath has) and waits go to the stream beneath only when the
// library asked for more input. Any thread; the stream's mutex is held
// through the handshake and each read.
class VOpenSSLInputStream : public VSSLInputStream, public MStreamSocketInfo {
    V_OBJECT(VOpenSSLInputStream, VSSLInputStream, MStreamSocketInfo)
public:
    VOpenSSLInputStream(const VSmartPtr<VSSL>& session, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output);
    ~VOpenSSLInputStream() override;

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    void cancel() override;
    VSmartPtr<MRunLoopSource> runLoopSource() override;
    VSmartPtr<VSocket> socket() override;

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VSSL> m_session;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    bool m_cancelled = false;
};

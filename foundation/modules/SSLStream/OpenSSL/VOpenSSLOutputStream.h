#pragma once

#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/threads/VMutex.h"

class VMutableData;
class VSSL;

// The TLS output stream of a session. write runs the blocking handshake
// first and then writes through the library; its mutex is released around
// both, so close from another thread is never held up by a blocked write
// (which then answers -3). startAsyncWrite before the handshake runs the
// handshake on the run loop and then writes the bytes; a handshake failure
// goes to that write's completion. Asynchronous writes report through the
// stream beneath, which performs their completion.
class VOpenSSLOutputStream : public VSSLOutputStream, public MOutputStreamAsyncWrite, public MStreamSocketInfo {
    V_OBJECT(VOpenSSLOutputStream, VSSLOutputStream, MOutputStreamAsyncWrite, MStreamSocketInfo)
public:
    VOpenSSLOutputStream(const VSmartPtr<VSSL>& session, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output);
    ~VOpenSSLOutputStream() override;

    VResult write(const void* bytes, uint64_t length) override;
    void close() override;
    void cancel() override { close(); }
    VResult startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion) override;
    void cancelAsyncWrite() override;
    VSmartPtr<VSocket> socket() override;

private:
    void onHandshakeDone(int32_t result);

    VMutexInlineRec m_mutex;
    VSmartPtr<VSSL> m_session;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    bool m_closed = false;
    VSmartPtr<VMutableData> m_pending;
    VSmartPtr<VAsyncWriteCompletion> m_pendingCompletion;
    VSmartPtr<VRunLoop> m_pendingRunLoop;
};

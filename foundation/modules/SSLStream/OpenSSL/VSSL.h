#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLBIO.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>

class VOpenSSLCertificate;
class VOutputStream;
class VString;
typedef struct ssl_st SSL;

// One TLS session over a BIO. Its recursive mutex is held around every
// library call on the session, so the TLS input stream (reading on one
// thread) and output stream (writing on another) never run the library at
// the same time. The asynchronous handshake's steps and its completion run on
// the run loop's thread, never inside the call that started it.
//
// The handshake succeeds at most once. A client whose peer fails
// verification afterwards stays failed: that code is the answer of every
// later handshake, read and write, and no application byte passes. Log lines
// go to the module "VSSL".
class VSSL : public VObject {
    V_OBJECT(VSSL, VObject)
public:
    using Completion = VSelectorMethod<int32_t>;

    VSSL(const VSmartPtr<VOpenSSLContext>& context, const VSmartPtr<VOpenSSLBIO>& bio, int32_t flags, bool isClient,
        const VSmartPtr<VString>& hostName);
    ~VSSL() override;

    // Whether the library session could be made.
    bool isValid() const { return m_ssl != nullptr; }
    void setHostName(const VSmartPtr<VString>& hostName);

    VResult handshake();
    void handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<Completion>& completion);
    // Removes the asynchronous handshake's read wait and cancels the
    // asynchronous write under way on the output beneath.
    void cancelAsync();
    bool isHandshakeDone();
    // The verification failure that ended the session, or 0.
    int32_t failure();

    // Library error classes: 0 done, 2 wants to read, 3 wants to write, 5 a
    // failure of the stream beneath, 6 the peer closed the session.
    int32_t read(void* buffer, uint64_t length, uint64_t* count);
    // Blocking; with written given, a write that stops at 3 (wants to write)
    // when the socket beneath takes no more, without waiting, and stores how
    // many of the bytes are done: the caller waits for room on the socket
    // with the session free, then writes the rest with the same pointer.
    int32_t write(const void* bytes, uint64_t length, uint64_t* written = nullptr);
    // Every record goes to the output beneath through its asynchronous
    // write, with the completion given.
    int32_t writeAsync(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion);
    int32_t lastError();
    // The error class of the last read alone, for waits for input: a writer
    // on another thread leaves it alone.
    int32_t lastReadError();

    // The peer check after a client handshake: the context's roots and the
    // host name, then the system trust.
    VResult verifyPeer(const VSmartPtr<VString>& hostName);
    // The check against the context's roots and the host name alone.
    VResult verifyWithContextRoots(const VSmartPtr<VString>& hostName);
    // The host name against the certificate's DNS alternative names, else its
    // common name (RFC 6125: a wildcard only as a whole left-most label,
    // letter case ignored): 0, -12004 or -12002.
    static VResult matchHostName(VOpenSSLCertificate* certificate, const VSmartPtr<VString>& hostName);

    VSmartPtr<VOpenSSLBIO> bio() const { return m_bio; }
    VSmartPtr<VOpenSSLContext> context() const { return m_context; }
    SSL* ssl() const { return m_ssl; }

private:
    // Writes the bytes in pieces the library takes at once, until all are
    // written or one fails; under the mutex, with the bio's mode already set.
    int32_t writePieces(const void* bytes, uint64_t length, uint64_t* written = nullptr);
    void handshakeStep();
    void onReadable(MObject* source, int32_t events);
    void onHandshakeWrite(VSmartPtr<VOutputStream> stream, int32_t result);
    void removeReadWait();
    void finishAsync(int32_t result);
    void logQueuedErrors(const char* format);

    VMutexInlineRec m_mutex;
    bool m_isClient;
    VSmartPtr<VOpenSSLBIO> m_bio;
    VSmartPtr<VOpenSSLContext> m_context;
    SSL* m_ssl = nullptr;
    bool m_handshakeDone = false;
    VSmartPtr<VString> m_hostName;
    int32_t m_flags;
    int32_t m_lastError = 0;
    int32_t m_lastReadError = 0;
    bool m_waitingForRead = false;
    VSmartPtr<Completion> m_completion;
    int32_t m_failure = 0;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<MObject> m_readWaitSource;
    VSmartPtr<VRunLoopSourceHandler> m_readHandler;
    VSmartPtr<VAsyncWriteCompletion> m_handshakeWriteCompletion;
    // The writes under way on the stream beneath report to this session.
    bool m_handshakeWritesPending = false;
};

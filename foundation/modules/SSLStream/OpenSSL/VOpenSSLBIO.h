#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"

#include <cstdint>

class MOutputStreamAsyncWrite;
class VInputStream;
class VOutputStream;
class VRunLoop;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

// Makes a pair of foundation streams usable as the TLS library's BIO. Reads
// are either blocking (whole requests through readFully) or non-blocking
// (whatever the stream has, with the retry flags when nothing is there);
// writes are blocking, or asynchronous on a run loop through the output's
// MOutputStreamAsyncWrite with one completion for every record, or (for a
// socket output stream) of what the socket takes now, with the write kind of
// retry when it takes nothing, so that the session's writer waits for room
// without holding the session.
//
// The BIO object is owned by the library session; this object outlives it
// (the session holds it) and is only touched under the session's mutex.
class VOpenSSLBIO : public VObject {
    V_OBJECT(VOpenSSLBIO, VObject)
public:
    VOpenSSLBIO(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output);
    ~VOpenSSLBIO() override;

    // A library BIO bound to this object; no reference is taken.
    BIO* newBIO();

    void setBlockingRead(bool blocking) { m_blockingRead = blocking; }
    void setBlockingWrite(bool blocking)
    {
        m_blockingWrite = blocking;
        m_retryWrite = false;
    }
    // Writes that never wait when the output is a socket output stream (any
    // other output is written blocking).
    void setRetryWrite()
    {
        m_blockingWrite = false;
        m_retryWrite = true;
    }
    void setRunLoop(const VSmartPtr<VRunLoop>& runLoop) { m_runLoop = runLoop; }
    void setWriteCompletion(const VSmartPtr<VAsyncWriteCompletion>& completion) { m_writeCompletion = completion; }

    VSmartPtr<VInputStream> input() const { return m_input; }
    VSmartPtr<VOutputStream> output() const { return m_output; }
    MOutputStreamAsyncWrite* asyncWriter() const { return m_asyncWriter.get(); }
    int32_t lastStreamError() const { return m_lastStreamError; }

private:
    static int write(BIO* bio, const char* bytes, int length);
    static int read(BIO* bio, char* buffer, int length);
    static int puts(BIO* bio, const char* text);
    static int gets(BIO* bio, char* buffer, int size);
    static long control(BIO* bio, int command, long number, void* pointer);
    static int create(BIO* bio);
    static int destroy(BIO* bio);

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<MOutputStreamAsyncWrite> m_asyncWriter;
    BIO_METHOD* m_method = nullptr;
    bool m_blockingRead = false;
    bool m_blockingWrite = false;
    bool m_retryWrite = false;
    VSmartPtr<VAsyncWriteCompletion> m_writeCompletion;
    int32_t m_lastStreamError = 0;
};

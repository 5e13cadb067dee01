#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/MOutputStreamGather.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"

class VMutableData;
class VSocket;

// The output stream over a connected socket. write blocks until every byte
// is out (waiting on the socket with the stream's mutex released, at most the
// write timeout each time the socket's buffer is full); startAsyncWrite
// queues the bytes and, when no write is in flight, sends what the socket
// takes at once; the rest goes from the run loop's thread whenever the
// socket is writable. Asynchronous writes queue behind each other and the
// one completion kept reports on all queued bytes, once, on the loop's
// thread and after the loop has stopped watching, so it may start the next
// write at once.
//
// close (and cancel) cancels the socket, which also ends the input stream
// over it; the stream keeps its reference to the socket. Releasing the
// stream never closes the socket.
class VSocketOutputStream : public VOutputStream,
                            public MOutputStreamAsyncWrite,
                            public MStreamSocketInfo,
                            public MOutputStreamGather {
    V_OBJECT(VSocketOutputStream, VOutputStream, MOutputStreamAsyncWrite, MStreamSocketInfo, MOutputStreamGather)
public:
    explicit VSocketOutputStream(const VSmartPtr<VSocket>& socket);
    ~VSocketOutputStream() override;

    static VSmartPtr<VSocketOutputStream> create(const VSmartPtr<VSocket>& socket);

    // The socket's description.
    VSmartPtr<VString> description() const override;

    VResult write(const void* bytes, uint64_t length) override;
    // write of several pieces in one system call a time where the socket
    // sends from several pieces (a descriptor socket); on other sockets the
    // pieces are copied together and written.
    VResult writeRuns(const VByteRun* runs, int32_t count) override;
    // Sends what the socket takes now, without waiting: 0 with the number of
    // bytes taken (counted as written), -101 when it takes none, else the
    // failure.
    VResult writeAvailable(const void* bytes, uint64_t length, uint64_t* written);
    void close() override;
    void cancel() override { close(); }
    VSmartPtr<VSocket> socket() override;
    VResult startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion) override;
    void cancelAsyncWrite() override;

private:
    VResult waitForRoom(VMutexLocker& locker);
    void writeEvent(MObject* source, int32_t flags);
    // Reports the writes that went out (or failed) inside startAsyncWrite:
    // the first failure among them, else 0.
    void completeAtOnce(int32_t result);
    // Under the mutex: stops watching and hands out the completion.
    VSmartPtr<VAsyncWriteCompletion> finishAsyncWrite();

    mutable VMutexInlineRec m_mutex;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VMutableData> m_pending;
    VSmartPtr<VAsyncWriteCompletion> m_completion;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VRunLoopSourceHandler> m_writeHandler;
    // The result of the sends made inside startAsyncWrite that no completion
    // has reported yet: the first failure stays.
    int32_t m_atOnceResult = 0;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>

class MRunLoopSource;
class VInputStream;
class VIOStream;
class VMutableData;
class VOutputStream;
class VSocket;

// The read handler: (the stream, the bytes or null, 0 or the failure). The
// chunk handler receives each piece as it arrives with 0.
using VIOStreamReadHandler = VSelectorMethod<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>;
// The write completion: (the stream, 0 or the failure).
using VIOStreamWriteCompletion = VSelectorMethod<VSmartPtr<VIOStream>, int32_t>;

// Exact-count reads and asynchronous writes for code that lives on a run
// loop. readBytes asks for a number of bytes and hands them over in one piece
// (or piece by piece to a chunk handler) once they have all arrived, however
// many readiness events that takes; it never reads beyond the request, so
// bytes that follow stay in the input for the next one. writeBytes writes
// through the output's MOutputStreamAsyncWrite.
//
// Bound to its run loop: every call is made on the loop's thread (or under a
// lock of the owner that also guards the owner's handlers), and handlers and
// completions always run on that thread, never inside the call that armed
// them. The stream keeps one receive buffer for its life; the buffer handed
// to a handler is valid until the next readBytes. The loop's registrations
// do not hold the stream: close (also run by the destructor) removes them.
class VIOStream : public VObject {
    V_OBJECT(VIOStream, VObject)
public:
    // name names the read source on the loop ("VIOStream" when null) and
    // must outlive the stream (callers pass string constants).
    VIOStream(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const char* name);
    ~VIOStream() override;

    static VSmartPtr<VIOStream> create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const char* name);
    // Over socket streams made for the connected socket.
    static VSmartPtr<VIOStream> createWithSocket(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VSocket>& socket,
        const char* name);

    // Asks for count more bytes (adding to what an earlier request still
    // awaits), replacing the handlers. The handler is dropped before it is
    // called, so it may ask again at once.
    void readBytes(uint64_t count, const VSmartPtr<VIOStreamReadHandler>& handler,
        const VSmartPtr<VIOStreamReadHandler>& chunkHandler = nullptr);
    // The result of the output's startAsyncWrite (-1 when the output cannot
    // write asynchronously); the completion reports the write's end.
    VResult writeBytes(const void* bytes, uint64_t length, const VSmartPtr<VIOStreamWriteCompletion>& completion);
    // Stops watching, cancels a write in progress and drops the read handler
    // and the write completion; neither stream is closed.
    void close();
    // The socket under a socket input stream, else null.
    VSmartPtr<VSocket> socket();

    const VSmartPtr<VInputStream>& input() const { return m_input; }
    const VSmartPtr<VOutputStream>& output() const { return m_output; }
    const VSmartPtr<VRunLoop>& runLoop() const { return m_runLoop; }

private:
    void sourceEvent(MObject* source, int32_t flags);
    void postedPump();
    VResult pump();
    void startWatching();
    void stopWatching();
    // Whether a request still waits on the input.
    bool readPending() const;
    void writeDone(VSmartPtr<VOutputStream> output, int32_t result);
    // Takes the read handler and calls it.
    void finishRead(const VSmartPtr<VMutableData>& buffer, int32_t result);

    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<MOutputStreamAsyncWrite> m_asyncWriter;
    const char* m_name;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VIOStreamReadHandler> m_readHandler;
    VSmartPtr<VIOStreamReadHandler> m_chunkHandler;
    VSmartPtr<VIOStreamWriteCompletion> m_writeCompletion;
    VSmartPtr<VRunLoopSourceHandler> m_sourceHandler;
    VSmartPtr<VSelectorBase> m_pumpSelector;
    VSmartPtr<VAsyncWriteCompletion> m_writeDoneHandler;
    int64_t m_bytesRemaining = 0;
    VSmartPtr<VMutableData> m_buffer;
    // The source registered for reading, kept so that it is the one removed.
    VSmartPtr<MRunLoopSource> m_watchedSource;
    bool m_watching = false;
    bool m_writing = false;
};

#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VInputStream.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VHTTPMessage;
class VHTTPRequest;
class VHTTPResponse;
class VInputStreamAsyncReader;
class VMutableData;
class VRunLoop;

// An input stream that sits on a connection and reads HTTP message heads
// (requests or responses, by its mode) asynchronously on a run loop. It
// announces a complete head through headReceived and, when started again,
// a complete message through messageReceived; afterwards its reader reads
// what follows (a body, tunnelled bytes, frames) through read, which hands
// out the bytes already taken from the source first.
//
// Reads complete and signals fire on the run loop's thread, with the
// stream's mutex released, so a listener may call any operation. read and
// waitReadable may be called from the owner's thread. Log lines go to the
// module "VHTTPMessageInputStream".
class VHTTPMessageInputStream : public VInputStream, public MStreamSocketInfo {
    V_OBJECT(VHTTPMessageInputStream, VInputStream, MStreamSocketInfo)
public:
    using Signal = VCallback<VHTTPMessageInputStream*, int32_t>;

    VHTTPMessageInputStream(const VSmartPtr<VInputStream>& source, bool requestMode);
    ~VHTTPMessageInputStream() override;

    static VSmartPtr<VHTTPMessageInputStream> create(const VSmartPtr<VInputStream>& source, bool requestMode);

    // Reads (or first parses what is buffered) on the run loop until the
    // head, or after the head the whole message, is in.
    void start(const VSmartPtr<VRunLoop>& runLoop);
    void cancelAsyncRead();

    // The object built from the last message, built once and kept; null
    // (after a log line) when it cannot be built.
    VSmartPtr<VHTTPRequest> request();
    VSmartPtr<VHTTPResponse> response();
    VSmartPtr<VHTTPMessage> message();
    bool hasBufferedBytes();

    // Listeners receive (the stream, 0 or the failure of a read or the
    // parser); messageReceived gets 0, or -1 when no object could be built.
    Signal& headReceived() { return m_headReceived; }
    Signal& messageReceived() { return m_messageReceived; }

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    void cancel() override;
    VSmartPtr<MRunLoopSource> runLoopSource() override;
    VSmartPtr<VSocket> socket() override;

private:
    static constexpr uint64_t kReadSize = 8192;

    void onRead(int32_t result);
    // Feeds what the buffer holds; 0 or the parser's failure.
    VResult feedBuffer();
    void progress();
    void startRead();
    void fireHead(int32_t result);

    VMutexInlineRec m_mutex;
    bool m_requestMode;
    VSmartPtr<VInputStream> m_source;
    VSmartPtr<VHTTPMessage> m_message;
    bool m_headPhase = true;
    VSmartPtr<VMutableData> m_buffer;
    VSmartPtr<VHTTPRequest> m_request;
    VSmartPtr<VHTTPResponse> m_response;
    VSmartPtr<VRunLoop> m_runLoop;
    uint8_t m_readBuffer[kReadSize];
    uint64_t m_readCount = 0;
    VSmartPtr<VInputStreamAsyncReader> m_reader;
    VSmartPtr<VSelectorMethod<int32_t>> m_readCompletion;
    Signal m_headReceived;
    Signal m_messageReceived;
};

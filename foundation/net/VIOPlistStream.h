#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/MStreamSocketInfo.h"

#include <cstdint>

class VInputStream;
class VIOPlistStream;
class VIOStream;
class VMutableData;
class VOutputStream;
class VRunLoop;
class VSocket;

// The message handler: (the stream, the message or null, 0 or the failure).
using VIOPlistStreamMessageHandler = VSelectorMethod<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>;
// The send completion: (the stream, 0 or the failure).
using VIOPlistStreamSendCompletion = VSelectorMethod<VSmartPtr<VIOPlistStream>, int32_t>;

// Whole property-list messages over a byte stream, driven by a run loop: the
// framing of the local RPC between the programs. On the wire each message is
// its body's length (unsigned 32-bit, little-endian, the length field not
// counted) followed by the body, one binary property list whose top object
// is the message; messages follow each other directly.
//
// Bound to its run loop: every call is made on the loop's thread (or under a
// lock of the owner that it also holds in its handlers), and handlers and
// completions run on that thread, never inside the call that armed them.
// After close no handler or completion of the stream is called.
//
// Messages longer than the maximum message length (16 MiB unless set) are
// neither sent nor accepted: a sender's completion gets -1, and a reader that
// meets a longer length closes the stream and reports -1.
class VIOPlistStream : public VObject, public MStreamSocketInfo {
    V_OBJECT(VIOPlistStream, VObject, MStreamSocketInfo)
public:
    static constexpr uint64_t kDefaultMaxMessageLength = 16 * 1024 * 1024;

    // The output must implement MOutputStreamAsyncWrite. name names the read
    // source on the loop and must outlive the stream.
    VIOPlistStream(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const char* name);
    ~VIOPlistStream() override;

    static VSmartPtr<VIOPlistStream> create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
        const VSmartPtr<VOutputStream>& output, const char* name);
    // Over socket streams made for the connected socket.
    static VSmartPtr<VIOPlistStream> createWithSocket(const VSmartPtr<VRunLoop>& runLoop,
        const VSmartPtr<VSocket>& socket, const char* name);

    // The longest body sent or accepted; 0 removes the limit.
    void setMaxMessageLength(uint64_t length);
    uint64_t maxMessageLength() const { return m_maxMessageLength; }

    // Reads exactly one message; the handler is called once. Call it again
    // (as a rule from inside the handler) for the next message, never before
    // the handler of the previous call has run.
    void startReading(const VSmartPtr<VIOPlistStreamMessageHandler>& handler);
    // Frames and sends one message (a null object sends an empty body).
    // Sends queue behind each other and only the newest completion is
    // called, once, for all queued bytes. 0 when the message is on its way;
    // -1 when the object cannot be written as a property list or is longer
    // than the maximum, and then nothing is sent and the completion gets -1.
    VResult sendMessage(const VObject* object, const VSmartPtr<VIOPlistStreamSendCompletion>& completion);
    void close();
    // The socket under the input stream, or null.
    VSmartPtr<VSocket> socket() override;

private:
    void lengthRead(VSmartPtr<VIOStream> stream, VSmartPtr<VMutableData> bytes, int32_t result);
    void bodyRead(VSmartPtr<VIOStream> stream, VSmartPtr<VMutableData> bytes, int32_t result);
    void writeDone(VSmartPtr<VIOStream> stream, int32_t result);
    void sendFailed(VSmartPtr<VIOPlistStreamSendCompletion> completion, int32_t result);
    void deliver(const VSmartPtr<VObject>& message, int32_t result);
    VResult failSend(const VSmartPtr<VIOPlistStreamSendCompletion>& completion, int32_t result);

    VSmartPtr<VIOStream> m_ioStream;
    const char* m_name;
    uint64_t m_maxMessageLength = kDefaultMaxMessageLength;
    VSmartPtr<VSelectorMethod<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>> m_lengthHandler;
    VSmartPtr<VSelectorMethod<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>> m_bodyHandler;
    VSmartPtr<VSelectorMethod<VSmartPtr<VIOStream>, int32_t>> m_writeDoneHandler;
    VSmartPtr<VIOPlistStreamMessageHandler> m_messageHandler;
    VSmartPtr<VIOPlistStreamSendCompletion> m_sendCompletion;
    bool m_closed = false;
};

#pragma once

#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VInputStream.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VInputStreamAsyncReader;
class VRunLoop;

// Result codes of a web-socket frame stream's read: the bytes delivered are
// text payload, or control payload (no bytes: a control frame has begun).
inline constexpr int32_t kVResultWebSocketControl = -150;
inline constexpr int32_t kVResultWebSocketText = -151;

// The reading half of a web-socket connection's data phase: it decodes the
// frames arriving on a byte stream and delivers their payload, unmasked, in
// any number of reads. A read never crosses from one frame into the next; its
// result tells the kind of payload: 0 binary, -151 text, -150 control (and
// -150 with no bytes once at the start of each control frame, so that the
// reader can look at frameInfo before the payload). Continuation frames are
// reported as the kind of the message they continue, and a control frame may
// interrupt a fragmented message. Control frames are only reported, never
// answered.
//
// A frame whose 64-bit length has its top bit set cannot be read: the stream
// then fails that read and every later one with -1. Nothing else of a
// frame's header is checked.
//
// Any thread may read; the stream's own mutex guards the decoding state.
// startAsyncRead reads once on a run loop and performs its handler there,
// with the mutex released. Log lines go to the module "VWebSocketInputStream".
class VWebSocketInputStream : public VInputStream, public MStreamSocketInfo {
    V_OBJECT(VWebSocketInputStream, VInputStream, MStreamSocketInfo)
public:
    // (result, opcode, bytes, count, final): the read's result with -150 and
    // -151 turned into 0; the frame's opcode, or the message's for a
    // continuation; whether the frame's payload is exhausted and it was the
    // message's last.
    using AsyncReadHandler = VSelectorMethod<int32_t, int32_t, const uint8_t*, uint64_t, bool>;

    enum : int32_t { kStateHeader = 0, kStateBinary = 1, kStateText = 2, kStateControl = 3 };
    enum : int32_t {
        kOpcodeContinuation = 0,
        kOpcodeText = 1,
        kOpcodeBinary = 2,
        kOpcodeClose = 8,
        kOpcodePing = 9,
        kOpcodePong = 10,
    };
    static constexpr uint64_t kAsyncReadSize = 8192;

    explicit VWebSocketInputStream(const VSmartPtr<VInputStream>& source);
    ~VWebSocketInputStream() override;

    static VSmartPtr<VWebSocketInputStream> initWithStream(const VSmartPtr<VInputStream>& source);

    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    VResult waitReadable(double timeoutSeconds) override;
    void cancel() override;
    VSmartPtr<MRunLoopSource> runLoopSource() override;
    VSmartPtr<VSocket> socket() override;

    // The current frame's opcode (0 for a continuation) and its payload bytes
    // not yet read; either pointer may be null. Answers 0.
    VResult frameInfo(int32_t* opcode, int64_t* remaining);

    void startAsyncRead(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<AsyncReadHandler>& handler);
    void stopAsyncRead();

private:
    // Under the mutex: reads header bytes until a whole header is decoded;
    // 0, or the source's failure.
    VResult fillHeader();
    // Under the mutex: decodes the header once enough bytes are held.
    VResult parseHeader();
    void unmask(uint8_t* bytes, uint64_t count);
    void resetHeader();
    void onAsyncRead(int32_t result);

    VMutexInlineRec m_mutex;
    int32_t m_state = kStateHeader;
    VSmartPtr<VInputStream> m_source;
    VSmartPtr<VInputStreamAsyncReader> m_reader;
    uint8_t m_header[16];
    uint32_t m_headerHeld = 0;
    uint32_t m_headerNeeded = 2;
    bool m_final = false;
    int64_t m_remaining = 0;
    int32_t m_opcode = 0;
    int32_t m_messageOpcode = 0;
    uint8_t m_maskPosition = 0;
    bool m_masked = false;
    uint8_t m_maskKey[4] = {};
    bool m_controlStart = false;
    bool m_failed = false;
    VSmartPtr<AsyncReadHandler> m_asyncHandler;
    VSmartPtr<VSelectorMethod<int32_t>> m_asyncCompletion;
    uint8_t m_asyncBuffer[kAsyncReadSize];
    uint64_t m_asyncCount = 0;
};

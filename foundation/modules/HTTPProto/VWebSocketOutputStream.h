#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMutableData;
class VRandomStream;
class VRunLoop;

// The writing half of a web-socket connection's data phase: every write is
// one complete frame (FIN set, never fragmented), binary unless a text,
// ping, pong or close frame is asked for; pongs and closes carry no payload.
// With masking on (a client always masks) each frame gets a fresh mask key
// from the system's random source.
//
// Frames are built in a reused buffer under the stream's mutex; a blocking
// write takes its frame buffer along while it sends it with the mutex
// released, an asynchronous one hands it to the destination (which copies
// it) before releasing the mutex. Callers issue one data write at a time and
// start the next asynchronous write from the completion of the one before.
class VWebSocketOutputStream : public VOutputStream, public MOutputStreamAsyncWrite {
    V_OBJECT(VWebSocketOutputStream, VOutputStream, MOutputStreamAsyncWrite)
public:
    VWebSocketOutputStream(const VSmartPtr<VOutputStream>& destination, bool masking);
    ~VWebSocketOutputStream() override;

    static VSmartPtr<VWebSocketOutputStream> initWithStream(const VSmartPtr<VOutputStream>& destination,
        bool masking);

    // One binary frame, written whole with the destination's blocking write.
    VResult write(const void* bytes, uint64_t length) override;
    // Closes the destination, then this stream.
    void close() override;
    void cancel() override { close(); }

    // Asynchronous frames: the answer is the destination's for starting the
    // write (-1 when it writes only blocking), the completion reports its end.
    VResult writeAsync(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion);
    VResult writeTextAsync(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion);
    VResult sendPing(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VAsyncWriteCompletion>& completion);
    VResult sendPong(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VAsyncWriteCompletion>& completion);
    VResult sendClose(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VAsyncWriteCompletion>& completion);

    VResult startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion) override;
    void cancelAsyncWrite() override;

    // The header's size for a payload length: 2, 4 or 10 bytes, and 4 more
    // with masking.
    static uint32_t headerSize(uint64_t length, bool masking);

private:
    // Under the mutex: the frame of the opcode and payload in the frame
    // buffer; -1 when no mask key could be had.
    VResult buildFrame(int32_t opcode, const void* payload, uint64_t length);
    VResult sendAsync(int32_t opcode, const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion);
    // Under the mutex: the next four bytes of the random pool.
    VResult nextMaskKey();

    static constexpr uint32_t kMaskPoolSize = 512;

    VMutexInlineRec m_mutex;
    VSmartPtr<VOutputStream> m_destination;
    MOutputStreamAsyncWrite* m_asyncDestination = nullptr;
    bool m_masking;
    uint8_t m_maskKey[4] = {};
    uint8_t m_maskPosition = 0;
    VSmartPtr<VMutableData> m_frame;
    // The buffer of the last blocking write, reused by the next frame.
    VSmartPtr<VMutableData> m_spareFrame;
    VSmartPtr<VRandomStream> m_random;
    uint8_t m_maskPool[kMaskPoolSize];
    uint32_t m_maskPoolUsed = kMaskPoolSize;
};

#pragma once

#include "Engine/KTP/MKTPTransportCallback.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <atomic>
#include <cstdint>

class KTPChannelParams;
class VMutableData;
class VOutputStream;
class VString;

// What the modules of one session may hold together in frames not yet
// complete: a peer that announces long messages on many channels and sends
// them slowly holds no more than this. Any thread.
class KTPReceiveBudget : public VObject {
    V_OBJECT(KTPReceiveBudget, VObject)
public:
    static constexpr int64_t kDefaultLimit = int64_t(64) << 20;

    // Takes the bytes from the budget in one step, or nothing: false then.
    bool take(int64_t bytes);
    void give(int64_t bytes) { m_held -= bytes; }
    int64_t held() const { return m_held.load(); }
    std::atomic<int64_t> limit { kDefaultLimit };

private:
    std::atomic<int64_t> m_held { 0 };
};

// The base of every channel module: the service that a session offers on one
// channel (input, video, sound, clipboard, file transfer, printing). Module
// classes register at program start under their own name and as
// implementations of "KTPServerModule"; the session server creates them by
// index, asks each whether it accepts a channel's open parameters, registers
// the one that does with the receive side and starts it.
//
// A module channel carries frames [varint L][L bytes], the varint being the
// protocol's zigzag varint, each frame one message in the module's own
// encoding; frame boundaries need not match packet boundaries. The base
// reassembles frames and hands each to handleMessage, in place where the frame
// lies whole inside one delivery; only a frame split over deliveries waits in
// the receive buffer, which grows as the frame's bytes arrive (by doubling,
// never past the frame's length) and is let go after a long frame. Its room
// comes from the session's receive budget where one is set: a frame that
// would take the budget past its limit fails with -4. A length below 0 or
// above maxMessageLength (or a varint that does not end within ten bytes)
// fails with -1, a negative result of handleMessage with that result:
// either raises the failure signal with "decoding message failed", and the
// channel's later bytes are dropped, so no frame is handed twice and a bad
// length never grows the buffer.
//
// onData and therefore handleMessage run on the transport's reader thread with
// the module lock held; the failure signal is raised there once onData has
// let go of the lock (no signal of a module is raised under its lock, and a
// listener may call back into the module); its listeners are added before
// the module is registered with the receive side.
// The session server calls accept, start and stop with its own lock let go
// of (only a module it has just made, which no thread of its own uses yet,
// is asked to accept under it), so each may wait for a thread of the
// module's own that calls into the server.
// sendMessage does not wait for the module lock, so a module's own threads can
// send while a message is being handled: the channel stream is kept under a
// small lock of its own and accepts writes from any thread. A subclass sets
// the channel stream in start and drops it in stop.
class KTPServerModule : public VObject, public MKTPTransportCallback {
    V_OBJECT(KTPServerModule, VObject, MKTPTransportCallback)
public:
    // The longest message a channel may announce unless a module sets its own.
    static constexpr int64_t kDefaultMaxMessageLength = int64_t(64) << 20;

    KTPServerModule();
    ~KTPServerModule() override;

    // Whether the module serves a channel with these open parameters (they
    // begin with the service's ASCII name); a module that accepts stores the
    // channel number. Takes the module lock.
    virtual bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) = 0;
    // True for modules that give access to the user's session; decides whether
    // an unauthenticated client may open the channel and, in the service,
    // whether the channel goes to the agent of a login session.
    virtual bool requiresAuth() = 0;
    // True for the file-transfer module, the one service a session limited
    // to file transfer may still open.
    virtual bool servesFileTransfer() { return false; }
    // The channel's bytes from the receive side. The channel argument is not
    // used: a module is registered for one channel.
    void onData(int64_t channel, const uint8_t* bytes, uint64_t length) override;
    // One message of the channel; a negative result fails the module. The
    // base answers -7 (not implemented).
    virtual VResult handleMessage(const uint8_t* bytes, uint64_t length);
    // Called once after the channel is registered; the module takes what it
    // needs and sets its channel stream.
    virtual void start(const VSmartPtr<KTPChannelParams>& params) = 0;
    // The channel is closed or the session stops: the module ends its work.
    virtual void stop() = 0;

    // Writes one frame to the channel stream: the varint length in one write,
    // the message in a second. Write errors are not reported; nothing is
    // written without a channel stream.
    void sendMessage(const void* bytes, uint64_t length);

    // The channel number, -1 until accept stored one.
    int64_t channel();
    int64_t maxMessageLength();
    void setMaxMessageLength(int64_t length);
    // The session's budget for frames not yet complete, shared by its
    // modules; set before the channel is registered.
    void setReceiveBudget(const VSmartPtr<KTPReceiveBudget>& budget);

    // Raised when the module cannot go on: (module, result code, text).
    VCallback<VSmartPtr<KTPServerModule>, int32_t, VSmartPtr<VString>> failureSignal;

protected:
    void setChannel(int64_t channel);
    void setChannelStream(const VSmartPtr<VOutputStream>& stream);
    VSmartPtr<VOutputStream> channelStream();
    // Bytes of a frame not yet complete, waiting for the channel's next
    // delivery.
    uint64_t bufferedLength();

    // The module lock. Under it a module raises no signal (failureSignal is
    // raised after the release) and calls only into its own parts, none of
    // which calls back into it while the module waits; a part whose call
    // out may need the lock is let go of with the lock released.
    VMutexInlineRec m_lock;

private:
    enum class FrameHeader { kComplete, kIncomplete, kInvalid };
    FrameHeader readFrameHeader(const uint8_t* bytes, uint64_t length, uint64_t* headerLength, int64_t* messageLength);
    bool completeBufferedFrame(const uint8_t** bytes, uint64_t* length);
    bool deliver(const uint8_t* bytes, uint64_t length);
    void receive(const uint8_t* bytes, uint64_t length);
    // Drops the channel's later bytes and keeps the failure for onData to
    // raise after the release.
    void failDecoding(int32_t code);
    // Makes room for adding more bytes of a frame of frameLength (0 while its
    // length is not known yet); false, the module failed, when the budget
    // has none.
    bool growReceiveBuffer(uint64_t adding, uint64_t frameLength);
    // Empties the receive buffer, letting a long one go.
    void resetReceiveBuffer();

    VMutexInlineRec m_channelStreamLock;
    VSmartPtr<VOutputStream> m_channelStream;
    VSmartPtr<VMutableData> m_receiveBuffer;
    VSmartPtr<KTPReceiveBudget> m_receiveBudget;
    // The receive buffer's capacity taken from the budget.
    int64_t m_budgeted = 0;
    int64_t m_channel = -1;
    int64_t m_maxMessageLength = kDefaultMaxMessageLength;
    bool m_dropping = false;
    // The decoding failure to raise, under the module lock.
    bool m_failurePending = false;
    int32_t m_failureCode = 0;
};

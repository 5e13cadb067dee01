#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>

class VDictionary;
class VIOPlistStream;
class VRPCClient;
class VSocketConnector;
class VSocketEndpoint;
class VThread;

// The connecting end of the local RPC between the agent application and the
// service. Every message in either direction is one frame: the body's length
// (unsigned 32-bit, little-endian) and the body, a binary property list of the
// message object; messages are dictionaries whose "msg" names them.
//
// The client owns a run loop and a thread "VRPCClient" per start. Connecting,
// sending, receiving and all three events run on that thread; sendMessage
// may be called from any thread and only posts to it (from the client's own
// events it sends at once). The owner adds its
// listeners before start and decides what a failure means (the client never
// closes or stops by itself). One timer slot serves first the connect
// timeout and then the reply timeout; any received frame clears it.
//
// The mutex guards the loop, the thread and the stream; it is released while
// the loop runs and while stop joins the thread. Frames longer than the
// framed stream's maximum (16 MiB) are refused in both directions.
class VRPCClient : public VObject {
    V_OBJECT(VRPCClient, VObject)
public:
    using ConnectedSignal = VCallback<VSmartPtr<VRPCClient>, int32_t>;
    using MessageSignal = VCallback<VSmartPtr<VRPCClient>, VSmartPtr<VDictionary>>;
    using FailureSignal = VCallback<VSmartPtr<VRPCClient>, int32_t>;

    // A connect timeout of 0 or less means none.
    VRPCClient(const VSmartPtr<VSocketEndpoint>& endpoint, double connectTimeout);
    ~VRPCClient() override;

    static VSmartPtr<VRPCClient> create(const VSmartPtr<VSocketEndpoint>& endpoint, double connectTimeout);

    void start();
    void stop();
    // -1 without a loop (not started or stopped); else posts the sending (or
    // sends, on the client's own thread) and answers 0. A reply timeout of 0 or less awaits no reply.
    VResult sendMessage(const VSmartPtr<VObject>& message, double replyTimeout);

    // Connected with 0 or the connector's failure.
    ConnectedSignal& connectedSignal() { return m_connected; }
    MessageSignal& messageSignal() { return m_message; }
    FailureSignal& failureSignal() { return m_failure; }

private:
    void threadBody();
    void connectDone(VSmartPtr<VSocketConnector> connector, int32_t result);
    void connectResult(int32_t result);
    void send(VSmartPtr<VObject> message, double replyTimeout);
    void sendDone(VSmartPtr<VIOPlistStream> stream, int32_t result);
    void frameRead(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result);
    void timerFired(VRunLoop* loop, int32_t timerId);
    void startTimer(double seconds);
    void removeTimer();
    void reportFailure(int32_t result);

    VMutexInlineRec m_mutex;
    VSmartPtr<VSocketEndpoint> m_endpoint;
    double m_connectTimeout;
    VSmartPtr<VSocketConnector> m_connector;
    bool m_started = false;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VThread> m_thread;
    VSmartPtr<VIOPlistStream> m_stream;
    VRunLoopTimer m_timer;
    ConnectedSignal m_connected;
    MessageSignal m_message;
    FailureSignal m_failure;
};

#include "foundation/modules/RPC/VRPCClient.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketConnector.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/threads/VThread.h"

namespace {

constexpr const char* kModule = "VRPCClient";

}

VRPCClient::VRPCClient(const VSmartPtr<VSocketEndpoint>& endpoint, double connectTimeout)
    : m_endpoint(endpoint)
    , m_connectTimeout(connectTimeout)
    , m_connector(VSocketConnector::create())
{
}

VRPCClient::~VRPCClient()
{
    stop();
}

VSmartPtr<VRPCClient> VRPCClient::create(const VSmartPtr<VSocketEndpoint>& endpoint, double connectTimeout)
{
    return newObject<VRPCClient>(endpoint, connectTimeout);
}

void VRPCClient::start()
{
    VMutexLocker locker(m_mutex);
    if (m_thread)
        return;
    // A connector serves one connection: each start after the first
    // connects with a new one, so that the end of an earlier run, still
    // winding down on its own thread, cannot touch this one's.
    if (m_started)
        m_connector = VSocketConnector::create();
    m_started = true;
    m_runLoop = VRunLoop::create();
    m_thread = VThread::threadWithMember(this, &VRPCClient::threadBody, "VRPCClient", false);
    m_thread->start();
}

void VRPCClient::stop()
{
    VMutexLocker locker(m_mutex);
    if (!m_thread)
        return;
    VSmartPtr<VThread> thread = m_thread;
    VSmartPtr<VRunLoop> loop = m_runLoop;
    if (loop)
        loop->stop();
    thread->cancel();
    if (VThread::currentThreadPointer() == thread.get()) {
        // From one of the client's own events: the thread cannot wait for
        // itself; it ends once the event returns. Nothing more is delivered.
        m_thread = nullptr;
        m_runLoop = nullptr;
        if (m_stream) {
            m_stream->close();
            m_stream = nullptr;
        }
        removeTimer();
        return;
    }
    locker.unlock();
    thread->join();
    locker.relock();
    if (m_thread == thread) {
        m_thread = nullptr;
        m_runLoop = nullptr;
    }
}

VResult VRPCClient::sendMessage(const VSmartPtr<VObject>& message, double replyTimeout)
{
    VMutexLocker locker(m_mutex);
    if (!m_runLoop)
        return kVResultFail;
    // On the client's own thread (from one of its events) the turn through
    // the loop would only cost time: the send goes out in the same order.
    if (VThread::currentThreadPointer() == m_thread.get()) {
        send(message, replyTimeout);
        return kVResultOK;
    }
    m_runLoop->performSelector(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VRPCClient::send, message, replyTimeout)), false);
    return kVResultOK;
}

// MARK: - On the client's thread

void VRPCClient::threadBody()
{
    VMutexLocker locker(m_mutex);
    VThread* thread = VThread::currentThreadPointer();
    if ((thread && thread->isCancelled()) || !m_runLoop)
        return;
    VSmartPtr<VRunLoop> loop = m_runLoop;
    if (m_connectTimeout > 0)
        startTimer(m_connectTimeout);
    VSmartPtr<VSocketConnector> connector = m_connector;
    VResult started = connector->connectEndpointAsync(loop, m_endpoint,
        vNetListener<VSmartPtr<VSocketConnector>, int32_t>(this, &VRPCClient::connectDone));
    if (started.m_code != kVResultSocketInProgress) {
        // The step runs from the loop, as a later answer would.
        loop->performSelector(VSmartPtr<VSelectorBase>(
                                  VSelectorWithTarget::create(this, &VRPCClient::connectResult, int32_t(started.m_code))),
            false);
    }
    locker.unlock();
    (void)loop->run();
    locker.relock();
    connector->cancel();
    if (m_connector == connector)
        m_connector = nullptr;
    // A client stopped from its own event and started again belongs to the
    // new loop by now; its state is not this run's to clear.
    if (m_runLoop && m_runLoop != loop)
        return;
    if (m_stream) {
        m_stream->close();
        m_stream = nullptr;
    }
    removeTimer();
}

void VRPCClient::connectDone(VSmartPtr<VSocketConnector>, int32_t result)
{
    connectResult(result);
}

void VRPCClient::connectResult(int32_t result)
{
    VSmartPtr<VRPCClient> protectedThis(this);
    VMutexLocker locker(m_mutex);
    removeTimer();
    VSmartPtr<VSocketConnector> connector = m_connector;
    if (result == kVResultOK && connector && connector->socket()) {
        if (m_stream)
            m_stream->close();
        m_stream = VIOPlistStream::createWithSocket(m_runLoop, connector->socket(), kModule);
        m_stream->startReading(
            vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(this, &VRPCClient::frameRead));
    } else if (result == kVResultOK) {
        result = kVResultFail;
    }
    locker.unlock();
    m_connected.invoke(protectedThis, result);
}

void VRPCClient::send(VSmartPtr<VObject> message, double replyTimeout)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VIOPlistStream> stream = m_stream;
    if (!stream) {
        logMessage(kModule, this, 1, "cannot send message, stream is NULL");
        return;
    }
    // Completions come from the loop later, so the mutex may stay held.
    (void)stream->sendMessage(message.get(),
        vNetListener<VSmartPtr<VIOPlistStream>, int32_t>(this, &VRPCClient::sendDone));
    if (replyTimeout > 0 && m_timer.id() < 0)
        startTimer(replyTimeout);
}

void VRPCClient::sendDone(VSmartPtr<VIOPlistStream>, int32_t result)
{
    if (result < 0)
        reportFailure(result);
}

void VRPCClient::frameRead(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result)
{
    VSmartPtr<VRPCClient> protectedThis(this);
    VMutexLocker locker(m_mutex);
    removeTimer();
    locker.unlock();
    if (result < 0) {
        reportFailure(result);
        return;
    }
    VSmartPtr<VDictionary> dictionary = message.cast<VDictionary>();
    if (!dictionary) {
        logMessage(kModule, this, 1, "mailformed message");
        reportFailure(kVResultFail);
        return;
    }
    m_message.invoke(protectedThis, dictionary);
    locker.relock();
    // A listener may have stopped the client or a new stream may have come.
    if (m_stream == stream)
        stream->startReading(
            vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(this, &VRPCClient::frameRead));
}

void VRPCClient::timerFired(VRunLoop*, int32_t)
{
    VMutexLocker locker(m_mutex);
    // A one-shot timer is gone once it fired; the handle only forgets it.
    m_timer = VRunLoopTimer();
    locker.unlock();
    reportFailure(kVResultTimeout);
}

void VRPCClient::startTimer(double seconds)
{
    m_timer = m_runLoop->addTimer(vNetListener<VRunLoop*, int32_t>(this, &VRPCClient::timerFired), seconds, false,
        "VRPCClient timeout");
}

void VRPCClient::removeTimer()
{
    m_timer.invalidate();
}

void VRPCClient::reportFailure(int32_t result)
{
    m_failure.invoke(VSmartPtr<VRPCClient>(this), result);
}

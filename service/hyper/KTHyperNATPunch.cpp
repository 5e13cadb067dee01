/*
 * Sends one-byte datagrams to consecutive ports of one target until the range is done or a send
 * fails. start makes the stream and enters sendRange, which sends in a loop and returns when the
 * socket is busy; the send's completion, onSent, then enters the loop again at m_nextPort. The
 * ended signal closes both outcomes, and isFinished tells them apart.
 */
#include "service/hyper/KTHyperNATPunch.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"

#include <algorithm>

namespace {

constexpr const char* kModule = "KTHyperNATPunch";
constexpr int32_t kDebug = 3;

}

KTHyperNATPunch::KTHyperNATPunch(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VSocketAddress>& target,
    int64_t firstPort, int64_t portCount, const VSmartPtr<VSocket>& socket, int32_t timeToLive)
    : m_runLoop(runLoop)
    , m_target(target)
    , m_firstPort(firstPort)
    , m_portCount(std::max<int64_t>(portCount, 0))
    , m_socket(socket)
    , m_timeToLive(timeToLive)
    , m_nextPort(firstPort)
{
    m_completion = vNetListener<VSmartPtr<VIOUDPStream>, int32_t>(this, &KTHyperNATPunch::onSent);
}

KTHyperNATPunch::~KTHyperNATPunch()
{
    if (m_stream)
        m_stream->stopWriting();
}

void KTHyperNATPunch::start()
{
    // The stream is kept after the range ends, so an object punches once. Without a socket nothing
    // is sent and ended is not signalled.
    if (m_stream || !m_socket)
        return;
    logMessage(kModule, this, kDebug, "starting local NAT punch");
    m_stream = VIOUDPStream::create(m_socket);
    m_stream->setRunLoop(m_runLoop);
    sendRange();
}

void KTHyperNATPunch::onSent(VSmartPtr<VIOUDPStream> stream, int32_t)
{
    if (stream.get() == m_stream.get())
        sendRange();
}

void KTHyperNATPunch::sendRange()
{
    if (m_ended)
        return;
    // A listener of ended may release the last reference while the signal is still running.
    VSmartPtr<KTHyperNATPunch> protectedThis(this);
    // The end is exclusive: first port 65530 with a count of 10 gives min(65540, 65536), so the
    // last port is 65535.
    int64_t end = std::min<int64_t>(m_firstPort + m_portCount, 65536);
    static const char kPayload[1] = { '1' };
    while (m_nextPort < end) {
        if (m_socket->setTTL(m_timeToLive).m_code < 0)
            logMessage(kModule, this, kDebug, "Failed to set UDP TTL to %d", int(m_timeToLive));
        VSmartPtr<VSocketEndpoint> destination = VSocketEndpoint::create(m_target, m_nextPort);
        VResult result = destination ? m_stream->sendTo(kPayload, 1, destination, m_completion) : VResult(kVResultFail);
        // Advanced before the result is looked at: a datagram in progress is already with the
        // stream, and sending must resume at the port after it.
        ++m_nextPort;
        if (result.m_code == kVResultSocketInProgress)
            return;
        if (result.m_code != 0) {
            logMessage(kModule, this, kDebug, "err %d, terminating", int(result.m_code));
            m_ended = true;
            m_endedSignal.invoke(this);
            return;
        }
    }
    // Both flags are set before the signal, so that a listener already reads isFinished as true.
    m_ended = true;
    m_finished = true;
    logMessage(kModule, this, kDebug, "finished local NAT punch");
    m_endedSignal.invoke(this);
}

/*
 * Runs one thread that waits on a UDP socket, drains the datagrams that are there, parses each
 * into a single reused packet record and calls the handler of the matching target. A target is
 * found by comparing the sender's address with the peers registered beside the sockets; a packet
 * that matches none goes to the listen target, if one is set. The mutex guards the target lists
 * and is held through reading and dispatch, but released during the wait. A socket error ends the
 * loop and is passed on to the targets still registered.
 */
#include "foundation/net/VUDPReceiver.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/threads/VThread.h"

namespace {

constexpr const char* kModule = "VUDPReceiver";
constexpr double kWaitSeconds = 60.0;

}

VUDPReceiver::VUDPReceiver(const VSmartPtr<VSocket>& socket)
    : m_socket(socket)
    , m_packet(new VUDPPacket)
{
}

VUDPReceiver::~VUDPReceiver()
{
    VSmartPtr<VThread> thread;
    {
        VMutexLocker locker(m_mutex);
        thread = m_thread;
    }
    // The thread first, so that the failed wait that the socket's cancel
    // causes ends it quietly.
    if (thread)
        thread->cancel();
    if (m_socket)
        m_socket->cancel();
    // When destruction runs on the receive thread itself the join is left out, since a thread
    // cannot wait for its own end.
    if (thread && thread.get() != VThread::currentThreadPointer())
        thread->join();
    // threadBody parses into this record, so it is freed only after the join.
    delete m_packet;
}

void VUDPReceiver::start()
{
    VMutexLocker locker(m_mutex);
    if (m_thread)
        return;
    // The thread does not hold the receiver: the sockets that share it do, and
    // its destruction ends the thread.
    m_thread = VThread::threadWithMember(this, &VUDPReceiver::threadBody, "VUDPReceiver", false);
    // The local reference keeps the thread object alive once the mutex is released, and starting
    // it unlocked lets threadBody take the mutex at once.
    VSmartPtr<VThread> thread = m_thread;
    locker.unlock();
    thread->start();
}

void VUDPReceiver::setListenTarget(VSocketVUDP* socket)
{
    VMutexLocker locker(m_mutex);
    m_listenTarget = socket;
}

void VUDPReceiver::clearListenTarget(VSocketVUDP* socket)
{
    VMutexLocker locker(m_mutex);
    if (m_listenTarget == socket)
        m_listenTarget = nullptr;
}

void VUDPReceiver::addTarget(VSocketVUDP* socket, VSocketEndpoint* peer)
{
    VMutexLocker locker(m_mutex);
    // The two arrays are parallel: entry n of one belongs to entry n of the other, so both must
    // change under the same lock.
    m_targets.append(socket);
    m_targetPeers.append(peer);
}

void VUDPReceiver::removeTarget(VSocketVUDP* socket)
{
    VMutexLocker locker(m_mutex);
    for (uint64_t index = 0; index < m_targets.count(); ++index) {
        if (m_targets[index] == socket) {
            m_targets.removeObjectAtIndex(index);
            m_targetPeers.removeObjectAtIndex(index);
            return;
        }
    }
}

void VUDPReceiver::threadBody()
{
    VThread* thread = VThread::currentThreadPointer();
    VMutexLocker locker(m_mutex);
    int32_t failure = 0;
    while (!failure && !thread->isCancelled()) {
        // Only the wait runs unlocked, and that is when other threads can add or remove sockets. A
        // removeTarget from another thread therefore cannot return while a handler is running.
        locker.unlock();
        VResult result = m_socket->waitReadable(kWaitSeconds);
        locker.relock();
        if (thread->isCancelled())
            break;
        if (result < 0 && result != kVResultSocketEmpty) {
            logMessage(kModule, this, 3, "VUDPReceiver error %d", int(result));
            failure = result;
            break;
        }
        for (;;) {
            uint64_t length = 0;
            result = m_socket->read(m_buffer, sizeof m_buffer, &length, &m_from);
            // Neither result ends the thread: failure stays 0, so the outer loop goes back to
            // waiting.
            if (result == kVResultSocketEmpty || result == kVResultSocketResetByPeer)
                break;
            // An empty datagram is anybody's to send; it must not end every
            // connection on the socket, so it counts as a malformed packet.
            if (result == kVResultEOF) {
                logMessage(kModule, this, 3, "depacketize failed, ignoring packet");
                continue;
            }
            if (result < 0) {
                if (!thread->isCancelled())
                    logMessage(kModule, this, 3, "VUDPReceiver error %d", int(result));
                failure = result;
                break;
            }
            if (depacketize(*m_packet, m_buffer, uint32_t(length), kVUDPPayloadCapacity) < 0) {
                logMessage(kModule, this, 3, "depacketize failed, ignoring packet");
                continue;
            }
            dispatch(*m_packet);
        }
    }
    if (failure && !thread->isCancelled()) {
        // A handler may remove its socket from the list.
        VTRawArray<VSocketVUDP*> targets = m_targets;
        // The loop walks the copy but looks each pointer up in the live list first, so a socket
        // that an earlier handler removed is not called.
        for (VSocketVUDP* target : targets) {
            bool stillThere = false;
            for (VSocketVUDP* current : m_targets)
                stillThere = stillThere || current == target;
            if (stillThere)
                target->receiverFailed(failure);
        }
        // A listener would otherwise wait for connections that can no
        // longer come.
        if (m_listenTarget)
            m_listenTarget->receiverFailed(failure);
    }
}

void VUDPReceiver::dispatch(VUDPPacket& packet)
{
    VSocketVUDP* target = nullptr;
    for (uint64_t index = 0; index < m_targets.count(); ++index) {
        if (m_targetPeers[index]->isEqual(m_from.get())) {
            target = m_targets[index];
            break;
        }
    }
    if (!target)
        target = m_listenTarget;
    if (!target) {
        logMessage(kModule, this, 3, "no target for packet of type %d from %N, ignoring", int(packet.type),
            static_cast<MObject*>(m_from.get()));
        return;
    }
    switch (packet.type) {
    case VUDPPacketType::connRequest:
        // The handshake handlers get their own copy of the address, because the next read reuses
        // m_from.
        target->handleConnRequest(packet, m_from->copyAs<VSocketEndpoint>());
        return;
    case VUDPPacketType::connAccepted:
        target->handleConnAccepted(packet, m_from->copyAs<VSocketEndpoint>());
        return;
    case VUDPPacketType::connRejected:
        target->handleConnRejected(packet, m_from->copyAs<VSocketEndpoint>());
        return;
    case VUDPPacketType::data:
    case VUDPPacketType::msgFirst:
    case VUDPPacketType::msgMiddle:
    case VUDPPacketType::msgLast:
    case VUDPPacketType::msgSingle:
        target->handleData(packet);
        return;
    case VUDPPacketType::ack:
        target->handleAck(packet);
        return;
    case VUDPPacketType::disconnect:
        target->handleDisconnect();
        return;
    case VUDPPacketType::shiftSeq:
        target->handleShift(packet);
        return;
    }
    logMessage(kModule, this, 3, "unknown packet of type %d, ignoring", int(packet.type));
}

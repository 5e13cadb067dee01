#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VSocket;
class VSocketEndpoint;
class VSocketVUDP;
class VThread;

// The receive thread "VUDPReceiver" of one UDP socket that carries
// reliable-UDP connections. It reads every datagram, parses it and hands it
// to the connection whose peer sent it, or else to the listening socket.
//
// The listening socket and every connection it made share one receiver and
// hold it by strong reference; the receiver knows them by plain pointers,
// which each socket removes when it closes. Handlers run on the receive
// thread with the receiver's mutex held and take the socket's mutex inside
// it; a socket takes the receiver's mutex only after releasing its own.
// Destruction cancels the thread and the UDP socket and joins the thread.
class VUDPReceiver : public VObject {
    V_OBJECT(VUDPReceiver, VObject)
public:
    explicit VUDPReceiver(const VSmartPtr<VSocket>& socket);
    ~VUDPReceiver() override;

    // Starts the thread when there is none.
    void start();
    void setListenTarget(VSocketVUDP* socket);
    // Clears the listening socket only when it is that one.
    void clearListenTarget(VSocketVUDP* socket);
    void addTarget(VSocketVUDP* socket, VSocketEndpoint* peer);
    // By identity.
    void removeTarget(VSocketVUDP* socket);

private:
    void threadBody();
    void dispatch(VUDPPacket& packet);

    VMutexInlineRec m_mutex;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VSocketEndpoint> m_from;
    VSmartPtr<VThread> m_thread;
    VSocketVUDP* m_listenTarget = nullptr;
    VTRawArray<VSocketVUDP*> m_targets;
    VTRawArray<VSocketEndpoint*> m_targetPeers;
    VUDPPacket* m_packet;
    uint8_t m_buffer[kVUDPPacketBufferSize];
};

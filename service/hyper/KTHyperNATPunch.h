#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VIOUDPStream.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>

class VSocket;
class VSocketAddress;

// Opens mappings in the local address translation: one-byte datagrams "1",
// sent with a small IP time-to-live (so they die before they reach anyone),
// from the socket to each port of a range on the target address. The
// time-to-live is left lowered; the owner restores it when it wants to.
//
// Bound to its run loop: a datagram the socket cannot take at once is sent
// when the socket becomes writable, and the range goes on from its
// completion. The owner that hooks ended drops its listener before release.
// Log lines go to the module "KTHyperNATPunch" at debug level.
class KTHyperNATPunch : public VObject {
    V_OBJECT(KTHyperNATPunch, VObject)
public:
    // Ports beyond 65535 are left out of the range.
    KTHyperNATPunch(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VSocketAddress>& target, int64_t firstPort,
        int64_t portCount, const VSmartPtr<VSocket>& socket, int32_t timeToLive);
    ~KTHyperNATPunch() override;

    // (punch) once the range has been sent or sending it ended on an error;
    // it may come inside start.
    using EndedSignal = VCallback<KTHyperNATPunch*>;

    void start();
    EndedSignal& endedSignal() { return m_endedSignal; }

    int64_t nextPort() const { return m_nextPort; }
    bool isFinished() const { return m_finished; }

private:
    void sendRange();
    void onSent(VSmartPtr<VIOUDPStream> stream, int32_t result);

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VSocketAddress> m_target;
    int64_t m_firstPort = 0;
    int64_t m_portCount = 0;
    VSmartPtr<VSocket> m_socket;
    int32_t m_timeToLive = 0;
    int64_t m_nextPort = 0;
    bool m_finished = false;
    bool m_ended = false;
    VSmartPtr<VIOUDPStream> m_stream;
    VSmartPtr<VIOUDPStreamSendCompletion> m_completion;
    EndedSignal m_endedSignal;
};

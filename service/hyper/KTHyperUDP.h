#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VIOUDPStream.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>
#include <vector>

class KTHyperClock;
class KTHyperTimer;
class VArray;
class VData;
class VDictionary;
class VMutableArray;
class VMutableData;
class VSocket;
class VSocketEndpoint;
class VString;

// How the outside world sees this computer's UDP socket. The object binds
// one UDP socket, sends small probes from it to the tunnel service's UDP
// servers (one target at a time, every 0.1 s, at most 10 per target), reads
// the address and port each server saw in its reply and from two replies
// tells the kind of address translation in front of this computer and the
// endpoints on which a peer can reach the socket ("udp://address:port").
//
// Bound to its run loop: made, started, stopped and released there; name
// resolutions, datagrams and timers all arrive on that loop, so the object
// takes no lock. finished or failed is signalled at most once per run, and
// either stops the object; the owner keeps it for its socket afterwards.
// Log lines go to the module "KTHyperUDP" at debug level.
class KTHyperUDP : public VObject {
    V_OBJECT(KTHyperUDP, VObject)
public:
    // The kinds of address translation ("nat" of the candidates).
    enum NATKind : int64_t {
        kNATNone = 0,
        kNATSamePort = 1,
        kNATPortUp = 2,
        kNATPortDown = 3,
        kNATRandomPort = 4,
        kNATAddressChanges = 5,
        kNATUnknown = 6,
    };

    // (udp, NAT kind, candidate URL strings)
    using FinishedSignal = VCallback<KTHyperUDP*, int64_t, VSmartPtr<VArray>>;
    using FailedSignal = VCallback<KTHyperUDP*>;

    static constexpr double kRepeatSeconds = 0.1;
    // Probes per target before the next target is tried.
    static constexpr int64_t kMaxTries = 10;
    // A probe beyond this length is logged; it still goes out.
    static constexpr uint64_t kMaxProbeLength = 1400;
    // The ports tried when no list is configured: 9997 to 10019.
    static std::vector<int64_t> defaultPortList();

    // targets are VHostEndpoint objects in the tunnel list's order.
    KTHyperUDP(const VSmartPtr<VString>& sessionId, const VSmartPtr<VArray>& targets,
        const std::vector<int64_t>& portList, bool portListConfigured, double failSeconds);
    ~KTHyperUDP() override;

    // Where the timers come from (the run loop's unless set); set before start.
    void setClock(const VSmartPtr<KTHyperClock>& clock);
    // Resolves every target on the loop, then binds and probes. An empty
    // target list fails at once.
    void start(const VSmartPtr<VRunLoop>& runLoop);
    // Safe more than once; the socket stays.
    void stop();

    const VSmartPtr<VSocket>& socket() const { return m_socket; }
    const VSmartPtr<VSocketEndpoint>& localEndpoint() const { return m_localEndpoint; }
    // The resolved targets that are probed, in order.
    const std::vector<VSmartPtr<VSocketEndpoint>>& resolvedTargets() const { return m_resolved; }
    bool isDone() const { return m_done; }

    // One received datagram and its sender, as the socket's reader hands it
    // on: read, matched to its target, stored and evaluated.
    void receiveDatagram(const VSmartPtr<VSocketEndpoint>& sender, const void* bytes, uint64_t length);

    // The kind and the candidates for an earlier mapped endpoint (address,
    // port) and a later one; candidates outside ports 1 to 65535 are left
    // out.
    static int64_t predictCandidates(const VSmartPtr<VString>& earlierAddress, int64_t earlierPort,
        const VSmartPtr<VString>& laterAddress, int64_t laterPort, const VSmartPtr<VMutableArray>& candidates,
        const void* logObject = nullptr);

    FinishedSignal& finishedSignal() { return m_finishedSignal; }
    FailedSignal& failedSignal() { return m_failedSignal; }

private:
    void onResolved(int32_t requestId, VSmartPtr<VString> host, VSmartPtr<VArray> addresses);
    void bindSocket();
    void sendProbe(size_t target);
    void sendDatagram(const VData* datagram, const VSmartPtr<VSocketEndpoint>& destination);
    void onDatagram(VSmartPtr<VIOUDPStream> stream, VSmartPtr<VSocketEndpoint> sender, VSmartPtr<VMutableData> data,
        int32_t result);
    void onRepeat(VRunLoop* runLoop, int32_t timerId);
    void onFail(VRunLoop* runLoop, int32_t timerId);
    void advanceTarget();
    // Answers true when the run ended.
    bool evaluate(size_t replied);
    void finish(int64_t kind, const VSmartPtr<VArray>& candidates);
    void fail();
    bool isInterfaceAddress(const VSmartPtr<VString>& address) const;

    VSmartPtr<VString> m_sessionId;
    VSmartPtr<VArray> m_targets;
    std::vector<int64_t> m_portList;
    bool m_portListConfigured = false;
    double m_failSeconds = 15.0;
    VSmartPtr<KTHyperClock> m_clock;
    VSmartPtr<VRunLoop> m_runLoop;
    // Per target of the list until resolution ends; the resolved ones after.
    std::vector<VSmartPtr<VSocketEndpoint>> m_resolved;
    std::vector<VSmartPtr<VDictionary>> m_replies;
    std::vector<int64_t> m_tries;
    size_t m_current = 0;
    std::vector<int64_t> m_requests;
    size_t m_answered = 0;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VSocketEndpoint> m_localEndpoint;
    VSmartPtr<VIOUDPStream> m_stream;
    VSmartPtr<KTHyperTimer> m_repeatTimer;
    VSmartPtr<KTHyperTimer> m_failTimer;
    bool m_started = false;
    bool m_done = false;
    VSmartPtr<VRunLoopResolveHandler> m_resolveHandler;
    VSmartPtr<VIOUDPStreamDatagramHandler> m_datagramHandler;
    FinishedSignal m_finishedSignal;
    FailedSignal m_failedSignal;
};

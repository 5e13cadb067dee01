#pragma once

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/MKTPTransportCallback.h"
#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VOutboxMutex.h"

#include <cstdint>

class VWriteByteBuffer;

// The half of the link to the agent's user server that carries what comes
// back from the agent. It hears the link's receive side: control records go
// on unchanged to the peer, channel bytes to the peer's stream of the same
// channel, and the agent's control packets become signals for the session
// server. Everything runs on the link's reader thread.
//
// The half's lock guards its two references only and is never held across a
// call out: the signals are raised after it is let go of (it queues them,
// VOutboxMutex), and the peer's send side is called with it released, so a
// peer that waits for its viewer never holds a caller of disconnect, and a
// listener may take a lock of its own and call back into the half from any
// thread. Records keep their order under the send lock, which only the
// writer of a record takes. The link's listeners hold the half; disconnect
// silences them without waiting for a call under way, and the link lets go
// of them when it goes.
class KTPServerUserProxyU2R : public VObject, public MKTPTransportCallback {
    V_OBJECT(KTPServerUserProxyU2R, VObject, MKTPTransportCallback)
public:
    KTPServerUserProxyU2R(const VSmartPtr<KTPTransportSrc>& linkSrc, const VSmartPtr<KTPTransportDest>& remoteDest);
    ~KTPServerUserProxyU2R() override;

    // Stops listening to the link and lets go of the peer's send side.
    void disconnect();

    void onData(int64_t channel, const uint8_t* bytes, uint64_t length) override;

    VCallback<int64_t> netInfoRequest;
    VCallback<int32_t> askAuthAnswer;
    VCallback<> sas;
    VCallback<bool, VSmartPtr<VString>> stateChange;
    VCallback<> curtainQuery;
    VCallback<int32_t> failure;

private:
    void onRecord(int32_t type, const uint8_t* body, uint64_t length);
    void onNetInfoRequest(int64_t interval);
    void onAskAuthResult(int32_t result);
    void onChannelPriority(int64_t channel, int32_t priority);
    void onSAS();
    void onStateChange(bool set, VSmartPtr<VString> text);
    void onCurtainQuery();
    // Raises a signal after this thread's outermost release of the lock,
    // holding the half until then.
    template <class Signal, class... Args> void raise(Signal& signal, Args... arguments)
    {
        VSmartPtr<KTPServerUserProxyU2R> protectedThis(this);
        m_lock.defer([protectedThis, &signal, arguments...] { signal.invoke(arguments...); });
    }

    // The peer's send side, or null once disconnected.
    VSmartPtr<KTPTransportDest> remoteDest();

    VOutboxMutex m_lock;
    // Held by the thread that writes a record, across the write alone.
    VMutexInlineRec m_sendLock;
    VSmartPtr<KTPTransportDest> m_remoteDest;
    VSmartPtr<KTPTransportSrc> m_linkSrc;
};

// The half that writes to the link everything bound for the agent: channel
// opens and closes, the peer's channel bytes and the service's control
// packets. Each packet is built whole and written with one call under the
// send lock, so packets of different threads never interleave; only writers
// take it. The half's lock guards its references and is never held across a
// call out, so disconnect closes the link's output at once, which ends a
// write that waits for an agent that does not read.
class KTPServerUserProxyR2U : public VObject, public MKTPTransportCallback {
    V_OBJECT(KTPServerUserProxyR2U, VObject, MKTPTransportCallback)
public:
    KTPServerUserProxyR2U(const VSmartPtr<KTPTransportSrc>& remoteSrc, const VSmartPtr<KTPTransportSrc>& linkSrc,
        const VSmartPtr<VInputStream>& linkInput, const VSmartPtr<VOutputStream>& linkOutput,
        const VSmartPtr<KTPServerUserProxyU2R>& userToRemote);
    ~KTPServerUserProxyR2U() override;

    // Cancels the link's receive side and lets go of everything it holds.
    void disconnect();

    VResult requestOpenChannel(int64_t channel, const uint8_t* parameters, uint64_t length);
    VResult closeChannel(int64_t channel);
    // The peer's bytes of a proxied channel, on the peer connection's
    // reader thread.
    void onData(int64_t channel, const uint8_t* bytes, uint64_t length) override;

    VResult sendNetworkFigures(int64_t rtt, int64_t rate, int64_t buffered);
    VResult sendCredentials(int32_t method, const VSmartPtr<VDictionary>& dictionary);
    VResult sendCurtainStatus(bool locked, bool lockAvailable, int32_t result);
    VResult sendPeerInfo(const VSmartPtr<VDictionary>& dictionary);

    VCallback<int32_t> failure;

private:
    VResult sendRecord(int32_t type, const VWriteByteBuffer& body);
    VResult sendControlPacket(uint8_t type, const VWriteByteBuffer& payload);
    VResult writePacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length);

    VMutexInlineRec m_lock;
    // Held by the thread that writes a packet, across the write alone.
    VMutexInlineRec m_sendLock;
    VSmartPtr<KTPTransportSrc> m_remoteSrc;
    VSmartPtr<KTPTransportSrc> m_linkSrc;
    VSmartPtr<KTPServerUserProxyU2R> m_userToRemote;
    VSmartPtr<VInputStream> m_linkInput;
    VSmartPtr<VOutputStream> m_linkOutput;
};

#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VIORelay.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"
#include "foundation/threads/VThread.h"

#include <cstdint>

// One direction of a threaded relay: a thread ("KTPRelaySingle") that reads
// what the input has, at most 16384 bytes at a time, and writes it to the
// output. A read time-out is no failure; any other error ends the direction
// and raises the failure event once, unless the direction was stopped.
class KTPRelaySingle : public VObject {
    V_OBJECT(KTPRelaySingle, VObject)
public:
    static constexpr uint64_t kReadLength = 16384;

    KTPRelaySingle(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output);
    ~KTPRelaySingle() override;

    void start();
    void stop();

    VCallback<KTPRelaySingle*, int32_t> failure;

private:
    void run();

    VMutexInlineRec m_lock;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<VThread> m_thread;
    bool m_stopped = false;
};

// Relays a peer's stream pair to a TCP service of this machine on 127.0.0.1,
// optionally decrypting what the peer sends and encrypting what goes back
// (AES-128-CBC, zero initialisation vector), which happens when the mode is
// 1 and a key exists. Loop-driven, the copying runs on the session server's
// run loop over a VIORelay; threaded, on a pair of KTPRelaySingle threads.
// start and the loop's completions run on the run loop's thread; stop may
// be called from any thread (the sockets, relay and threads it ends are kept
// under the relay's lock, which is not held while they are stopped).
class KTPRelayServer : public VObject {
    V_OBJECT(KTPRelayServer, VObject)
public:
    static constexpr int32_t kMaxReceiveBuffer = 131072;

    KTPRelayServer(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& peerInput,
        const VSmartPtr<VOutputStream>& peerOutput, uint16_t port, int32_t encryption, const VSmartPtr<VData>& key,
        bool threaded);
    ~KTPRelayServer() override;

    void start();
    void stop();

    uint16_t port() const { return m_port; }
    bool isEncrypted() const { return m_encryption == 1 && m_key; }

    // (relay, result), once per failure.
    VCallback<KTPRelayServer*, int32_t> failure;

private:
    void connected(VSmartPtr<VSocket> socket, int32_t result);
    void startCopying();
    bool isStopped();
    void relayFailed(VIORelay* relay, int32_t result);
    void singleFailed(KTPRelaySingle* single, int32_t result);
    void fail(int32_t result);

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VInputStream> m_peerInput;
    VSmartPtr<VOutputStream> m_peerOutput;
    const bool m_threaded;
    const int32_t m_encryption;
    VSmartPtr<VData> m_key;
    const uint16_t m_port;
    VSmartPtr<VSocketEndpoint> m_localEndpoint;
    VSmartPtr<VSocket> m_localSocket;
    VSmartPtr<VIORelay> m_relay;
    VSmartPtr<KTPRelaySingle> m_peerToLocal;
    VSmartPtr<KTPRelaySingle> m_localToPeer;
    VMutexInlineRec m_lock;
    bool m_copying = false;
    bool m_stopped = false;
};

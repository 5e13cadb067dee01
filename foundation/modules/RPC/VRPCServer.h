#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VSocket.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <functional>
#include <sys/types.h>

class VArray;
class VMutableArray;
class VMutableDictionary;
class VRPCServer;
class VRunLoop;
class VServerSocket;
class VThread;

// One accepted connection of a VRPCServer: its socket, its framed stream
// (cleared once the client is dropped), when it was accepted, and the user
// and process of the peer as the kernel recorded them at connection time,
// which the owner's message handlers use to decide what the peer may do.
class VRPCServerClient : public VObject {
    V_OBJECT(VRPCServerClient, VObject)
public:
    VRPCServerClient(const VSmartPtr<VSocket>& socket, const VSmartPtr<VIOPlistStream>& stream, double acceptTime,
        uid_t user, pid_t process);
    ~VRPCServerClient() override;

    VSmartPtr<VSocket> socket() const { return m_socket; }
    VSmartPtr<VIOPlistStream> stream() const { return m_stream; }
    // Seconds since 2001-01-01 (wall clock).
    double acceptTime() const { return m_acceptTime; }
    uid_t user() const { return m_user; }
    pid_t process() const { return m_process; }

    VSmartPtr<VString> description() const override;

private:
    friend class VRPCServer;

    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VIOPlistStream> m_stream;
    double m_acceptTime;
    uid_t m_user;
    pid_t m_process;
};

// The accepting end of the local RPC (framing as in VRPCClient). It listens
// on one or more local stream sockets, keeps one VRPCServerClient per
// accepted connection, delivers every received message object with the
// client it came from, sends messages to a chosen client, and reports
// clients that come and go.
//
// Accepting, receiving, sending, disconnecting and all four events run on
// the server's own loop and thread "VRPCServer" while it is started;
// sendMessage and disconnectClient may be called from any thread and only
// post to that loop (from the server's own events a send goes out at once).
// The mutex guards the loop, the thread and the clients.
//
// Before a client is made, the peer's user and process are read from the
// kernel; a peer whose credentials cannot be read, or that the admission
// predicate refuses, is closed and logged and raises no event. A listening
// socket whose accept fails for want of descriptors, an aborted connection
// or an interruption tries again after 100 ms; only a listening socket that
// is closed or broken stops accepting, with the failure event.
class VRPCServer : public VObject {
    V_OBJECT(VRPCServer, VObject)
public:
    using ClientSignal = VCallback<VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient>>;
    using MessageSignal = VCallback<VSmartPtr<VRPCServer>, VSmartPtr<VRPCServerClient>, VSmartPtr<VObject>>;
    using FailureSignal = VCallback<VSmartPtr<VRPCServer>, int32_t>;
    // Whether a peer of that user and process may connect; called on the
    // server's thread.
    using AdmissionPredicate = std::function<bool(uid_t user, pid_t process)>;

    static constexpr int32_t kBacklog = 100;
    static constexpr double kAcceptRetryDelay = 0.1;

    // Starts every socket listening.
    explicit VRPCServer(const VSmartPtr<VArray>& serverSockets);
    ~VRPCServer() override;

    static VSmartPtr<VRPCServer> create(const VSmartPtr<VArray>& serverSockets);

    // Set before start; without one every peer whose credentials can be read
    // is admitted.
    void setAdmissionPredicate(AdmissionPredicate predicate);

    void start();
    void stop();
    void sendMessage(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VObject>& message);
    // Closes the client without a client-disconnected event.
    void disconnectClient(const VSmartPtr<VRPCServerClient>& client);

    // The clients connected now (a copy).
    VSmartPtr<VArray> clients();

    // Whether a failed accept means that the listening socket will never
    // accept again (else it is tried again after kAcceptRetryDelay).
    static bool isTerminalAcceptFailure(VServerSocket* listener, int32_t result);

    ClientSignal& clientConnectedSignal() { return m_clientConnected; }
    MessageSignal& messageSignal() { return m_message; }
    ClientSignal& clientDisconnectedSignal() { return m_clientDisconnected; }
    FailureSignal& failureSignal() { return m_failure; }

private:
    void threadBody();
    void acceptNext(VSmartPtr<VServerSocket> listener);
    void accepted(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket);
    void admit(VSmartPtr<VServerSocket> listener, VSmartPtr<VSocket> socket);
    void frameRead(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result);
    void send(VSmartPtr<VRPCServerClient> client, VSmartPtr<VObject> message);
    void sendDone(VSmartPtr<VIOPlistStream> stream, int32_t result);
    void disconnect(VSmartPtr<VRPCServerClient> client);
    VSmartPtr<VRPCServerClient> clientForStream(const VIOPlistStream* stream);
    // Drops the client from the dictionary and clears its stream; true when it
    // was there.
    bool drop(const VSmartPtr<VRPCServerClient>& client);

    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableArray> m_serverSockets;
    VSmartPtr<VMutableDictionary> m_clients;
    // Listening sockets whose accepts failed transiently, so that each
    // streak of failures is logged once.
    VSmartPtr<VMutableArray> m_retrying;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VThread> m_thread;
    AdmissionPredicate m_admission;
    ClientSignal m_clientConnected;
    MessageSignal m_message;
    ClientSignal m_clientDisconnected;
    FailureSignal m_failure;
};

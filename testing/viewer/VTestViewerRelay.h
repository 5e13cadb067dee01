#pragma once

#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestRFB.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ktptest {

class Viewer;

// A connection of the test viewer to a running service that asks the session
// to relay it to a TCP service of that machine and then speaks that
// service's own protocol through it. It authenticates with the access code
// (records 11 to 17) without switching the session to encrypted records, asks
// for a relay of the connection itself (record 2: in place, unencrypted, the
// service's port) and reads the answer (record 3); the bytes behind the
// answer belong to the local service. Blocking calls with deadlines, one
// caller at a time; no threads of its own.
class ViewerRelay {
public:
    ViewerRelay();
    ~ViewerRelay();
    ViewerRelay(const ViewerRelay&) = delete;
    ViewerRelay& operator=(const ViewerRelay&) = delete;

    // TCP to the address ("127.0.0.1") and port.
    bool connect(const std::string& address, int port, double seconds = 10);
    // The hello of version 1.4.0, answered by the server's.
    bool hello();
    // Hello (unless done), the remote-control intent and the access-code
    // exchange; true once the server accepted the code.
    bool authenticate(const std::string& accessCode, double seconds = 20);
    // Asks for the relay of this connection to the local service on the
    // port; true when the answer came, whatever it said (relayResult: 0 when
    // the relay runs, else the server's refusal).
    bool requestRelay(uint16_t servicePort, double seconds = 20);
    int32_t relayResult() const { return m_relayResult; }
    bool relayEncrypted() const { return m_relayEncrypted; }

    // Through a running relay: the bytes to the local service, and exactly
    // the count of its bytes within the time.
    bool send(const Bytes& bytes);
    bool receive(size_t count, Bytes* bytes, double seconds = 20);
    // The viewer's side of the RFB handshake through the relay (VTestRFB.h):
    // security type None without a password, else VNC authentication with
    // it; each read within the time.
    bool rfbHandshake(const std::string& password, RFBServerInit* init, double seconds = 20);
    // Whether the far side closed the connection within the time.
    bool waitClosed(double seconds = 20);
    void close();

    // The server's error record met instead of an answer (code 0 without).
    int64_t errorCode() const { return m_session.errorCode(); }
    const std::string& errorText() const { return m_session.errorText(); }
    const std::string& failure() const { return m_failure.empty() ? m_session.failure() : m_failure; }
    // Keeps why the last call failed (failure()); always false.
    bool fail(const std::string& why);

private:
    // The connection, its hello and authentication, and its records.
    RemoteViewer m_session;
    // What arrived behind the relay's answer and since, not yet read.
    Bytes m_pending;
    bool m_relaying = false;
    int32_t m_relayResult = -1;
    bool m_relayEncrypted = false;
    std::string m_failure;
};

}

#pragma once

#include "testing/ktp/VTestKTPCoder.h"

#include <functional>
#include <string>

namespace ktptest {

// What a VNC server's ServerInit said.
struct RFBServerInit {
    int width = 0;
    int height = 0;
    std::string name;
};

// The viewer's side of the RFB 3.8 handshake with security type None over a
// byte transport: ProtocolVersion both ways, the security types, the choice
// of None (1), the SecurityResult, ClientInit (shared) and ServerInit. send
// writes all the bytes; receive reads exactly the count within its own
// deadline. false with the reason when a step does not hold.
bool rfbHandshake(const std::function<bool(const Bytes&)>& send,
    const std::function<bool(size_t, Bytes*)>& receive, RFBServerInit* init, std::string* failure);

// The same with a password: VNC authentication (2) instead of None, the
// server's 16-byte challenge answered with DES under the password's first
// eight bytes (each byte's bits mirrored, as VNC keys are). A refusal fails
// with the server's reason.
bool rfbHandshake(const std::function<bool(const Bytes&)>& send,
    const std::function<bool(size_t, Bytes*)>& receive, const std::string& password, RFBServerInit* init,
    std::string* failure);

// The answer to a VNC authentication challenge; empty when libcrypto cannot
// make it.
Bytes vncAuthResponse(const std::string& password, const Bytes& challenge);

}

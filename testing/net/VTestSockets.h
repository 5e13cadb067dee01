#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"

#include <string>

// Connected socket pairs on loopback for tests: one end accepted by a
// listener, the other connected to it, both non-blocking.
struct VTestSocketPair {
    VSmartPtr<VSocket> accepted;
    VSmartPtr<VSocket> connected;
    explicit operator bool() const { return accepted && connected; }
};

// A TCP pair over 127.0.0.1 on a port the system picks.
VTestSocketPair makeLoopbackTCPPair();
// A Unix-domain pair over a socket file of that name in the test's host root.
VTestSocketPair makeUnixPair(const std::string& name);

// A listener on 127.0.0.1 (port 0: the system picks one) or on a socket file
// in the test's host root; null on failure.
VSmartPtr<VServerSocket> makeLoopbackListener(int port = 0);
VSmartPtr<VServerSocket> makeUnixListener(const std::string& name);
// The path of a socket file of that name in the test's host root, removed
// first when it exists.
std::string testSocketPath(const std::string& name);

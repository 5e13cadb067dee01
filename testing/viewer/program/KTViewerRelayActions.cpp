// The relay action: a second connection to the service, relayed by the
// session to the VNC server on the port of that machine, which then speaks
// RFB up to the ServerInit; the server's name and size are printed.
#include "testing/viewer/program/KTViewerActions.h"
#include "testing/viewer/VTestViewerRelay.h"

#include <cstdio>
#include <cstdlib>

namespace {

using ktptest::RemoteViewer;
using ktptest::ViewerRelay;

int relayVNC(RemoteViewer& viewer, const std::string& argument, double timeout)
{
    char* end = nullptr;
    long port = strtol(argument.c_str(), &end, 10);
    if (argument.empty() || *end || port < 1 || port > 65535) {
        fprintf(stderr, "viewer: --relay-vnc takes a port, not %s\n", argument.c_str());
        return 2;
    }
    ViewerRelay relay;
    if (!relay.connect(viewer.address(), viewer.port(), timeout) || !relay.authenticate(viewer.accessCode(), timeout)
        || !relay.requestRelay(uint16_t(port), timeout)) {
        fprintf(stderr, "viewer: %s\n", relay.failure().c_str());
        return 1;
    }
    if (relay.relayResult() != 0) {
        fprintf(stderr, "viewer: the relay to port %ld was refused: %d\n", port, int(relay.relayResult()));
        return 3;
    }
    ktptest::RFBServerInit init;
    if (!relay.rfbHandshake("", &init, timeout)) {
        fprintf(stderr, "viewer: %s\n", relay.failure().c_str());
        return 1;
    }
    printf("viewer: relayed VNC server \"%s\" %d x %d\n", init.name.c_str(), init.width, init.height);
    return 0;
}

const bool registered = ktviewer::addAction({ "--relay-vnc", "PORT", relayVNC });

}

/*
 * Drives a scanner probe by hand against a peer whose whole answer is already known. A socket pair
 * stands in for the network: the input is written to one end, and the probe gets the other as an
 * already connected socket. It is then stepped until it finishes or its step budget runs out, and
 * the final state is checked.
 */
#include "service/discovery/VNetScannerService.h"

#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Arbitrary peer bytes into the RFB, SSH and AMT probes' steps: the first
// byte picks the probe, the rest is what the peer sends before it closes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool muted = [] {
        if (VSmartPtr<VLogger> logger = VLogger::sharedLogger()) {
            logger->muteModule(VSTR("VNetScannerService"));
            logger->muteModule(VSTR("VNetScannerServiceAMT"));
        }
        return true;
    }();
    (void)muted;
    if (size < 1 || size > 65536)
        return 0;
    static const int32_t kinds[] = { VNetScannerService::kKindRFB, VNetScannerService::kKindSSH,
        VNetScannerService::kKindAMT };
    int32_t kind = kinds[data[0] % 3];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    VSmartPtr<VSocket> socket = newObject<VSocketPosix>(pair[0], 0,
        VSocketEndpoint::createWithIPString(VSTR("127.0.0.1"), 16992));
    // The peer's bytes wait in the pair before the probe reads them.
    size_t sent = 0;
    while (sent < size - 1) {
        ssize_t count = write(pair[1], data + 1 + sent, size - 1 - sent);
        if (count <= 0)
            break;
        sent += size_t(count);
    }
    // Closing the write side lets the probe see the end of the stream after the last byte, while
    // the pair's other direction stays open for what it sends.
    shutdown(pair[1], SHUT_WR);

    VSmartPtr<VNetScannerService> probe = VNetScannerService::create(kind, 16992, false, 0, 0);
    probe->setSocket(socket);
    probe->setState(VNetScannerService::kStateConnected);
    probe->setLastActivity(VNetScannerService::now());
    // The budget grows with the input, so a 10-byte input gets at most 74 steps and a stuck probe
    // cannot loop forever.
    for (size_t steps = 0; steps < size + 64 && probe->state() != VNetScannerService::kStateFinished; ++steps)
        probe->step(0.0);
    if (kind != VNetScannerService::kKindAMT && probe->state() != VNetScannerService::kStateFinished)
        abort();
    // The size includes the selector byte, so a valid SSH answer needs at least four peer bytes,
    // the first an S.
    if (kind == VNetScannerService::kKindSSH && probe->valid() && (size < 5 || data[1] != 'S'))
        abort();
    socket->cancel();
    close(pair[1]);
    return 0;
}

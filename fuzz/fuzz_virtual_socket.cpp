// Feeds arbitrary bytes to the reader of a virtual-socket dispatcher, as a
// peer would send them: the dispatcher listens as the remote-control server
// does (port 0 with a backlog of one, port 1 without a limit) and has one
// connect of its own under way, and the application side accepts and reads
// whatever the input opens, until the reader has reached the end of it.

#include "fuzz/VFuzzLog.h"
#include "fuzz/VFuzzLoop.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/net/VSocketDispatcherVirtual.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketHandleVirtual.h"
#include "foundation/net/VSocketVirtual.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxAccepted = 8;

void drain(const VSmartPtr<VSocketVirtual>& socket)
{
    uint8_t buffer[4096];
    for (;;) {
        uint64_t got = 0;
        if (socket->receive(buffer, sizeof buffer, &got, nullptr).m_code != kVResultOK || got == 0)
            return;
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::silenceLogger();
    // A line per frame would cost more than the frame.
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "VSocketDispatcherVirtual", "VSocketHandleVirtual", "VSocketVirtual" })
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<VSocketDispatcherVirtual> dispatcher
        = VSocketDispatcherVirtual::create(VSmartPtr<VInputStream>(VDataInputStream::inputStreamWithBytes(data, size)),
            VSmartPtr<VOutputStream>(VDataOutputStream::outputStreamWithData(VMutableData::data())));
    VSmartPtr<VSocketVirtual> control = dispatcher->createSocket(0);
    (void)control->listen(1);
    VSmartPtr<VSocketVirtual> service = dispatcher->createSocket(1);
    (void)service->listen(-1);
    std::vector<VSmartPtr<VSocketVirtual>> sockets;
    VSmartPtr<VSocketVirtual> outgoing = dispatcher->createSocket(0);
    (void)outgoing->connect(VSocketEndpoint::createIPv4(0, 1));
    sockets.push_back(outgoing);
    dispatcher->start();

    // The reader ends at the end of the input (or at an error frame) by
    // failing every handle; until then the accepted connections are read so
    // that it never waits for room.
    while (service->handle()->state() != VSocketHandleVirtual::kStateFailed) {
        for (VSocketVirtual* listener : { control.get(), service.get() }) {
            VSmartPtr<VSocket> accepted;
            if (sockets.size() < kMaxAccepted && listener->accept(&accepted).m_code == kVResultOK)
                sockets.push_back(accepted.cast<VSocketVirtual>());
        }
        for (const VSmartPtr<VSocketVirtual>& socket : sockets)
            drain(socket);
        std::this_thread::yield();
    }
    for (const VSmartPtr<VSocketVirtual>& socket : sockets) {
        uint64_t sent = 0;
        (void)socket->send("x", 1, &sent, nullptr);
        drain(socket);
    }
    dispatcher->cancel();
    // The reader holds the dispatcher until it ends, on its own thread: the
    // input ends once both are gone, so that the last release and what it
    // frees happen within it and not during the next input's leak check.
    sockets.clear();
    outgoing = nullptr;
    service = nullptr;
    control = nullptr;
    dispatcher = nullptr;
    if (!vfuzz::awaitGone("VSocketDispatcherVirtual", 10.0)) {
        fprintf(stderr, "a dispatcher outlived its input\n");
        abort();
    }
    return 0;
}

/*
 * Takes a fresh input server module through accept, start, attach, feed and stop for each input,
 * with its channel stream replaced by one that drops what is written. The event poster is shared
 * by all inputs, so each run ends by draining the main thread's queue and clearing the poster.
 */
#include "Engine/KTP/Modules/Input/KTPInputServer.h"
#include "Engine/KTP/Modules/Video/KTDisplayManager.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/io/VOutputStream.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "host/CoreGraphics/fake/VHostCGEventFake.h"
#include "host/Foundation/VHostMainThread.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"

#include <cstddef>
#include <cstdint>

// Arbitrary messages into the input module with the recording event poster.
// The input is a run of messages, each one length byte and that many bytes;
// the first byte picks the mode (bit 0 root mode, bit 1 observe mode, bit 2
// no shared display manager).

namespace {

class DiscardStream : public VOutputStream {
    V_OBJECT(DiscardStream, VOutputStream)
public:
    // Reports success for every write, so the module never meets a failing stream here.
    VResult write(const void*, uint64_t) override { return kVResultOK; }
};

class FuzzInputServer : public KTPInputServer {
    V_OBJECT(FuzzInputServer, KTPInputServer)
public:
    void attach() { setChannelStream(newObject<DiscardStream>()); }
    VResult feed(const uint8_t* bytes, uint64_t length)
    {
        // The base class's lock is held for the whole of handleMessage.
        VMutexLocker locker(m_lock);
        return handleMessage(bytes, length);
    }
};

std::shared_ptr<VHostCGEventFake> gEvents;

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // gEvents also marks the set-up as done: only the first input with a mode byte installs the
    // fakes.
    if (!gEvents) {
        gEvents = VHostCGEventFake::install();
        auto displays = VHostCGDisplayConfigFake::install();
        VHostCGDisplayConfigFake::Display display;
        display.identifier = 1;
        display.modes = { VHostCGDisplayConfigFake::mode(1, 1440, 900) };
        display.currentModeID = 1;
        displays->setDisplays({ display });
    }
    uint8_t mode = data[0];
    VHostCGEventSetRootModeForTesting(mode & 1);
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setObserveMode(mode & 2);
    // This bit is inverted: mode 5 means root mode on, observe mode off and no shared display
    // manager.
    params->setUsesSharedDisplayManager(!(mode & 4));
    params->setSystemEventInjection(newObject<VSystemEventInjectionMac>());
    params->setDisplayManager(KTDisplayManager::create());
    {
        // The inner block drops this reference before params is released and the queue drained.
        VSmartPtr<FuzzInputServer> module = newObject<FuzzInputServer>();
        (void)module->accept(1, reinterpret_cast<const uint8_t*>("INPUT"), 5);
        module->start(newObject<KTPChannelParams>(params, 1, nullptr, nullptr, nullptr));
        module->attach();
        size_t position = 1;
        while (position < size) {
            size_t length = data[position++];
            // A length past the end is cut to what is left: 200 with 6 bytes remaining feeds 6.
            // Zero feeds an empty message.
            if (length > size - position)
                length = size - position;
            (void)module->feed(data + position, length);
            position += length;
        }
        module->stop();
    }
    params = nullptr;
    // Drained before the clear, so that events posted by pending work are cleared too.
    while (VHostMainThread::runPending() > 0) { }
    gEvents->clear();
    return 0;
}

#include "Engine/KTP/KTPMultichannelDest.h"
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "foundation/base/VConsole.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VThread.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class NullStream : public VOutputStream {
    V_OBJECT(NullStream, VOutputStream)
public:
    VResult write(const void*, uint64_t) override { return kVResultOK; }
};

uint32_t u32(const uint8_t* bytes)
{
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPMultichnlWrt"));
    return 0;
}

// Sequences of channel writes, flight-tracking switches and flight records
// (any counts, any times, wrapping or not) into a running writer: the figures
// stay consistent and nothing divides by zero or overflows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(newObject<NullStream>());
    writer->setFlightTracking(true);
    writer->start();
    std::vector<uint8_t> payload(70000, 0x42);
    int64_t written = 0;
    int64_t chunks = 0;
    size_t position = 0;
    while (position < size) {
        uint8_t op = data[position++];
        switch (op % 4) {
        case 0: {
            if (size - position < 3)
                break;
            uint64_t n = 1 + ((uint64_t(data[position]) | uint64_t(data[position + 1]) << 8) % 69999);
            int64_t channel = data[position + 2] % 4;
            position += 3;
            if (writer->channelStream(channel)->write(payload.data(), n) < 0)
                abort();
            written += int64_t(n);
            // A write lands in the channel's ring in at most two runs (to the
            // ring's end, then from its start), each published as it is
            // copied, so it leaves in at most one packet more than its
            // 64 KiB chunks.
            chunks += int64_t((n + 65535) / 65536) + 1;
            while (writer->payloadBytesWritten() < written)
                VThread::sleep(0.00001);
            break;
        }
        case 1:
            if (size - position < 12)
                break;
            writer->onFlightRecord(u32(data + position), u32(data + position + 4), u32(data + position + 8));
            position += 12;
            break;
        case 2:
            writer->setFlightTracking(op & 0x10);
            break;
        case 3: {
            VNetworkRate rate = writer->rateInfo();
            if (rate.buffered < 0)
                abort();
            (void)writer->bytesInFlight();
            writer->logStatistics();
            break;
        }
        }
        if (writer->inFlightCount() > chunks)
            abort();
    }
    writer->cancel();
    // The writer's thread ends within the input: what it frees on its way out
    // would otherwise fall into the next input, whose allocations and frees
    // then never match, and libFuzzer, finding no leak after a thousand such
    // inputs, stops looking for leaks at all.
    while (writer->retainCount() > 1)
        std::this_thread::yield();
    writer = nullptr;
    while (VObject::liveObjectCount("VThreadPosix"))
        std::this_thread::yield();
    return 0;
}

/*
 * Pushes fuzzed bytes through the receiving side of a multiplexed connection and reads whatever
 * comes out. The source is wired to a destination without an output stream, and one sink listens
 * to its signals and serves channels 1 to 4. Packets are then read step by step on the calling
 * thread until a read fails or the step limit is reached. There is little to compare: the run
 * looks for crashes, bad memory reads and impossible channel numbers or lengths.
 */
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/MKTPTransportCallback.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "foundation/base/VConsole.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Takes every channel's bytes and every record, touching each byte.
class Sink : public VObject, public MKTPTransportCallback {
    V_OBJECT(Sink, VObject, MKTPTransportCallback)
public:
    void onData(int64_t channel, const uint8_t* bytes, uint64_t length) override
    {
        // Channel 0 carries records, which arrive through record(), so a handler must see positive
        // channels, and no more bytes than one packet can hold.
        if (channel <= 0 || length > uint64_t(KTPPacket::kMaxPayloadLength))
            abort();
        touch(bytes, length);
    }
    void record(int32_t, const uint8_t* body, uint64_t length) { touch(body, length); }
    void dictionary(VSmartPtr<VDictionary>) { }
    void credentials(int32_t, VSmartPtr<VDictionary>) { }
    void state(bool, VSmartPtr<VString> text)
    {
        // The conversion makes the text's content be read, not just its pointer.
        if (text)
            (void)text->UTF8String();
    }

private:
    static void touch(const uint8_t* bytes, uint64_t length)
    {
        // Volatile keeps the reads from being optimised away, so a memory checker notices a range
        // that leaves its buffer.
        volatile uint8_t sum = 0;
        for (uint64_t i = 0; i < length; ++i)
            sum = uint8_t(sum + bytes[i]);
    }
};

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VSmartPtr<VLogger> logger = VLogger::sharedLogger();
    for (const char* module : { "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt" })
        logger->muteModule(VString::stringWithCString(module));
    return 0;
}

// The multiplexed-phase packet parser with every KTPC decoder, the channel-0
// record stream in the framing the first byte picks, and the proxy-rate
// figures of the send side.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    // No output stream: the send side keeps the proxy-rate figures without a
    // write-behind thread per input.
    dest->replaceOutputStream(nullptr, true);
    VSmartPtr<VDataInputStream> input = VDataInputStream::inputStreamWithBytes(data + 1, size - 1);
    VSmartPtr<KTPTransportSrc> src = newObject<KTPTransportSrc>(dest, nullptr, nullptr);
    VSmartPtr<Sink> sink = newObject<Sink>();
    src->packetSignal.addMemberListener(sink.get(), &Sink::record);
    src->peerInfoSignal.addMemberListener(sink.get(), &Sink::dictionary);
    src->credentialsSignal.addMemberListener(sink.get(), &Sink::credentials);
    src->stateChangeSignal.addMemberListener(sink.get(), &Sink::state);
    // Packets for other channels find no handler, which exercises that path as well.
    for (int64_t channel = 1; channel <= 4; ++channel)
        src->addChannelHandler(channel, sink.get(), nullptr);
    src->replaceStreams(input);
    // Phase and framing are set before the first read, so the whole input is parsed under one
    // setting.
    src->setMultiplexed();
    if (data[0] & 1)
        src->setVarintFraming();
    // Bounds the loop even if a step succeeds without consuming anything: an input of 10 bytes
    // leaves 9 to parse and allows 11 steps.
    for (size_t steps = 0; steps <= size; ++steps) {
        if (src->readOnce(0) < 0)
            break;
    }
    // Asked for after the packets, so the figures are computed from whatever rates they carried;
    // the result itself is not checked.
    VNetworkRate rate = dest->networkRateInfo()->rateInfo();
    (void)rate;
    // The signals were given a plain pointer to the sink, so they are disconnected while it is
    // still alive.
    src->packetSignal.removeTarget(sink.get());
    src->peerInfoSignal.removeTarget(sink.get());
    src->credentialsSignal.removeTarget(sink.get());
    src->stateChangeSignal.removeTarget(sink.get());
    src->cancel();
    dest->cancel();
    return 0;
}

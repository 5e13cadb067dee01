#include "Engine/KTP/KTPRecordingClock.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/MKTPTransportCallback.h"
#include "Engine/KTP/Protocol/KTPVersionHeader.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>

namespace {

// A clock whose waits return at once and pass ever more time, so that most
// timestamps are reached within a few dozen waits; a replay that still waits
// after many of them (a timestamp far past its predecessor) is dropped.
class JumpingClock : public KTPClockSource {
    V_OBJECT(JumpingClock, KTPClockSource)
public:
    int64_t nowMicroseconds() override { return m_now; }
    void wait(VCondition*, VMutex*, double) override
    {
        m_step = m_step < (int64_t(1) << 60) ? m_step * 2 : m_step;
        if (m_now < (int64_t(1) << 62))
            m_now += m_step;
        if (++m_waits > 256 && transport)
            transport->dropStream();
    }

    KTPTransportSrc* transport = nullptr;

private:
    int64_t m_waits = 0;
    int64_t m_now = 0;
    int64_t m_step = 1000;
};

class Sink : public VObject, public MKTPTransportCallback {
    V_OBJECT(Sink, VObject, MKTPTransportCallback)
public:
    void onData(int64_t, const uint8_t* bytes, uint64_t length) override
    {
        volatile uint8_t sum = 0;
        for (uint64_t i = 0; i < length; ++i)
            sum = uint8_t(sum + bytes[i]);
    }
    // The end pauses the transport for good; without a thread to stop the
    // replay from outside, the end drops the stream.
    void ended() { transport->dropStream(); }
    void opened(int64_t, VSmartPtr<VData> parameters)
    {
        if (parameters)
            onData(0, parameters->bytes(), parameters->length());
    }
    KTPTransportSrc* transport = nullptr;
};

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPTransportSrc"));
    return 0;
}

// A playback file: its header and trailer, then its packets paced by their
// timestamps, the recorded opens, closes, markers and the end among them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<KTPTransportSrc> src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    VSmartPtr<JumpingClock> clock = newObject<JumpingClock>();
    clock->transport = src.get();
    src->setClockSource(clock);
    VSmartPtr<Sink> sink = newObject<Sink>();
    sink->transport = src.get();
    src->recordedChannelOpenSignal.addMemberListener(sink.get(), &Sink::opened);
    src->recordingEndSignal.addMemberListener(sink.get(), &Sink::ended);
    for (int64_t channel = 1; channel <= 4; ++channel)
        src->addChannelHandler(channel, sink.get(), nullptr);
    KTPVersionHeader version;
    VSmartPtr<VDictionary> trailer;
    if (src->openPlayback(VDataInputStream::inputStreamWithBytes(data, size), &version, &trailer) == 0) {
        if (size & 1)
            (void)src->setPlaybackSpeed(3, 2);
        for (size_t steps = 0; steps <= size && !src->isPaused(); ++steps) {
            if (src->readOnce(0) < 0)
                break;
        }
    }
    src->recordedChannelOpenSignal.removeTarget(sink.get());
    src->recordingEndSignal.removeTarget(sink.get());
    src->cancel();
    return 0;
}

#pragma once

#include "Engine/KTP/KTPRecordingClock.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VData;
class VDictionary;
class VOutputStream;

// Writes a KTP session into a file that the receive side replays
// (KTPTransportSrc::openPlayback): the version header, every recorded event as
// a multiplexed packet with bit 7 of its type set and the recording clock as
// its timestamp, then the end packet and the trailer
// [varint 2][binary property list][u32 length of both].
//
// The recording clock starts at 0 with the first packet and stands still
// while paused. Any thread; every operation takes the object's recursive
// mutex, and each packet is one write of the output stream. The output is
// held until finish, after which every write does nothing and answers 0.
class KTPRecording : public VObject {
    V_OBJECT(KTPRecording, VObject)
public:
    explicit KTPRecording(const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<KTPClockSource>& clockSource = nullptr);
    ~KTPRecording() override;

    // The version header, once; later calls do nothing.
    VResult writeHeader(int32_t major, int32_t minor, int32_t patch);
    // A message of any length: its frame goes in packets of at most
    // KTPPacket::kMaxChunkLength, as live traffic does, so that playback
    // reads it back whole.
    VResult writeChannelData(int64_t channel, const uint8_t* bytes, uint64_t length);
    // -4 for parameters too long for one packet that playback reads.
    VResult writeChannelOpen(int64_t channel, const VData* parameters);
    VResult writeChannelClose(int64_t channel);
    VResult writeMarker();
    void pauseClock();
    void resumeClock();
    // The end packet and the trailer (the entries of info and "duration", the
    // clock in milliseconds); flushes and releases the output.
    VResult finish(const VDictionary* info);

    // The recording clock now, in microseconds.
    int64_t clock();
    int64_t lastTimestamp();

private:
    VResult writePacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length);

    VMutexInlineRec m_mutex;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<KTPClockSource> m_clockSource;
    bool m_headerWritten = false;
    KTPRecordingClock m_clock;
    int64_t m_lastTimestamp = 0;
};

#pragma once

#include "testing/viewer/VTestRemoteViewer.h"

#include <cstdint>
#include <string>
#include <vector>

struct OpusDecoder;

namespace ktptest {

// The "SOUND" channel of a remote viewer: it says hello, chooses the host's
// Opus stereo format at 48,000 samples per second, decodes every Sample with
// libopus and acknowledges it as a viewer that plays at once (nothing
// buffered). The sound is kept as interleaved signed 16-bit PCM. Borrows the
// viewer's session, so it runs on the viewer's caller, one call at a time;
// the viewer outlives it.
class ViewerSound {
public:
    static constexpr int64_t kChannel = 9;
    static constexpr int32_t kSampleRate = 48000;
    static constexpr int32_t kChannels = 2;

    explicit ViewerSound(RemoteViewer& viewer);
    ~ViewerSound();
    ViewerSound(const ViewerSound&) = delete;
    ViewerSound& operator=(const ViewerSound&) = delete;

    // Opens the channel, says hello and answers the host's offer with its
    // Opus format. Needs an authenticated viewer in multichannel mode
    // (openVideo first). On the host's Error the code and text are in the
    // viewer's failure.
    bool open(double seconds = 30);
    // Receives sound until the PCM holds at least soundSeconds of it (it
    // grows across calls) or timeout seconds have passed; false when the
    // time ran out first or the channel failed.
    bool receive(double soundSeconds, double timeout);

    const std::vector<int16_t>& pcm() const { return m_pcm; }
    double seconds() const { return double(m_pcm.size()) / (kSampleRate * kChannels); }
    int64_t packets() const { return m_packets; }

    // Writes interleaved 16-bit PCM as a WAVE file (RIFF, format 1).
    static bool writeWAV(const std::string& path, const std::vector<int16_t>& pcm, int32_t rate, int32_t channels);

private:
    bool chooseFormat(const Bytes& offer);
    bool takeSample(const Bytes& message);

    RemoteViewer& m_viewer;
    OpusDecoder* m_decoder = nullptr;
    bool m_chosen = false;
    std::vector<int16_t> m_pcm;
    std::vector<int16_t> m_frame;
    int64_t m_packets = 0;
};

// The "SOUND" channel messages the viewer sends: the hello with its version,
// the accepted formats (media type records as the host offered them) and the
// acknowledgement of a sample by its time, with the microseconds buffered.
namespace soundmessages {
Bytes clientHello(int64_t version);
Bytes clientFormats(const std::vector<Bytes>& formats);
Bytes sampleAck(double time, int64_t bufferedMicroseconds);
}

}

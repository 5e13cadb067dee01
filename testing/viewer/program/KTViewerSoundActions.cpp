// The sound actions: how many seconds of the host's sound the next
// recording takes, and the recording itself as a WAVE file (16-bit stereo at
// 48,000 per second, decoded from the Opus the host sends).
#include "testing/viewer/VTestViewerSound.h"
#include "testing/viewer/program/KTViewerActions.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using ktptest::RemoteViewer;
using ktptest::ViewerSound;

constexpr double kMaxSeconds = 3600;

double recordSeconds = 5;

int setSeconds(RemoteViewer&, const std::string& argument, double)
{
    char* end = nullptr;
    double seconds = strtod(argument.c_str(), &end);
    if (end == argument.c_str() || *end || !(seconds > 0 && seconds <= kMaxSeconds)) {
        fprintf(stderr, "viewer: --sound-seconds takes a number of seconds up to %.0f\n", kMaxSeconds);
        return 2;
    }
    recordSeconds = seconds;
    return 0;
}

// The sound channel once, before the first recording; later recordings
// continue where the last one stopped.
ViewerSound* soundOpen(RemoteViewer& viewer, double timeout)
{
    static std::unique_ptr<ViewerSound> sound;
    if (!sound) {
        auto opened = std::make_unique<ViewerSound>(viewer);
        if (!opened->open(timeout))
            return nullptr;
        sound = std::move(opened);
    }
    return sound.get();
}

int record(RemoteViewer& viewer, const std::string& path, double timeout)
{
    ViewerSound* sound = soundOpen(viewer, timeout);
    if (!sound)
        return ktviewer::failed(viewer);
    size_t from = sound->pcm().size();
    double goal = sound->seconds() + recordSeconds;
    // The host's sound arrives as it plays: the recording takes its length
    // and the time out on top.
    bool complete = sound->receive(goal, recordSeconds + timeout);
    std::vector<int16_t> pcm(sound->pcm().begin() + long(from), sound->pcm().end());
    if (!ViewerSound::writeWAV(path, pcm, ViewerSound::kSampleRate, ViewerSound::kChannels)) {
        fprintf(stderr, "viewer: cannot write %s\n", path.c_str());
        return 1;
    }
    printf("viewer: sound %.2f s (%lld Opus packets so far) in %s\n",
        double(pcm.size()) / (ViewerSound::kSampleRate * ViewerSound::kChannels), (long long)sound->packets(),
        path.c_str());
    return complete ? 0 : ktviewer::failed(viewer);
}

const bool registered = ktviewer::addAction({ "--sound-seconds", "SECONDS", setSeconds })
    && ktviewer::addAction({ "--sound-wav", "FILE", record });

}

#pragma once

#include "host/CoreAudio/VHostCoreAudio.h"

#include <cstdint>
#include <string>
#include <vector>

// The simulated sound system of tests. install replaces the back-end with an
// empty registry; devices are added with their formats and a signal, and a
// running capture renders the signal on a thread of its own (the I/O
// thread), paced at the device rate unless pacing is off. Any thread.
class VHostAudioFake {
public:
    enum Signal { Sine, Ramp, WaveFile, Silence };

    struct Device {
        std::string uid;
        std::string name;
        uint32_t inputChannels = 2;
        uint32_t outputChannels = 0;
        double nominalRate = 48000;
        // Physical formats of the input stream: (rate, channels, bits); a rate
        // of 0 gives the range 8000..rangeMaximum.
        struct Format {
            double rate;
            uint32_t channels;
            uint32_t bits;
            double rangeMaximum = 0;
        };
        std::vector<Format> formats;
        uint32_t latency = 0;
        uint32_t safetyOffset = 0;
    };

    static void install();
    // Back to the real back-end.
    static void uninstall();

    static VHostAudioObjectID addDevice(const Device& device);
    static void removeDevice(VHostAudioObjectID id);
    static void setDefaultInput(VHostAudioObjectID id);
    static void setDefaultOutput(VHostAudioObjectID id);

    // The signal rendered in the capture format: a sine of the frequency and
    // amplitude (of full scale), a ramp counting up by one per frame, or the
    // 16-bit PCM of a WAVE file, looped.
    static void setSignal(VHostAudioObjectID id, Signal signal, double frequency = 1000, double amplitude = 0.5,
        const std::string& wavePath = std::string());
    // A rate change is reported after delay seconds; a negative delay never.
    static void setRateChangeDelay(VHostAudioObjectID id, double delaySeconds);
    // The device's rate changed outside the product: reported at once.
    static void changeRate(VHostAudioObjectID id, double rate);
    // The next buffer rendered is preceded by a processor overload.
    static void raiseOverload(VHostAudioObjectID id);
    // Property calls with this selector answer status (count times; -1 always).
    static void failSelector(uint32_t selector, int32_t status, int32_t count = -1);
    // Capture starts fail with status.
    static void failCaptureStart(int32_t status);
    // Making a device the default output fails with status (0: succeeds).
    static void failSetDefaultOutput(int32_t status);
    // Pacing at the device's rate (the default), or as fast as possible.
    static void setPaced(bool paced);
    static int32_t runningCaptures();
    // Waits until every notification queued so far has been dispatched.
    static void waitForNotifications();
};

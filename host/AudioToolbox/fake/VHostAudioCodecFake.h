#pragma once

#include "host/CoreAudio/VHostAudioUnit.h"

// Encoder components that tests put before the real ones: one whose
// initialisation fails, and one that takes no input and produces nothing.
class VHostAudioCodecFake {
public:
    static VHostAudioComponent registerFailingFirst();
    static VHostAudioComponent registerStallingFirst();
    static void unregister(VHostAudioComponent component);
};

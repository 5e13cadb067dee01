#pragma once

#include <cstdint>

// The stream description of a sound format, shared by the sound hardware and
// the media formats: 40 bytes, as the platform lays it out.
struct VHostAudioStreamBasicDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};

static_assert(sizeof(VHostAudioStreamBasicDescription) == 40);

#pragma once

#include "host/base/VHostAudioStreamBasicDescription.h"
#include "host/base/VHostCounted.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Media types and subtypes (four-character codes, first character high).
enum : uint32_t {
    kVHostCMMediaTypeVideo = 0x76696465, // 'vide'
    kVHostCMMediaTypeAudio = 0x736F756E, // 'soun'
    kVHostCMVideoCodecTypeH264 = 0x61766331, // 'avc1'
    kVHostCMVideoCodecTypeHEVC = 0x68766331, // 'hvc1'
    kVHostAudioFormatLinearPCM = 0x6C70636D, // 'lpcm'
    kVHostAudioFormatMPEG4AAC = 0x61616320, // 'aac '
};

// What a compressed or PCM stream is: media type, subtype, picture size or
// sound layout, and for H.264 and HEVC the parameter sets and the sample
// description's extension atoms ("avcC", "hvcC") built from them. Made from
// parameter sets the way the platform makes them: the size comes from the
// sequence parameter set, and sets that do not parse are refused.
//
// Counted references (VHostCounted); immutable once made, any thread.
class VHostFormatDescription : public VHostCounted {
public:
    // The key of the sample description's extension atoms.
    static constexpr const char* kSampleDescriptionExtensionAtoms = "SampleDescriptionExtensionAtoms";
    using Atoms = std::map<std::string, std::vector<uint8_t>>;

    // Parameter sets (SPS first, then at least one PPS; for HEVC VPS, SPS,
    // PPS) with the NAL length size of the samples (1, 2 or 4).
    static int32_t createFromH264ParameterSets(size_t count, const uint8_t* const* sets, const size_t* sizes,
        int32_t nalUnitHeaderLength, VHostFormatDescription** out);
    static int32_t createFromHEVCParameterSets(size_t count, const uint8_t* const* sets, const size_t* sizes,
        int32_t nalUnitHeaderLength, VHostFormatDescription** out);
    static int32_t createVideo(uint32_t codecType, int32_t width, int32_t height, const Atoms& atoms,
        VHostFormatDescription** out);
    static int32_t createAudio(const VHostAudioStreamBasicDescription& description, VHostFormatDescription** out);

    uint32_t mediaType() const { return m_mediaType; }
    uint32_t mediaSubType() const { return m_mediaSubType; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    // Null for other than sound.
    const VHostAudioStreamBasicDescription* streamBasicDescription() const
    {
        return m_mediaType == kVHostCMMediaTypeAudio ? &m_audio : nullptr;
    }
    // The extension atoms; null when the description has none.
    const Atoms* sampleDescriptionExtensionAtoms() const { return m_atoms.empty() ? nullptr : &m_atoms; }
    size_t parameterSetCount() const { return m_parameterSets.size(); }
    const std::vector<uint8_t>* parameterSetAtIndex(size_t index) const
    {
        return index < m_parameterSets.size() ? &m_parameterSets[index] : nullptr;
    }
    int32_t nalUnitHeaderLength() const { return m_nalUnitHeaderLength; }

private:
    VHostFormatDescription() = default;
    ~VHostFormatDescription() override = default;

    uint32_t m_mediaType = 0;
    uint32_t m_mediaSubType = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    VHostAudioStreamBasicDescription m_audio;
    Atoms m_atoms;
    std::vector<std::vector<uint8_t>> m_parameterSets;
    int32_t m_nalUnitHeaderLength = 0;
};

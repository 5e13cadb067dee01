/*
 * Encodes short clips with the ffmpeg command line and checks that the parameter-set code agrees
 * with what ffmpeg wrote and ffprobe reads. Each clip's configuration record is cut out of the
 * MP4, turned into a format description and then into a media type, with sizes compared along the
 * way. The H.264 test also rebuilds the record from an Annex B copy of the same stream and
 * converts it back, byte for byte. Both tests need ffmpeg and ffprobe with the x264 and x265
 * encoders, and write their clips under the host's tmp directory.
 */
#include "media/apple/VMediaHelpersApple.h"

#include "foundation/containers/VData.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostParameterSets.h"
#include "host/base/VHostSettings.h"
#include "media/core/VMediaType.h"
#include "media/core/VMediaTypeConverter.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The payload of the first box of the given type in an MP4 file.
Bytes boxPayload(const Bytes& file, const char* type)
{
    // The scan looks at every offset and does not walk the box tree, so a deeply nested box is
    // found without parsing its parents. It starts at 4 because the size field sits just before
    // the type.
    for (size_t i = 4; i + 4 <= file.size(); ++i) {
        if (memcmp(file.data() + i, type, 4) != 0)
            continue;
        // The size is big-endian and counts its own 8 header bytes. A box of size 50 at offset 100
        // has its type at i = 104 and its payload from 108 up to 150, 42 bytes.
        uint32_t size = (uint32_t(file[i - 4]) << 24) | (uint32_t(file[i - 3]) << 16) | (uint32_t(file[i - 2]) << 8)
            | file[i - 1];
        // The four letters can turn up by chance inside other data. A hit counts only if its size
        // covers the header and fits in the file; otherwise the scan goes on.
        if (size >= 8 && i - 4 + size <= file.size())
            return Bytes(file.begin() + long(i + 4), file.begin() + long(i - 4 + size));
    }
    // A miss gives an empty result, which the callers catch with their size checks.
    return Bytes();
}

// The units of an Annex B stream, split at three- and four-byte start codes.
std::vector<Bytes> units(const Bytes& stream)
{
    std::vector<Bytes> found;
    // npos means that no start code has been seen yet, so bytes ahead of the first one are
    // dropped.
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= stream.size();) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // The search matches 00 00 01, so the extra leading zero of a four-byte code is
                // still at the end of the previous unit. In 00 00 00 01 67 AA 00 00 00 01 the
                // second match is at 7, and trimming moves the end to 6, leaving 67 AA. A coded
                // unit does not end in a zero byte, so no data is lost.
                while (end > start && stream[end - 1] == 0)
                    --end;
                found.emplace_back(stream.begin() + long(start), stream.begin() + long(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it and runs to the end of the stream, untrimmed.
    if (start != std::string::npos)
        found.emplace_back(stream.begin() + long(start), stream.end());
    return found;
}

std::pair<int, int> probedSize(const std::string& path)
{
    std::string output;
    EXPECT_EQ(runTestCommand({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=width,height", "-of", "csv=p=0", path },
                  &output),
        0);
    // Both stay 0 if the probe or the parse fails, so the callers' size comparisons fail as well.
    int width = 0, height = 0;
    EXPECT_EQ(sscanf(output.c_str(), "%d,%d", &width, &height), 2) << output;
    return { width, height };
}

std::string encode(const std::string& name, const std::string& codec, const std::string& profile, int width,
    int height)
{
    // The result is ignored because the directory may already exist; if it cannot be made, the
    // encode below fails and says so.
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string path = hostPath("/tmp/" + name + ".mp4");
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> command { "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
        "testsrc=size=" + size + ":rate=25", "-frames:v", "2", "-pix_fmt", "yuv420p", "-c:v", codec, "-preset",
        "ultrafast" };
    // An empty profile leaves the choice to the encoder.
    if (!profile.empty())
        command.insert(command.end(), { "-profile:v", profile });
    // x265 prints through its own logger, which ffmpeg's -v does not quiet. The hvc1 tag says that
    // the parameter sets are stored in the sample description, where this test looks for them.
    if (codec == "libx265")
        command.insert(command.end(), { "-x265-params", "log-level=error", "-tag:v", "hvc1" });
    command.push_back(path);
    EXPECT_EQ(runTestCommand(command), 0) << name;
    return path;
}

TEST(VParameterSetsCrossCheckTest, H264RecordsAndSizesAgreeWithFFmpeg)
{
    struct Case {
        const char* profile;
        int width, height;
    };
    // H.264 codes whole 16-pixel blocks, so most of these sizes depend on cropping: 1080 is coded
    // as 1088, 360 as 368, and 1278x718 as 1280x720. 176x144 divides evenly and covers the
    // uncropped case.
    for (const Case& c : { Case { "baseline", 1920, 1080 }, Case { "main", 1920, 1080 }, Case { "baseline", 640, 360 },
             Case { "main", 176, 144 }, Case { "main", 1278, 718 } }) {
        std::string name = std::string("kt-h264-") + c.profile + "-" + std::to_string(c.width);
        std::string mp4 = encode(name, "libx264", c.profile, c.width, c.height);
        // The same coded stream as Annex B.
        std::string raw = hostPath("/tmp/" + name + ".h264");
        // Copying the stream keeps the coded units unchanged; the filter swaps length prefixes for
        // start codes and puts the parameter sets into the stream.
        ASSERT_EQ(runTestCommand({ "ffmpeg", "-v", "error", "-y", "-i", mp4, "-c:v", "copy", "-bsf:v",
                      "h264_mp4toannexb", "-f", "h264", raw }),
            0);
        Bytes avcC = boxPayload(toBytes(readTestFile(mp4)), "avcC");
        ASSERT_GT(avcC.size(), 8u) << name;
        Bytes parameterSets;
        const Bytes startCode { 0, 0, 0, 1 };
        for (const Bytes& unit : units(toBytes(readTestFile(raw)))) {
            // The low five bits are the unit type: 0x67 gives 7 (sequence set), 0x68 gives 8
            // (picture set) and 0x65 gives 5 (key picture). Two start codes in a row give an empty
            // unit, hence the check before reading its first byte.
            int type = unit.empty() ? 0 : unit[0] & 0x1F;
            if (type == 7 || type == 8) {
                // Each set gets a four-byte start code whatever the stream used, because the
                // result is later compared byte for byte with the converter's output.
                parameterSets.insert(parameterSets.end(), startCode.begin(), startCode.end());
                parameterSets.insert(parameterSets.end(), unit.begin(), unit.end());
            }
            // Stopping at the first key picture keeps out sets that are repeated later in the
            // stream, which the MP4 record holds only once.
            if (type == 5)
                break;
        }
        VSmartPtr<VData> ours = VMediaTypeConverter::avccFromAnnexB(parameterSets.data(), parameterSets.size(), 4);
        ASSERT_NE(ours, nullptr) << name;
        // The whole record must match, header bytes included. Baseline and main records have no
        // extra fields after the picture sets, as high profile ones do.
        EXPECT_EQ(Bytes(ours->bytes(), ours->bytes() + ours->length()), avcC) << name;
        int32_t lengthSize = 0;
        VSmartPtr<VData> annexB
            = VMediaTypeConverter::annexBFromAVCC(VData::dataWithBytes(avcC.data(), avcC.size()).get(), &lengthSize);
        ASSERT_NE(annexB, nullptr);
        EXPECT_EQ(Bytes(annexB->bytes(), annexB->bytes() + annexB->length()), parameterSets) << name;
        EXPECT_EQ(lengthSize, 4);

        auto [width, height] = probedSize(mp4);
        // The probe is first held against the requested size; the description is then held against
        // the probe.
        EXPECT_EQ(width, c.width);
        VHostFormatDescription* description
            = VMediaHelpersApple::formatDescriptionFromAVCC(VData::dataWithBytes(avcC.data(), avcC.size()).get());
        ASSERT_NE(description, nullptr) << name;
        EXPECT_EQ(description->width(), width) << name;
        EXPECT_EQ(description->height(), height) << name;
        VSmartPtr<VMediaType> type = VMediaHelpersApple::mediaTypeFromFormatDescription(description);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->subtype(), kVMediaTypeAVCC);
        EXPECT_EQ(type->intForProperty(kVMediaTypeHeight), height);
        // The type must carry the original record unchanged, since a decoder is set up from it.
        VSmartPtr<VData> record = type->dataForProperty(kVMediaTypeExtraDataAVCC);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(Bytes(record->bytes(), record->bytes() + record->length()), avcC) << name;
        description->release();
    }
}

TEST(VParameterSetsCrossCheckTest, HEVCSizesAgreeWithFFmpeg)
{
    // 322 and 242 are not multiples of 8, the smallest coding block HEVC allows, so that picture
    // is coded at 328x248 or more and the right size comes only from applying the cropping.
    for (auto [width, height] : { std::pair<int, int> { 1920, 1080 }, std::pair<int, int> { 640, 360 },
             std::pair<int, int> { 322, 242 } }) {
        std::string name = "kt-hevc-" + std::to_string(width);
        std::string mp4 = encode(name, "libx265", "", width, height);
        Bytes hvcC = boxPayload(toBytes(readTestFile(mp4)), "hvcC");
        // 23 bytes is the fixed part alone, so a usable record has to be longer.
        ASSERT_GT(hvcC.size(), 23u) << name;
        auto probed = probedSize(mp4);
        EXPECT_EQ(probed.first, width);
        VSmartPtr<VData> record = VData::dataWithBytes(hvcC.data(), hvcC.size());
        VHostFormatDescription* description = VMediaHelpersApple::formatDescriptionFromHVCC(record.get());
        ASSERT_NE(description, nullptr) << name;
        EXPECT_EQ(description->width(), probed.first) << name;
        EXPECT_EQ(description->height(), probed.second) << name;
        // This is the size of the length prefix before each unit, not of the unit's own header.
        EXPECT_EQ(description->nalUnitHeaderLength(), 4);
        VSmartPtr<VMediaType> type = VMediaHelpersApple::mediaTypeFromFormatDescription(description);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->subtype(), kVMediaTypeHVCC);
        EXPECT_EQ(type->intForProperty(kVMediaTypeWidth), probed.first);
        // The description's own record reads back to the same sets.
        VSmartPtr<VData> again = type->dataForProperty(kVMediaTypeExtraDataHVCC);
        ASSERT_NE(again, nullptr);
        VHostFormatDescription* second = VMediaHelpersApple::formatDescriptionFromHVCC(again.get());
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->height(), probed.second);
        second->release();
        description->release();

        // Before 10.13 the platform has no HEVC descriptions.
        VHostSettings::setMacOSVersionForTesting("10.12.6");
        // The same record was accepted above, so null here can only come from the version check.
        // The setting is changed back right after, because the next size expects a description
        // again.
        EXPECT_EQ(VMediaHelpersApple::formatDescriptionFromHVCC(record.get()), nullptr);
        VHostSettings::setMacOSVersionForTesting("");
    }
}

}

/*
 * Checks the wire form of the video messages in three ways: against bytes written out by hand, by
 * reading records with absent, unknown or malformed fields, and against a Python codec in both
 * directions. Messages go through the binary coder in encode and decode and are compared as hex
 * text. The codec is a script run over a temporary file, one record or JSON object per line, and
 * its output lines match the input lines by position.
 */
#include "Engine/KTP/Modules/Video/KTDisplayConfig.h"
#include "Engine/KTP/Modules/Video/KTPVideoMessages.h"

#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/graphics/VBitmapGeneric.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy of the bytes, because the encoder that owns them is released on return. A failed
// encode is reported, but the test goes on with what was written.
Bytes encode(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()), 0);
    return Bytes(encoder->bytes(), encoder->bytes() + encoder->length());
}

// Failures are returned, not reported, since several tests expect them. The message need not be
// fresh: values it already holds show whether the decoder resets an absent field.
VResult decode(const Bytes& bytes, MDataCoding* message)
{
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    V_RETURN_IF_FAILED(decoder->setData(bytes.data(), bytes.size()));
    return message->decode(decoder.get());
}

std::string hex(const Bytes& bytes)
{
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char buffer[3];
    for (uint8_t byte : bytes) {
        std::snprintf(buffer, sizeof(buffer), "%02x", byte);
        out += buffer;
    }
    return out;
}

// Takes digits in pairs, so "1006" gives 0x10 and 0x06; a single digit left over at the end is
// ignored.
Bytes unhex(const std::string& text)
{
    Bytes out;
    for (size_t index = 0; index + 1 < text.size(); index += 2)
        out.push_back(uint8_t(std::stoi(text.substr(index, 2), nullptr, 16)));
    return out;
}

// Runs the python3 codec over the lines and answers its output lines.
std::vector<std::string> runCodec(const char* mode, const std::vector<std::string>& lines)
{
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/ktp-video-codec-XXXXXX";
    int descriptor = mkstemp(path);
    EXPECT_GE(descriptor, 0);
    // The descriptor only reserved the name; the stream below opens the file again by path.
    close(descriptor);
    {
        // The inner scope closes the stream, which flushes the lines to disk before the script
        // opens the file.
        std::ofstream file(path);
        for (const std::string& line : lines)
            file << line << "\n";
    }
    std::string output;
    EXPECT_EQ(runTestCommand({ testPython(), KT_VIDEO_CODEC_SCRIPT, mode, path }, &output), 0);
    // The script has finished by now, so the file can go.
    unlink(path);
    std::vector<std::string> result;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// Takes the logical size and derives the physical one from it: 1440 x 900 at scale 2.0 becomes
// 2880 x 1800. The rate is fixed at 60.
VSmartPtr<KTDisplayMode> mode(uint32_t identifier, int64_t width, int64_t height, double scale)
{
    return newObject<KTDisplayMode>(identifier, int64_t(width * scale), int64_t(height * scale), width, height, 60.0, 0u,
        scale, false);
}

// Pins exact bytes. A tag is 8 times the field number plus a kind in the low three bits, and is
// then doubled by the zigzag: 0x12 halves to 9, field 1 as a single, and 0x14 halves to 10, field
// 1 as a double.
TEST(KTPVideoMessagesTest, BytesOfTheWorkedCases)
{
    // Held as VObject so that different message classes fit one table; the loop casts each to its
    // coding interface.
    struct Case {
        const char* name;
        VSmartPtr<VObject> message;
        const char* bytes;
    };
    auto cached = newObject<KTPVideoMessageUseCachedCursor>();
    cached->cacheIndex = 3;
    auto marker = newObject<KTPVideoMessageFrameMarker>();
    marker->begins = true;
    auto visibility = newObject<KTPVideoMessageCursorVisibility>();
    visibility->visible = false;
    // Zigzag turns -1 into 1, a single byte, and 64 into 128, which no longer fits seven bits and
    // becomes 80 01.
    auto size = newObject<KTPVideoSetScreenSize>();
    size->width = -1;
    size->height = 64;
    // Twice 0x80000000 is 2 to the power 32: four empty groups of seven bits, then 0x10. The value
    // must not be taken as negative, which would give another encoding.
    auto error = newObject<KTPVideoRDPLogonError>();
    error->code = 0x80000000u;
    // Singles are written low byte first: 1.5 is 0x3fc00000 and -2 is 0xc0000000.
    auto location = newObject<KTPVideoMessageCursorLocation>();
    location->x = 1.5;
    location->y = -2;
    auto status = newObject<KTPVideoLockScreenStatus>();
    status->locked = true;
    // The two values left at zero are still written, so the record has its full length.
    auto ack = newObject<KTPVideoMessageFrameAck>();
    ack->value1 = 1.0;
    std::vector<Case> cases = {
        // Field 0 (tag 0), type 17 as zigzag 34; field 1 (tag 8, zigzag 16), 3 as 6.
        { "UseCachedCursor", cached, "0022" "1006" },
        { "FrameMarker begins", marker, "001c" "1002" },
        { "CursorVisibility hidden", visibility, "0024" "1000" },
        { "SetScreenSize", size, "002a" "1001" "208001" },
        // An unsigned 32-bit value comes out as twice its value.
        { "RDPLogonError 0x80000000", error, "002e" "108080808010" },
        { "CursorLocation singles", location, "001e" "12" "0000c03f" "22" "000000c0" },
        { "LockScreenStatus", status, "001a" "1002" "2000" },
        { "FrameAck doubles", ack, "0010" "14" "000000000000f03f" "240000000000000000" "340000000000000000" },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(hex(encode(vCast<MDataCoding>(item.message.get()))), item.bytes);
    }
    // StopVideo is a record of field 0 only.
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    // The arguments are the value and then the field number. The type comes out as 0a, which is 5
    // doubled.
    ASSERT_EQ(encoder->writeInt64(kKTPVideoStopVideo, 0), 0);
    EXPECT_EQ(hex(Bytes(encoder->bytes(), encoder->bytes() + encoder->length())), "000a");
}

TEST(KTPVideoMessagesTest, ReadersOfTheEdgeCases)
{
    // StartVideo codecs 2 and 5 come back in order; its absent mode is -1.
    auto start = newObject<KTPVideoMessageStartVideo>();
    // Set out of the default so that both the content and the order of the list are checked.
    start->codecs = { 2, 5 };
    start->dstSizePhysical = VIntSize { 1920, 1080 };
    auto read = newObject<KTPVideoMessageStartVideo>();
    ASSERT_EQ(decode(encode(start.get()), read.get()), 0);
    EXPECT_EQ(read->codecs, (std::vector<int64_t> { 2, 5 }));
    EXPECT_EQ(read->dstSizePhysical, (VIntSize { 1920, 1080 }));
    // Field 1 absent; then fields 1 to 3 only (rectangle and size of zeros).
    ASSERT_EQ(decode(unhex("0008" "2c10" "0000100020003000" "3c08" "00001000"), read.get()), -9);
    // 2c opens field 2 as a nested record and 10 is its length 8: four fields of two bytes, each
    // 0. 3c opens field 3 with four bytes in the same way. Without the 1000 for field 1 the same
    // record gave -9, the result for a missing required field.
    ASSERT_EQ(decode(unhex("0008" "1000" "2c10" "0000100020003000" "3c08" "00001000"), read.get()), 0);
    EXPECT_EQ(read->mode, -1);

    // A ClientInfo without fields 8 to 13 reads them as 0; an unknown field
    // is skipped.
    auto info = newObject<KTPVideoMessageClientInfo>();
    info->codecs = { 1, 2 };
    info->maxH264Width = 1920;
    info->maxH264Height = 1080;
    info->cursorCacheSize = 4;
    // A value other than 0, so that a field surviving the cut would show up below.
    info->maxHEVCWidth = 77;
    Bytes bytes = encode(info.get());
    // Cut after field 7: tags of fields 8 and later start at 0x80 0x01.
    Bytes shortened;
    // Finds the cut by searching for the byte pair, which works because no value before field 8
    // encodes to 80 01. A value of 64 would, so the sizes above cannot be changed freely.
    for (size_t index = 0; index < bytes.size(); ++index) {
        if (bytes[index] == 0x80 && index + 1 < bytes.size() && bytes[index + 1] == 0x01)
            break;
        shortened.push_back(bytes[index]);
    }
    // The first two bytes hold tag 420, that is 8 x 52 + 4: field 52, beyond the fields this
    // message has.
    shortened.insert(shortened.end(), { 0xc8, 0x06, 0x04, 0x02, 0x01, 0x02 });
    auto readInfo = newObject<KTPVideoMessageClientInfo>();
    // Preset to show that decoding writes 0 for an absent field and does not leave the old value.
    readInfo->maxHEVCWidth = 5;
    ASSERT_EQ(decode(shortened, readInfo.get()), 0);
    EXPECT_EQ(readInfo->codecs, (std::vector<int64_t> { 1, 2 }));
    EXPECT_EQ(readInfo->cursorCacheSize, 4);
    EXPECT_EQ(readInfo->maxHEVCWidth, 0);
    EXPECT_EQ(readInfo->field12, 0);

    // A cursor without a cache index has no field 4; absent scale is 1.0.
    auto cursor = newObject<KTPVideoMessageNewCursorImage>();
    cursor->bitmap = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatBGRA32, 1, 1, 4, false,
        const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("\x01\x02\x03\x04")), true);
    cursor->hotspotX = 3;
    cursor->hotspotY = 5;
    cursor->scale = 2.0;
    std::string cursorHex = hex(encode(cursor.get()));
    // 1c18 opens the bitmap as a nested record of 12 bytes: width 1, height 1, format 2, then 08
    // for four pixel bytes and the pixels. 2006 and 300a are the hotspot 3, 5. The next tag is 54,
    // field 5 as a double, so field 4 is indeed left out.
    EXPECT_EQ(cursorHex, "0020" "1c18" "0002100220043608" "01020304" "2006" "300a" "540000000000000040");
    auto readCursor = newObject<KTPVideoMessageNewCursorImage>();
    // The same record cut before the scale.
    ASSERT_EQ(decode(unhex("0020" "1c18" "0002100220043608" "01020304" "2006" "300a"), readCursor.get()), 0);
    EXPECT_EQ(readCursor->cacheIndex, -1);
    EXPECT_EQ(readCursor->scale, 1.0);
    EXPECT_EQ(readCursor->bitmap->size(), (VIntSize { 1, 1 }));
}

TEST(KTPVideoMessagesTest, CursorPixelsAreSentWithoutPaddingAndCheckedOnReading)
{
    // Rows of 160 bytes for 32 pixels of four bytes, so each row ends in 32 bytes of padding. Sent
    // with it, the pixels would be 5120 bytes instead of 4096.
    std::vector<uint8_t> padded(size_t(160) * 32, 0xab);
    auto cursor = newObject<KTPVideoMessageNewCursorImage>();
    cursor->bitmap = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatBGRA32, 32, 32, 160, false, padded.data(), true);
    cursor->cacheIndex = 0;
    Bytes bytes = encode(cursor.get());
    std::vector<std::string> decoded = runCodec("decode", { hex(bytes) });
    ASSERT_EQ(decoded.size(), 1u);
    // 4096 bytes of pixels, as 8192 hex digits.
    size_t start = decoded[0].find("\"pixels\": \"");
    ASSERT_NE(start, std::string::npos);
    // 11 is the length of the searched text, from its first quote to the one that opens the value.
    size_t end = decoded[0].find('"', start + 11);
    EXPECT_EQ(end - (start + 11), 8192u);
    EXPECT_NE(decoded[0].find("\"index\": 0"), std::string::npos);

    // Pixels shorter than width x height x 4, a bad format and an oversized
    // side are refused.
    struct Bad {
        // The record is the nested bitmap alone; the loop wraps it in a cursor message.
        const char* name;
        const char* record;
    };
    // Numbers are doubled on the wire. The first claims 2 x 2 pixels, 16 bytes, and brings 4; the
    // second has format 7; the third is 2000 x 2000, as a01f is 4000; in the last the width byte
    // 01 stands for -1.
    std::vector<Bad> bads = {
        { "short pixels", "0004" "1004" "2004" "3608" "01020304" },
        { "unknown format", "0002" "1002" "200e" "3608" "01020304" },
        { "huge", "00a01f" "10a01f" "2004" "3600" },
        { "negative width", "0001" "1002" "2004" "3608" "01020304" },
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        Bytes body = unhex(bad.record);
        // Message type, the tag of the nested record, then its length doubled. The length fits one
        // byte as long as the body stays below 64 bytes.
        Bytes message = { 0x00, 0x20, 0x1c, uint8_t(body.size() * 2) };
        message.insert(message.end(), body.begin(), body.end());
        // A hotspot of 0, 0 completes the message, so the bitmap is the one thing left to refuse.
        message.insert(message.end(), { 0x20, 0x00, 0x30, 0x00 });
        auto read = newObject<KTPVideoMessageNewCursorImage>();
        VResult result = decode(message, read.get());
        EXPECT_LT(result, 0);
        // -9 would mean that a required field was missing, so the record would have failed for the
        // wrong reason.
        EXPECT_NE(result, -9);
    }
    // The same record with enough pixels reads.
    Bytes good = { 0x00, 0x20, 0x1c, 0x18 };
    Bytes body = unhex("0002100220043608" "01020304");
    good.insert(good.end(), body.begin(), body.end());
    good.insert(good.end(), { 0x20, 0x00, 0x30, 0x00 });
    auto read = newObject<KTPVideoMessageNewCursorImage>();
    EXPECT_EQ(decode(good, read.get()), 0);
}

TEST(KTPVideoMessagesTest, PythonCodecReadsWhatTheHostWrites)
{
    auto server = newObject<KTPVideoMessageServerInfo>();
    server->codecs = { 2, 1 };
    server->features = { 0, 2, 3, 4 };
    server->messages = { 4, 5, 8, 12, 30 };

    auto display = newObject<KTPVideoMessageDisplayInfo>();
    // Has the top bit set, so a reader that took identifiers as signed would print a negative
    // number.
    display->mainDisplayID = 0x80000000u;
    display->physicalBounds = VIntRect { -1920, 0, 4800, 1800 };
    display->logicalBounds = VIntRect { -1920, 0, 3360, 1080 };
    VSmartPtr<KTDisplayInfo> one = newObject<KTDisplayInfo>();
    one->identifier = 0x80000000u;
    one->physicalRect = VIntRect { 0, 0, 2880, 1800 };
    one->logicalRect = VIntRect { 0, 0, 1440, 900 };
    one->currentModeID = 7;
    one->modeList->addObject(mode(7, 1440, 900, 2.0).get());
    display->displays->addObject(one.get());

    auto media = newObject<KTPVideoMessageMediaType>();
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(414);
    type->setIntForProperty(1, 640);
    type->setIntForProperty(2, 480);
    media->mediaType = type;

    auto frame = newObject<KTPVideoMessageFrameData>();
    frame->subtype = 414;
    frame->sample = VMediaSample::sampleWithType(type.get(), "\x01\x02\x03", 3, 0, nullptr, 1.5);
    frame->wantsAck = true;
    // The two flags decide which optional groups are written. The bitrate is left unset, and its
    // key must then be missing from the decoded text.
    frame->hasStatistics = true;
    frame->latency = 12;
    frame->encodeTime = 1000;
    frame->hasQuality = true;
    frame->quality = 0.55;
    frame->encoderName = VString::stringWithUTF8String("vvs");
    // Set by hand as 12 + 1000; the check on "sum" shows that the message carries the field
    // itself.
    frame->encodeTimePlusLatency = 1012;

    auto state = newObject<KTPVideoStateChange>();
    state->state = true;

    std::vector<VSmartPtr<VObject>> messages = { server, display, media, frame, state };
    std::vector<std::string> lines;
    for (const VSmartPtr<VObject>& message : messages)
        lines.push_back(hex(encode(vCast<MDataCoding>(message.get()))));
    // One run of the script decodes the five records, and its output lines keep their order.
    std::vector<std::string> decoded = runCodec("decode", lines);
    ASSERT_EQ(decoded.size(), messages.size());
    // The codec prints its keys in alphabetical order, which makes a comparison of the whole line
    // possible.
    EXPECT_EQ(decoded[0], "{\"codecs\": [2, 1], \"features\": [0, 2, 3, 4], \"messages\": [4, 5, 8, 12, 30], "
                          "\"type\": 1, \"version\": 3}");
    // The display message is long, so just the parts of interest are searched for, and the full
    // text is printed on a mismatch.
    EXPECT_NE(decoded[1].find("\"mainDisplay\": 2147483648"), std::string::npos) << decoded[1];
    EXPECT_NE(decoded[1].find("\"physical\": {\"height\": 1800, \"width\": 4800, \"x\": -1920, \"y\": 0}"),
        std::string::npos)
        << decoded[1];
    EXPECT_NE(decoded[1].find("\"modes\": [{\"bpp\": 0, \"id\": 7, \"interlaced\": 0, \"logical\": {\"height\": 900, "
                              "\"width\": 1440}, \"physical\": {\"height\": 1800, \"width\": 2880}, \"refresh\": 60.0, "
                              "\"scale\": 2.0}]"),
        std::string::npos)
        << decoded[1];
    EXPECT_NE(decoded[1].find("\"noDisplayManager\": 0"), std::string::npos);
    EXPECT_NE(decoded[2].find("\"mediaType\": {\"major\": 2, \"properties\": {\"1\": 640, \"2\": 480}, \"subtype\": 414}"),
        std::string::npos)
        << decoded[2];
    EXPECT_NE(decoded[3].find("\"ack\": 1"), std::string::npos) << decoded[3];
    EXPECT_NE(decoded[3].find("\"payload\": \"010203\""), std::string::npos) << decoded[3];
    EXPECT_NE(decoded[3].find("\"quality\": 0.55"), std::string::npos) << decoded[3];
    EXPECT_NE(decoded[3].find("\"sum\": 1012"), std::string::npos) << decoded[3];
    EXPECT_NE(decoded[3].find("\"encoder\": \"vvs\""), std::string::npos) << decoded[3];
    EXPECT_EQ(decoded[3].find("\"bitrate\""), std::string::npos) << decoded[3];
    EXPECT_EQ(decoded[4], "{\"state\": 1, \"type\": 20}");
}

// The opposite direction: the script turns JSON into bytes and the host's classes read them. The
// results are used by position, so a new entry belongs at the end of the list.
TEST(KTPVideoMessagesTest, HostReadsWhatThePythonCodecWrites)
{
    std::vector<std::string> written = runCodec("encode",
        { "{\"type\": 0, \"version\": 7}",
            "{\"type\": 2, \"codecs\": [1, 2, 9], \"field2\": 1, \"field3\": 2, \"maxH264Width\": 1920, "
            "\"maxH264Height\": 1080, \"options\": [4], \"cursorCacheSize\": 2, \"maxHEVCWidth\": 3840, "
            "\"maxHEVCHeight\": 2160}",
            "{\"type\": 4, \"display\": 2147483648, \"srcRectLogical\": {\"x\": 0, \"y\": 0, \"width\": 1440, "
            "\"height\": 900}, \"dstSizePhysical\": {\"width\": 2880, \"height\": 1800}, \"mode\": 1, \"codecs\": [1], "
            "\"h264Field6\": 0, \"h264Field7\": 0, \"maxH264Width\": 1920, \"maxH264Height\": 1080, "
            "\"hevcField10\": 0, \"hevcField11\": 0, \"maxHEVCWidth\": 0, \"maxHEVCHeight\": 0, "
            "\"maxH264Macroblocks\": 8160, \"maxHEVCMacroblocks\": 0}",
            "{\"type\": 8, \"value1\": 1.0, \"value2\": 2.0, \"value3\": 3.0}",
            "{\"type\": 12, \"lock\": 1, \"text\": \"bye\"}",
            "{\"type\": 22, \"token\": \"00ff\"}",
            "{\"type\": 30, \"display\": 1, \"mode\": 4294967295, \"field3\": 0.5, \"field4\": {\"width\": 1, "
            "\"height\": 2}}" });
    ASSERT_EQ(written.size(), 7u);
    auto hello = newObject<KTPVideoMessageClientHello>();
    ASSERT_EQ(decode(unhex(written[0]), hello.get()), 0);
    EXPECT_EQ(hello->version, 7);
    auto info = newObject<KTPVideoMessageClientInfo>();
    ASSERT_EQ(decode(unhex(written[1]), info.get()), 0);
    EXPECT_EQ(info->codecs, (std::vector<int64_t> { 1, 2, 9 }));
    // The options list holds the single value 4, and that is the value this option has to match.
    EXPECT_TRUE(info->hasOption(KTPVideoMessageClientInfo::kOptionNoTracking));
    EXPECT_EQ(info->maxHEVCHeight, 2160);
    EXPECT_EQ(info->cursorCacheSize, 2);
    auto start = newObject<KTPVideoMessageStartVideo>();
    ASSERT_EQ(decode(unhex(written[2]), start.get()), 0);
    // 2147483648 in the JSON, read back without a sign.
    EXPECT_EQ(start->displayID, 0x80000000u);
    EXPECT_EQ(start->srcRectLogical, (VIntRect { 0, 0, 1440, 900 }));
    EXPECT_EQ(start->mode, 1);
    // The macroblocks of 1920 x 1080, at 16 pixels a side: 120 x 68.
    EXPECT_EQ(start->maxH264Macroblocks, 8160);
    EXPECT_EQ(start->maxHEVCWidth, 0);
    auto ack = newObject<KTPVideoMessageFrameAck>();
    ASSERT_EQ(decode(unhex(written[3]), ack.get()), 0);
    EXPECT_EQ(ack->value3, 3.0);
    auto lock = newObject<KTPVideoLockScreen>();
    ASSERT_EQ(decode(unhex(written[4]), lock.get()), 0);
    EXPECT_EQ(lock->lock, 1);
    EXPECT_STREQ(lock->text->UTF8String(), "bye");
    auto token = newObject<KTPVideoRDPReconnectToken>();
    ASSERT_EQ(decode(unhex(written[5]), token.get()), 0);
    // The text 00ff stands for two bytes, and the leading zero byte must not end the token.
    EXPECT_EQ(token->token->length(), 2u);
    auto setMode = newObject<KTPVideoMessageSetDisplayMode>();
    ASSERT_EQ(decode(unhex(written[6]), setMode.get()), 0);
    // The largest 32-bit value, which has to survive the doubling on the wire.
    EXPECT_EQ(setMode->modeID, 0xffffffffu);
    EXPECT_EQ(setMode->field4, (VIntSize { 1, 2 }));

    // And back: the host's encoding of what it read is the python bytes.
    EXPECT_EQ(hex(encode(start.get())), written[2]);
    EXPECT_EQ(hex(encode(setMode.get())), written[6]);
}

}

#include "Engine/KTP/Modules/Input/KTPInputMessages.h"

#include "foundation/containers/VArray.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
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

std::string hex(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()), 0);
    std::string out;
    char buffer[3];
    for (uint64_t i = 0; i < encoder->length(); ++i) {
        std::snprintf(buffer, sizeof(buffer), "%02x", encoder->bytes()[i]);
        out += buffer;
    }
    return out;
}

Bytes unhex(const std::string& text)
{
    Bytes out;
    for (size_t index = 0; index + 1 < text.size(); index += 2)
        out.push_back(uint8_t(std::stoi(text.substr(index, 2), nullptr, 16)));
    return out;
}

// Decodes as the module does: index, read the type, decode into a fresh one.
VResult decodeHex(const std::string& text, MDataCoding* message, int32_t* type = nullptr)
{
    Bytes bytes = unhex(text);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    V_RETURN_IF_FAILED(decoder->setData(bytes.data(), bytes.size()));
    uint8_t number = 0;
    V_RETURN_IF_FAILED(decoder->readUInt8(&number, 0, 0));
    if (type)
        *type = number;
    return message->decode(decoder.get());
}

std::vector<std::string> runCodec(const char* mode, const std::vector<std::string>& lines)
{
    char path[] = "/tmp/ktp-input-codec-XXXXXX";
    int descriptor = mkstemp(path);
    EXPECT_GE(descriptor, 0);
    close(descriptor);
    {
        std::ofstream file(path);
        for (std::string line : lines) {
            for (char& c : line)
                c = c == '\n' ? ' ' : c;
            file << line << "\n";
        }
    }
    std::string output;
    EXPECT_EQ(runTestCommand({ testPython(), KT_INPUT_CODEC_SCRIPT, mode, path }, &output), 0);
    unlink(path);
    std::vector<std::string> result;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

VSmartPtr<VString> text(const char* utf8)
{
    return VString::stringWithUTF8String(utf8);
}

}

TEST(KTPInputMessagesTest, HostMessagesByteForByte)
{
    auto error = newObject<KTPInputMessageError>(-8, text("Observe mode"));
    // Field 1 carries 4294967288 as the varint of twice it, 8589934576.
    EXPECT_EQ(hex(error.get()), "0010" "10f0ffffff1f" "2818" "4f627365727665206d6f6465");
    auto noNames = newObject<KTPInputMessageServerCaps>(true, nullptr, std::vector<int64_t> { 2, 14 });
    EXPECT_EQ(hex(noNames.get()), "0002" "1002" "3004" "301c");
    auto decoded = newObject<KTPInputMessageServerCaps>();
    EXPECT_EQ(decodeHex(hex(noNames.get()), decoded.get()), 0);
    EXPECT_FALSE(decoded->shortcutNames);
    EXPECT_EQ(decoded->acceptedTypes, (std::vector<int64_t> { 2, 14 }));
}

TEST(KTPInputMessagesTest, PythonCodecReadsHostMessages)
{
    VSmartPtr<VMutableArray> names = VMutableArray::array();
    names->addObject(text("minimize"));
    auto caps = newObject<KTPInputMessageServerCaps>(true, names, std::vector<int64_t> { 2, 3, 4, 5, 14, 7, 9, 12, 13 });
    auto error = newObject<KTPInputMessageError>(-8, text("Observe mode"));
    std::vector<std::string> lines = runCodec("decode", { hex(caps.get()), hex(error.get()) });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[[0, 0, 1], [1, 0, 1], [2, 4, \"minimize\"], [3, 0, 2], [3, 0, 3], [3, 0, 4], [3, 0, 5], "
                        "[3, 0, 14], [3, 0, 7], [3, 0, 9], [3, 0, 12], [3, 0, 13]]");
    EXPECT_EQ(lines[1], "[[0, 0, 8], [1, 0, 4294967288], [2, 4, \"Observe mode\"]]");
}

// Every viewer message written by the python codec decodes here to the values
// it was given, and encodes back to the same bytes.
TEST(KTPInputMessagesTest, ViewerMessagesAgainstPythonCodec)
{
    std::vector<std::string> lines = runCodec("encode", {
        R"({"type": 0})",
        R"({"type": 2, "fields": [[1, 2, 1.5], [2, 1, 10.0], [3, 1, 20.0], [4, 0, 5], [5, 0, 1], [6, 1, -1.0], [7, 1, 2.5]]})",
        R"({"type": 3, "fields": [[1, 2, 2.0], [2, 0, 130896, true], [3, 4, "x"], [4, 0, 1]]})",
        R"({"type": 4, "fields": [[1, 2, 3.0], [2, 4, "Aé€"]]})",
        R"({"type": 5, "fields": [[1, 2, 4.0], [2, 1, -3.0], [3, 1, 48.0], [4, 1, 1.0], [5, 1, 2.0]]})",
        R"({"type": 7, "fields": [[1, 0, 4000000000]]})",
        R"({"type": 9, "fields": [[1, 4, "minimize"]]})",
        R"({"type": 12, "fields": [[1, 1, 5.0], [2, 1, 6.0], [3, 2, 7.0], [4, 0, 9223372036854775813], [5, 0, 257],
            [6, 0, 3], [7, 0, 1], [8, 0, 2], [11, 2, 0.5], [14, 0, -100, true], [15, 0, 200, true],
            [17, 0, -1, true], [18, 0, 2, true], [19, 0, 3, true]]})",
        R"({"type": 13, "fields": [[1, 0, 1], [2, 2, 8.0], [3, 0, 18446744073709551615], [4, 0, 384], [5, 0, 2],
            [6, 1, 1.0], [7, 1, 2.0], [12, 0, 1386], [13, 0, 185], [14, 0, 0], [15, 0, 1], [16, 0, 0],
            [17, 0, 2000], [18, 0, 9223372036854775808]]})",
    });
    ASSERT_EQ(lines.size(), 9u);

    int32_t type = -1;
    auto clientCaps = newObject<KTPInputMessageClientCaps>();
    EXPECT_EQ(decodeHex(lines[0], clientCaps.get(), &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(hex(clientCaps.get()), lines[0]);

    auto mouse = newObject<KTPInputMessageMouse>();
    ASSERT_EQ(decodeHex(lines[1], mouse.get(), &type), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(mouse->time, 1.5);
    EXPECT_EQ(mouse->x, 10);
    EXPECT_EQ(mouse->y, 20);
    EXPECT_EQ(mouse->buttons, 5u);
    EXPECT_TRUE(mouse->pause);
    EXPECT_EQ(mouse->deltaX, -1);
    EXPECT_EQ(mouse->deltaY, 2.5);
    EXPECT_EQ(hex(mouse.get()), lines[1]);

    auto keyboard = newObject<KTPInputMessageKeyboard>();
    ASSERT_EQ(decodeHex(lines[2], keyboard.get()), 0);
    EXPECT_EQ(keyboard->keysym, 0x1FF50);
    ASSERT_TRUE(keyboard->text);
    EXPECT_STREQ(keyboard->text->UTF8String(), "x");
    EXPECT_TRUE(keyboard->pressed);
    EXPECT_EQ(hex(keyboard.get()), lines[2]);

    auto unicode = newObject<KTPInputMessageUnicode>();
    ASSERT_EQ(decodeHex(lines[3], unicode.get()), 0);
    EXPECT_STREQ(unicode->text->UTF8String(), "Aé€");
    EXPECT_EQ(hex(unicode.get()), lines[3]);

    auto wheel = newObject<KTPInputMessageWheel>();
    ASSERT_EQ(decodeHex(lines[4], wheel.get()), 0);
    EXPECT_EQ(wheel->horizontal, -3);
    EXPECT_EQ(wheel->vertical, 48);
    EXPECT_FALSE(wheel->flag);
    // The host always writes field 6.
    EXPECT_EQ(hex(wheel.get()), lines[4] + "6000");

    auto display = newObject<KTPInputMessageSetDisplay>();
    ASSERT_EQ(decodeHex(lines[5], display.get()), 0);
    EXPECT_EQ(display->displayID, 4000000000u);
    EXPECT_EQ(hex(display.get()), lines[5]);

    auto shortcut = newObject<KTPInputMessageShortcut>();
    ASSERT_EQ(decodeHex(lines[6], shortcut.get()), 0);
    EXPECT_STREQ(shortcut->name->UTF8String(), "minimize");
    EXPECT_EQ(hex(shortcut.get()), lines[6]);

    auto point = newObject<KTPInputMessageTabletPoint>();
    ASSERT_EQ(decodeHex(lines[7], point.get()), 0);
    EXPECT_EQ(point->deviceID, 9223372036854775813ull);
    EXPECT_EQ(point->presence, 257u);
    EXPECT_EQ(point->buttons, 2);
    // Field 11 without its presence bit still decodes.
    EXPECT_EQ(point->pressure, 0.5);
    EXPECT_EQ(point->absoluteX, -100);
    EXPECT_EQ(point->absoluteY, 200);
    EXPECT_EQ(point->vendor1, -1);
    EXPECT_EQ(point->vendor3, 3);
    point->pressure = 0;
    std::string withoutPressure = lines[7];
    size_t at = withoutPressure.find("b401000000000000e03f");
    ASSERT_NE(at, std::string::npos);
    withoutPressure.erase(at, 20);
    EXPECT_EQ(hex(point.get()), withoutPressure);

    auto proximity = newObject<KTPInputMessageTabletProximity>();
    ASSERT_EQ(decodeHex(lines[8], proximity.get()), 0);
    EXPECT_TRUE(proximity->entering);
    EXPECT_EQ(proximity->deviceID, UINT64_MAX);
    EXPECT_EQ(proximity->pointerKind, 2);
    EXPECT_EQ(proximity->x, 1);
    EXPECT_EQ(proximity->vendorID, 1386);
    EXPECT_EQ(proximity->vendorPointerSerialNumber, 2000u);
    EXPECT_EQ(proximity->vendorUniqueID, 9223372036854775808ull);
    EXPECT_EQ(hex(proximity.get()), lines[8]);
}

TEST(KTPInputMessagesTest, MissingRequiredFieldsFail)
{
    struct Case {
        const char* name;
        VSmartPtr<MDataCoding> message;
        const char* bytes;
        int32_t result;
    };
    std::vector<Case> cases = {
        // Mouse without fields 6 and 7.
        { "mouse", newObject<KTPInputMessageMouse>(), "0004" "1400000000000000f03f" "1200002041" "220000a041" "1000" "2800", -9 },
        { "keyboard without pressed", newObject<KTPInputMessageKeyboard>(), "0006" "140000000000000000" "1002", -9 },
        { "unicode without text", newObject<KTPInputMessageUnicode>(), "0008" "140000000000000000", -9 },
        { "shortcut", newObject<KTPInputMessageShortcut>(), "0012", -9 },
        { "set display", newObject<KTPInputMessageSetDisplay>(), "000e", -9 },
        { "error", newObject<KTPInputMessageError>(), "0010", -9 },
        // Text whose length runs past the data.
        { "short text", newObject<KTPInputMessageShortcut>(), "0012" "1810" "6d", -10 },
    };
    for (const Case& entry : cases)
        EXPECT_EQ(decodeHex(entry.bytes, entry.message.get()), entry.result) << entry.name;
}

TEST(KTPInputMessagesTest, ClassesAndCasts)
{
    for (int32_t type : { 0, 1, 2, 3, 4, 5, 7, 9, 12, 13 }) {
        VSmartPtr<KTPInputMessage> message = KTPInputMessageForType(type);
        ASSERT_TRUE(message) << type;
        EXPECT_EQ(message->type(), type);
        EXPECT_TRUE(vCast<MDataCoding>(message.get()));
    }
    for (int32_t type : { 6, 8, 10, 11, 14, 255 })
        EXPECT_FALSE(KTPInputMessageForType(type)) << type;
    auto error = newObject<KTPInputMessageError>();
    EXPECT_FALSE(vCast<KTPInputMessage>(static_cast<VObject*>(error.get())));
}

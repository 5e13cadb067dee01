/*
 * Checks the printer messages' wire format against a second implementation, the Python script
 * printer_codec.py, as well as against fixed bytes. Agent messages are encoded here, compared with
 * expected hex and then decoded by the script, while viewer messages are written by the script and
 * decoded here. Between the helpers bytes travel as lowercase hex text, and they go through a test
 * file when the script has to read them. The last test feeds hand-written device lists to pin down
 * the results for short and broken input.
 */
#include "Engine/KTP/Modules/Printer/KTPPrinter.h"

#include "foundation/containers/VWriteByteBuffer.h"
#include "testing/main/VTestCommand.h"
#include "testing/printer/VTestCupsd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The high nibble comes first and a leading zero is kept, so 0x0a gives "0a" and unhex can rely on
// two digits per byte.
std::string hex(const uint8_t* bytes, uint64_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Takes two digits at a time and drops a last odd one, so "0a0" gives the single byte 0x0a.
// std::stoi throws on a pair it cannot read as a number, which fails the calling test.
Bytes unhex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The number has to be set before encoding because it is written into the header. A failed encode
// does not stop the caller, so the comparison that follows still shows which bytes were written.
std::string encoded(KTPPrinterMessage& message, int32_t number)
{
    message.setNumber(number);
    VWriteByteBuffer writer;
    EXPECT_EQ(message.encodeMessage(writer), 0);
    return hex(writer.bytes(), writer.length());
}

// Returns what the script printed, without the newlines at its end, so that the result can be
// compared with a literal or handed to unhex.
std::string codec(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = { testPython(), VTestCupsd::supportFolder() + "/printer_codec.py" };
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// The hex is turned back into raw bytes first, so the script reads the same binary form that
// encodeMessage wrote.
std::string pythonDecode(const std::string& hexBytes)
{
    Bytes bytes = unhex(hexBytes);
    std::string path = writeTestFile("printer-message", std::string(bytes.begin(), bytes.end()));
    return codec({ "decode", path });
}

// The header is one type byte and the number in four little-endian bytes. Counts, lengths, status
// values and the offset follow as zigzag variable-length integers: 3 becomes 06, -3 becomes 05,
// and 262144 doubles to 524288, written as 80 80 20. Job identifiers and the error code keep four
// fixed bytes, so job -2 is feffffff.
TEST(KTPPrinterTest, AgentMessagesByteForByteAndReadByTheViewerCodec)
{
    KTPPrinterMessageServerCaps caps;
    caps.values = { 3, 5 };
    KTPPrinterMessageDriverStatus status;
    status.status = -3;
    KTPPrinterMessageInstallResult install;
    install.result = -1;
    KTPPrinterMessageCreateJob create;
    create.format = VString::stringWithCString("pdf");
    create.name = VString::stringWithCString("Report é");
    KTPPrinterMessageCreateJob unnamed;
    unnamed.format = VString::stringWithCString("pdf");
    uint8_t chunk[3] = { 0xde, 0xad, 0x01 };
    KTPPrinterMessageJobData data;
    data.jobID = 7;
    data.offset = 262144;
    data.bytes = chunk;
    data.length = 3;
    KTPPrinterMessageCloseJob close;
    close.jobID = -2;
    KTPPrinterMessageError error;
    error.code = -1;
    error.text = VString::stringWithCString("bad create response");

    // Without a name the create message has flags 1, written as 02, and leaves the name out; with
    // one it has flags 3, written as 06. Name lengths count UTF-8 bytes: "Report é" has 8
    // characters but 9 bytes, which zigzag turns into 18, hex 12.
    const struct {
        KTPPrinterMessage* message;
        int32_t number;
        const char* bytes;
        const char* decoded;
    } cases[] = {
        { &caps, 0, "010000000004060a", "type=1 number=0 values=3,5" },
        { &status, 1, "040100000005", "type=4 number=1 value=-3" },
        { &install, 2, "060200000001", "type=6 number=2 value=-1" },
        { &create, 3, "0a030000000606706466125265706f727420c3a9", "type=10 number=3 flags=3 format=pdf name=Report é" },
        { &unnamed, 4, "0a040000000206706466", "type=10 number=4 flags=1 format=pdf name=-" },
        { &data, -1, "14ffffffff0700000080802006dead01",
            "type=20 number=-1 job=7 offset=262144 length=3 "
            "sha256=c0a613df4c5cecebe791c52964cd1fcdc05244cc140e5898084f5c3f0f69e3ba" },
        { &close, 5, "1e05000000feffffff", "type=30 number=5 job=-2" },
        { &error, 6, "6406000000ffffffff266261642063726561746520726573706f6e7365",
            "type=100 number=6 code=-1 text=bad create response" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.decoded);
        std::string bytes = encoded(*test.message, test.number);
        EXPECT_EQ(bytes, test.bytes);
        EXPECT_EQ(pythonDecode(bytes), test.decoded);
    }
}

// The viewer's messages as the independent codec writes them, read back.
TEST(KTPPrinterTest, ViewerMessagesFromTheCodecDecode)
{
    Bytes devices = unhex(codec({ "encode", "devices", "9", "7", "Office Laser", "0a0b" }));
    // Reading starts behind the header, because decode takes only the message's own fields.
    VReadByteBuffer reader { devices.data(), devices.size(), kKTPPrinterHeaderLength };
    KTPPrinterMessageDevices message;
    ASSERT_EQ(message.decode(reader), 0);
    ASSERT_EQ(message.devices->count(), 1);
    auto* device = vCast<KTPPrinterDeviceInfo>(message.devices->rawObjectAtIndex(0));
    EXPECT_EQ(device->identifier, 7);
    EXPECT_STREQ(device->name->UTF8String(), "Office Laser");
    ASSERT_TRUE(device->data);
    EXPECT_EQ(hex(device->data->bytes(), device->data->length()), "0a0b");
    // A byte left over would mean that the two codecs disagree about the length of some field.
    EXPECT_EQ(reader.position, devices.size());

    Bytes reply = unhex(codec({ "encode", "create-reply", "12", "0", "44" }));
    EXPECT_EQ(hex(reply.data(), reply.size()), "0b0c000000000000002c000000");
    VReadByteBuffer replyReader { reply.data(), reply.size(), kKTPPrinterHeaderLength };
    KTPPrinterMessageCreateReply create;
    ASSERT_EQ(create.decode(replyReader), 0);
    EXPECT_EQ(create.jobID, 44);
}

TEST(KTPPrinterTest, DeviceListsShortAndMalformed)
{
    // A list starts with a four-byte count. A record is a four-byte identifier, a name length, the
    // name, a data length and the data, with both lengths in zigzag form. In "0241" the 02 is
    // length 1 and 41 the letter A; a data length of 01 means -1, and 06 announces 3 bytes where
    // only two follow.
    const struct {
        const char* fields;
        int32_t result;
        int64_t count;
    } cases[] = {
        // No room for the count, or a count of 0: an empty list.
        { "", 0, 0 },
        { "000000", 0, 0 },
        { "00000000", 0, 0 },
        // Data counts of zero and below carry no data and consume nothing.
        { "0100000005000000" "0241" "00", 0, 1 },
        { "0100000005000000" "0241" "01", 0, 1 },
        // A record cut short, a name or data past the end, a huge count.
        { "01000000050000", -10, 0 },
        { "0100000005000000" "0841", -10, 0 },
        { "0100000005000000" "0241" "06aabb", -10, 0 },
        { "ffffffff05000000" "0241" "00", -10, 0 },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.fields);
        Bytes bytes = unhex(std::string("0200000000") + test.fields);
        VReadByteBuffer reader { bytes.data(), bytes.size(), kKTPPrinterHeaderLength };
        KTPPrinterMessageDevices message;
        EXPECT_EQ(int32_t(message.decode(reader)), test.result);
        // A failed decode leaves no devices behind, even when the first record was complete, as in
        // the case with the count ffffffff.
        EXPECT_EQ(message.devices->count(), test.count);
        // Three bytes are no count and stay unread.
        if (test.result == 0 && bytes.size() != kKTPPrinterHeaderLength + 3) {
            EXPECT_EQ(reader.position, bytes.size());
        }
    }
}

}

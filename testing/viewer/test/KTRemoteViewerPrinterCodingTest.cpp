// The test viewer's printer channel messages: what it sends against the
// independent python3 codec of the channel, what it reads against bytes
// written out by hand from the channel's format.
#include "testing/main/VTestCommand.h"
#include "testing/printer/VTestCupsd.h"
#include "testing/viewer/VTestViewerPrinter.h"

#include <gtest/gtest.h>

#include <string>

using namespace ktptest;

namespace {

std::string pythonEncode(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = { testPython(), VTestCupsd::supportFolder() + "/printer_codec.py", "encode" };
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

TEST(KTRemoteViewerPrinterCodingTest, MessagesMatchThePythonCodec)
{
    struct Case {
        Bytes message;
        std::vector<std::string> python;
    } cases[] = {
        { printermessages::clientCaps(0), { "client-caps", "0" } },
        { printermessages::devices(1, { { 40, "Office Laser \xe2\x9c\x93" } }), { "devices", "1", "40", "Office Laser \xe2\x9c\x93" } },
        { printermessages::driverStatusRequest(2), { "driver-status-request", "2" } },
        { printermessages::createReply(300, 0, 77), { "create-reply", "300", "0", "77" } },
        { printermessages::createReply(-2, 1, -1), { "create-reply", "-2", "1", "-1" } },
        { printermessages::writeReply(70000), { "write-reply", "70000", "0" } },
        { printermessages::closeReply(9), { "close-reply", "9" } },
    };
    for (const Case& entry : cases)
        EXPECT_EQ(hex(entry.message), pythonEncode(entry.python)) << entry.python[0];
    // Two printers follow each other, each with no data.
    EXPECT_EQ(hex(printermessages::devices(5, { { 1, "a" }, { -1, "" } })),
        "02" "05000000" "02000000" "01000000" "02" "61" "00" "ffffffff" "00" "00");
}

TEST(KTRemoteViewerPrinterCodingTest, HostMessagesAreReadFieldByField)
{
    using printermessages::HostMessage;
    HostMessage caps;
    ASSERT_TRUE(printermessages::parse(fromHex("01" "00000000" "04" "06" "0a"), &caps));
    EXPECT_EQ(caps.type, 1);
    EXPECT_EQ(caps.number, 0);
    EXPECT_EQ(caps.values, std::vector<int64_t>({ 3, 5 }));

    HostMessage status;
    ASSERT_TRUE(printermessages::parse(fromHex("04" "01000000" "05"), &status));
    EXPECT_EQ(status.value, -3);

    HostMessage create;
    ASSERT_TRUE(printermessages::parse(fromHex("0a" "03000000" "06" "06706466" "0c5265706f7274"), &create));
    EXPECT_TRUE(create.hasFormat && create.hasName);
    EXPECT_EQ(create.format, "pdf");
    EXPECT_EQ(create.name, "Report");
    HostMessage unnamed;
    ASSERT_TRUE(printermessages::parse(fromHex("0a" "04000000" "02" "06706466"), &unnamed));
    EXPECT_TRUE(unnamed.hasFormat);
    EXPECT_FALSE(unnamed.hasName);

    // A chunk at offset 262,144 (zigzag 524,288: 80 80 20) of three bytes.
    HostMessage data;
    ASSERT_TRUE(printermessages::parse(fromHex("14" "07000000" "4d000000" "808020" "06" "616263"), &data));
    EXPECT_EQ(data.jobID, 77);
    EXPECT_EQ(data.offset, 262144);
    EXPECT_EQ(hex(data.chunk), "616263");

    HostMessage close;
    ASSERT_TRUE(printermessages::parse(fromHex("1e" "09000000" "4d000000"), &close));
    EXPECT_EQ(close.jobID, 77);

    HostMessage error;
    ASSERT_TRUE(printermessages::parse(fromHex("64" "05000000" "fdffffff" "26" + hex(text("No driver installed"))), &error));
    EXPECT_EQ(error.code, -3);
    EXPECT_EQ(error.text, "No driver installed");

    for (const char* malformed : {
             "01000000",                                      // no room for the number
             "14" "07000000" "4d000000" "00" "08" "616263",   // a chunk longer than the message
             "14" "07000000" "4d000000" "01" "02" "61",       // a negative offset
             "1e" "09000000" "4d000000" "00",                 // a byte after the last field
             "01" "00000000" "7e",                            // more values than bytes
             "0a" "03000000" "06" "06706466",                 // a name announced and missing
             "0b" "00000000" "00000000" "00000000",           // a message of the viewer's
         }) {
        HostMessage ignored;
        EXPECT_FALSE(printermessages::parse(fromHex(malformed), &ignored)) << malformed;
    }
}

}

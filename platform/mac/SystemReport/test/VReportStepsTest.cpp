/*
 * Checks the single steps behind the system report with small hand-made inputs: version numbers,
 * hexadecimal part numbers, EDID blocks, sizes, packed dates and interface messages. Most of these
 * steps are static functions called directly with bytes or values, without the class factory. The
 * EDID results are also held against the edid-decode tool, as a second opinion on the same files.
 * The firewall and memory tests run a whole report instead, on a preferences file or a fake
 * registry made for the case. Many cases are broken input, where the expected answer is null,
 * zero, an empty container or a left-out key.
 */
#include "platform/mac/SystemReport/VBatteryReportMac.h"
#include "platform/mac/SystemReport/VDevicesReportMac.h"
#include "platform/mac/SystemReport/VFirewallReportMac.h"
#include "platform/mac/SystemReport/VMemoryReportMac.h"
#include "platform/mac/SystemReport/VNetworkReportMac.h"
#include "platform/mac/SystemReport/VVideoReportMac.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/BSD/VHostSysctl.h"
#include "host/IOKit/fake/VHostIORegistryFake.h"
#include "platform/mac/SystemReport/test/VReportTestSupport.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kFixtures = KT_REPORT_FIXTURES;

// The bytes are copied by iterator and not as a C string, so zero bytes inside a binary file are
// kept.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::string contents = readTestFile(path);
    return std::vector<uint8_t>(contents.begin(), contents.end());
}

// The EDID fixtures, written by the same script as the fixture Mac's.
struct EDIDs {
    std::vector<uint8_t> withSerial;
    std::vector<uint8_t> withoutSerial;
    std::string withSerialPath;
    std::string withoutSerialPath;
};

// If the script fails, both byte vectors stay empty while the paths are set all the same. Callers
// therefore check with ASSERT_FALSE that there are bytes before they use offsets into them.
EDIDs makeEDIDs()
{
    EDIDs edids;
    mkdir(hostPath("/tmp").c_str(), 0700);
    edids.withSerialPath = hostPath("/tmp/edid.bin");
    edids.withoutSerialPath = hostPath("/tmp/edid-plain.bin");
    if (runTestCommand({testPython(), kFixtures + "/make-edid.py", edids.withSerialPath, edids.withoutSerialPath}) == 0) {
        edids.withSerial = fileBytes(edids.withSerialPath);
        edids.withoutSerial = fileBytes(edids.withoutSerialPath);
    }
    return edids;
}

// What edid-decode reads of an EDID: the serial number text (or empty) and
// the first detailed timing ("2560x1440", or empty).
void decodeWithEdidDecode(const std::string& path, std::string* serial, std::string* timing)
{
    std::string output;
    // The exit status is not looked at; only the printed text counts. Output without the two
    // labels leaves both results empty.
    runTestCommand({"edid-decode", path}, &output);
    // Callers use the same strings for several files, so an earlier serial number must not survive
    // a file that has none.
    serial->clear();
    timing->clear();
    size_t at = output.find("Display Product Serial Number: '");
    if (at != std::string::npos) {
        // Moves past the label and its opening quote; the text then runs up to the closing quote.
        at += std::strlen("Display Product Serial Number: '");
        *serial = output.substr(at, output.find('\'', at) - at);
    }
    at = output.find("DTD 1:");
    if (at != std::string::npos) {
        // The label is 6 characters long. After it and the blanks that follow, the size is the
        // text up to the next blank, such as 2560x1440.
        at = output.find_first_not_of(' ', at + 6);
        *timing = output.substr(at, output.find(' ', at) - at);
    }
}

// Keeps null apart from an empty text in comparisons, which matters for the part numbers: "0x0000"
// gives an empty text, while "0x1F" gives null.
std::string textOrNull(const VSmartPtr<VString>& text) { return text ? std::string(text->UTF8String()) : "(null)"; }

}

// The version text has one hexadecimal digit per four bits, and the first is dropped when it is 0:
// 0x0210 gives 2.10 and 0x1234 gives 12.34. The type uses just the two middle digits, as a whole
// number and tenths, so 0x1234 gives 2 + 0.3. Digits above 9 are not turned down: 0x0FFF gives
// F.FF and 15 + 1.5.
TEST(ReportStepsTest, BCDVersionsAndUSBTypes)
{
    const struct {
        uint16_t value;
        const char* text;
        double type;
    } cases[] = {{0x0210, "2.10", 2.1}, {0x1234, "12.34", 2.3}, {0x0100, "1.00", 1.0}, {0x0310, "3.10", 3.1},
        {0x0300, "3.00", 3.0}, {0x0FFF, "F.FF", 15 + 1.5}, {0x0000, "0.00", 0}};
    for (const auto& item : cases) {
        EXPECT_EQ(textOrNull(VDevicesReportMac::bcdVersionString(item.value)), item.text) << item.value;
        EXPECT_DOUBLE_EQ(VDevicesReportMac::usbTypeFromBCD(item.value), item.type) << item.value;
    }
}

// Two hexadecimal digits make one character, in upper or lower case: 4D, 34 and 37 give M, 4 and
// 7. A zero byte ends the text, so 0x4D34003700 gives M4 and the 37 after the zero is dropped.
TEST(ReportStepsTest, HexPartNumbers)
{
    // A null in the second column means the part number is not decoded: no 0x prefix, no digits
    // after it, an odd number of digits, a character that is no hexadecimal digit, or a byte
    // outside printable ASCII such as 1F or 7F.
    const struct {
        const char* part;
        const char* decoded;
    } cases[] = {
        {"0x4D3437", "M47"},
        {"0x4D34003700", "M4"},
        {"0x1F", nullptr},
        {"0x4D343", nullptr},
        {"0x4d3437", "M47"},
        {"0x4G", nullptr},
        {"0x", nullptr},
        {"4D3437", nullptr},
        {"0x0000", ""},
        {"0x7F41", nullptr},
    };
    for (const auto& item : cases) {
        VSmartPtr<VString> decoded = VMemoryReportMac::decodeHexPartNumber(VString::stringWithUTF8String(item.part).get());
        EXPECT_EQ(textOrNull(decoded), item.decoded ? item.decoded : "(null)") << item.part;
    }
}

TEST(ReportStepsTest, EDIDSerialsAndTimingsAgreeWithEdidDecode)
{
    EDIDs edids = makeEDIDs();
    ASSERT_FALSE(edids.withSerial.empty());
    // Two blocks of 128 bytes: the base block and one extension.
    ASSERT_EQ(edids.withSerial.size(), 256u);
    std::string serial;
    std::string timing;
    decodeWithEdidDecode(edids.withSerialPath, &serial, &timing);
    EXPECT_EQ(serial, "ABC123");
    EXPECT_EQ(timing, "2560x1440");
    EXPECT_EQ(textOrNull(VVideoReportMac::edidSerialText(edids.withSerial.data(), edids.withSerial.size())), serial);
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_TRUE(VVideoReportMac::edidFirstTiming(edids.withSerial.data(), edids.withSerial.size(), &width, &height));
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), timing);

    decodeWithEdidDecode(edids.withoutSerialPath, &serial, &timing);
    EXPECT_EQ(serial, "");
    // An EDID without a serial descriptor gives null and not an empty text; the tool's side is
    // empty in that case.
    EXPECT_FALSE(VVideoReportMac::edidSerialText(edids.withoutSerial.data(), edids.withoutSerial.size()));
    ASSERT_TRUE(VVideoReportMac::edidFirstTiming(edids.withoutSerial.data(), edids.withoutSerial.size(), &width, &height));
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), timing);

    // The machine's own displays, where it has any.
    std::string drm = VHostSettings::machinePath("/sys/class/drm");
    std::string listing;
    // On a machine without this folder the search finds no displays, and the loop has nothing to
    // compare.
    runTestCommand({"find", drm + "/", "-maxdepth", "2", "-name", "edid"}, &listing);
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        std::string path = listing.substr(start, end - start);
        // The last line may lack a newline. The start then moves to the end of the listing, which
        // ends the loop.
        start = end == std::string::npos ? listing.size() : end + 1;
        std::vector<uint8_t> edid = fileBytes(path);
        // A connector with no display attached can have an empty file. Anything shorter than the
        // 128-byte base block is passed over.
        if (edid.size() < 128)
            continue;
        decodeWithEdidDecode(path, &serial, &timing);
        VSmartPtr<VString> ours = VVideoReportMac::edidSerialText(edid.data(), edid.size());
        // Null counts as empty here, because the helper reports a display without a serial number
        // as an empty text.
        EXPECT_EQ(ours ? textOrNull(ours) : "", serial) << path;
        // A display for which no first timing is found is not held against the tool; the sizes are
        // compared only when there is one.
        if (VVideoReportMac::edidFirstTiming(edid.data(), edid.size(), &width, &height)) {
            EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), timing) << path;
        }
    }
}

TEST(ReportStepsTest, EDIDSerialDescriptors)
{
    EDIDs edids = makeEDIDs();
    ASSERT_FALSE(edids.withSerial.empty());
    // The descriptors are 18 bytes long and begin at byte 54, so the second is at 72. Its text
    // starts 5 bytes in and has 13 bytes, which means that bytes 77 to 89 are overwritten with
    // blanks.
    std::vector<uint8_t> edid = edids.withSerial;
    // A serial descriptor of blanks only is passed over.
    std::memset(edid.data() + 72 + 5, ' ', 13);
    EXPECT_FALSE(VVideoReportMac::edidSerialText(edid.data(), edid.size()));
    // The serial in the extension's first block is found there.
    std::vector<uint8_t> inExtension = edids.withoutSerial;
    // Byte 126 holds the number of extension blocks, so it has to announce the block whose first
    // 18 bytes are filled in below. The checksum bytes are not brought up to date after these
    // edits.
    inExtension[126] = 1;
    inExtension.resize(256, 0);
    // The tag 0xFF marks a serial number. The newline ends the text and the blanks behind it are
    // padding, so the result is XY9.
    const uint8_t serial[18] = {0, 0, 0, 0xFF, 0, 'X', 'Y', '9', '\n', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::memcpy(inExtension.data() + 128, serial, sizeof serial);
    EXPECT_EQ(textOrNull(VVideoReportMac::edidSerialText(inExtension.data(), inExtension.size())), "XY9");
    // Blocks past the end of the data are not read; no header, nothing.
    EXPECT_FALSE(VVideoReportMac::edidSerialText(inExtension.data(), 140));
    edid = edids.withSerial;
    // A valid EDID header begins with a zero byte. The descriptors are still whole in this copy,
    // so both refusals come from the header alone.
    edid[0] = 1;
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_FALSE(VVideoReportMac::edidSerialText(edid.data(), edid.size()));
    EXPECT_FALSE(VVideoReportMac::edidFirstTiming(edid.data(), edid.size(), &width, &height));
    // 60 bytes are fewer than the base block, although the header is intact.
    EXPECT_FALSE(VVideoReportMac::edidSerialText(edids.withSerial.data(), 60));
}

// Data is read as a little-endian number of 4 or 8 bytes and then shifted left by the second
// argument. The first case is 8192 shifted by 20, which is 8 GiB and needs more than 32 bits, so
// the value must be widened before the shift. Data of 3 bytes, a text and null give 0.
TEST(ReportStepsTest, SizesFromNumbersAndData)
{
    const uint8_t four[4] = {0x00, 0x20, 0x00, 0x00};
    const uint8_t eight[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(VVideoReportMac::sizeFromNumberOrData(VData::dataWithBytes(four, 4).get(), 20), 8589934592ull);
    EXPECT_EQ(VVideoReportMac::sizeFromNumberOrData(VData::dataWithBytes(eight, 8).get(), 0), 0x200000001ull);
    EXPECT_EQ(VVideoReportMac::sizeFromNumberOrData(VData::dataWithBytes(three, 3).get(), 0), 0u);
    EXPECT_EQ(VVideoReportMac::sizeFromNumberOrData(VNumber::numberWithInt(512).get(), 20), 512ull << 20);
    EXPECT_EQ(VVideoReportMac::sizeFromNumberOrData(VSTR("8192"), 20), 0u);
    EXPECT_EQ(VVideoReportMac::sizeFromNumberOrData(nullptr, 0), 0u);
}

// The status works as two bits. Without the lowest one the text is Invalid whatever the other
// says, which is why 2 is Invalid; with it, the second bit decides between Active for 3 and
// Inactive for 1.
TEST(ReportStepsTest, LinkStatusesAndManufactureDates)
{
    EXPECT_STREQ(VNetworkReportMac::connectionStatusText(3), "Active");
    EXPECT_STREQ(VNetworkReportMac::connectionStatusText(1), "Inactive");
    EXPECT_STREQ(VNetworkReportMac::connectionStatusText(0), "Invalid");
    EXPECT_STREQ(VNetworkReportMac::connectionStatusText(2), "Invalid");

    // The packed date holds the day in the lowest five bits, the month in the next four and the
    // years since 1980 above them. For 15 June 2019 that is 39 * 512 + 6 * 32 + 15 = 20175, and
    // the result is midnight UTC of that day.
    VSmartPtr<VDate> june = VBatteryReportMac::manufactureDate((2019 - 1980) * 512 + 6 * 32 + 15);
    ASSERT_TRUE(june);
    EXPECT_DOUBLE_EQ(june->timeIntervalSince1970(), 1560556800.0);
    // No date at all, day 0, month 0 and month 13 give none.
    for (uint32_t packed : {0u, (2019u - 1980) * 512 + 6 * 32, (2019u - 1980) * 512 + 15, (2019u - 1980) * 512 + 13 * 32 + 1})
        EXPECT_FALSE(VBatteryReportMac::manufactureDate(packed)) << packed;
}

TEST(ReportStepsTest, TrafficCounterWalkStopsAtBadLengths)
{
    std::vector<uint8_t> buffer;
    VHostSysctl::appendInterfaceMessage({"en0", 4, 0, 6, 1500, {1, 2, 3, 4, 5, 6}, 10, 20}, &buffer);
    size_t first = buffer.size();
    VHostSysctl::appendInterfaceMessage({"en1", 5, 0, 6, 1500, {}, 30, 40}, &buffer);
    VSmartPtr<VMutableDictionary> all = VNetworkReportMac::trafficCountersFromMessages(buffer.data(), buffer.size());
    ASSERT_EQ(all->count(), 2);
    VSmartPtr<VDictionary> en1 = all->objectForKeyAs<VDictionary>(VSTR("en1"));
    ASSERT_TRUE(en1);
    // The last two values given to appendInterfaceMessage are the bytes in and the bytes out, so
    // en1 has 40 out.
    EXPECT_EQ(en1->objectForKeyAsNumber(VSTR("kVSystemReportNetworkAdapterBytesOut"))->unsignedLongLongValue(), 40u);

    // A message that runs past the buffer ends the walk.
    EXPECT_EQ(VNetworkReportMac::trafficCountersFromMessages(buffer.data(), buffer.size() - 1)->count(), 1);
    // So does a message of length 0.
    std::vector<uint8_t> zero = buffer;
    // The first two bytes are the message's length. A walk that went on with length 0 would stay
    // at the same place for ever, so it has to stop, and en1 behind it is not reached.
    zero[0] = 0;
    zero[1] = 0;
    EXPECT_EQ(VNetworkReportMac::trafficCountersFromMessages(zero.data(), zero.size())->count(), 0);
    // A name longer than its message is skipped; the walk goes on.
    std::vector<uint8_t> longName = buffer;
    // Only the name length inside the first message is changed. The message's own length still
    // holds, so the walk can step over it to en1.
    longName[VHostSysctl::kIfMsgHeader2Size + VHostSysctl::kSockaddrDLNameLengthOffset] = 200;
    VSmartPtr<VMutableDictionary> rest = VNetworkReportMac::trafficCountersFromMessages(longName.data(), longName.size());
    EXPECT_EQ(rest->count(), 1);
    EXPECT_TRUE(rest->objectForKey(VSTR("en1")));
    // Other message types are passed over.
    std::vector<uint8_t> other = buffer;
    // Changes the type of the first message only, which leaves en1 as the one entry.
    other[VHostSysctl::kIfMsgTypeOffset] = 0x13;
    EXPECT_EQ(VNetworkReportMac::trafficCountersFromMessages(other.data(), other.size())->count(), 1);
    // The first message is longer than its fixed header, so the name length changed above lies in
    // the address part that follows the header.
    EXPECT_GT(first, VHostSysctl::kIfMsgHeader2Size);
}

// A number other than 0 counts as on. The number 0, an absent key and a value that is no number
// count as off, with both keys still in the report. A property list whose root is not a dictionary
// gives an empty report.
TEST(ReportStepsTest, FirewallStates)
{
    mkdir(hostPath("/Library").c_str(), 0755);
    mkdir(hostPath("/Library/Preferences").c_str(), 0755);
    std::string file = hostPath(VFirewallReportMac::kPreferencesPath);
    const struct {
        const char* contents;
        int expected; // -1: an empty dictionary
    } cases[] = {{"{'globalstate': 2}", 1}, {"{'globalstate': 1}", 1}, {"{'globalstate': 0}", 0}, {"{}", 0},
        {"{'globalstate': 'on'}", 0}, {"[1, 2]", -1}};
    for (const auto& item : cases) {
        // The contents are Python literals, pasted into a one-line script that writes them as a
        // binary property list. Opening the file for writing replaces the one from the case
        // before.
        std::string script = std::string("import plistlib,sys; plistlib.dump(") + item.contents
            + ", open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)";
        ASSERT_EQ(runTestCommand({testPython(), "-c", script, file}), 0);
        VSmartPtr<VDictionary> report = VFirewallReportMac().report().cast<VDictionary>();
        ASSERT_TRUE(report);
        if (item.expected < 0) {
            EXPECT_EQ(report->count(), 0) << item.contents;
            continue;
        }
        EXPECT_EQ(report->count(), 2) << item.contents;
        // The key must be there even when the firewall is off, so that off can be told from
        // unknown.
        VSmartPtr<VNumber> enabled = report->objectForKeyAsNumber(VSTR("kVSystemReportFirewallEnabled"));
        ASSERT_TRUE(enabled);
        EXPECT_EQ(enabled->boolValue(), item.expected == 1) << item.contents;
    }
    // A file that is no property list.
    writeTestFile("x", "");
    // Replaces the last property list with the plain file, at the path the report reads.
    ASSERT_EQ(runTestCommand({"cp", hostPath("/tmp/x"), file}), 0);
    EXPECT_EQ(VFirewallReportMac().report().cast<VDictionary>()->count(), 0);
}

TEST(ReportStepsTest, MemorySlotEdgeCases)
{
    // Builds a text list in one block of data, each text followed by a zero byte: "A" and "B"
    // become the four bytes A, 0, B, 0.
    auto texts = [](std::initializer_list<const char*> items) {
        std::vector<uint8_t> bytes;
        for (const char* item : items) {
            bytes.insert(bytes.end(), item, item + std::strlen(item));
            bytes.push_back(0);
        }
        return VHostIOValue::data(bytes);
    };
    {
        // A single slot name is one text, not an array: no slots.
        VHostIORegistryFake registry;
        VHostIOValue properties = VHostIOValue::dictionary();
        properties.set("slot-names", texts({"DIMM0"}));
        VHostIOHandle memory = registry.addEntry(0, "memory", {"IOService"}, properties);
        // The entry is also attached in the device tree plane, besides the service plane it was
        // added with.
        registry.attach("IODeviceTree", 1, memory);
        VHostIORegistry::setSharedForTesting(&registry);
        EXPECT_EQ(VMemoryReportMac().report().cast<VArray>()->count(), 0);
        // The slot is emptied while the local registry still exists, and the retains are counted
        // after that.
        VHostIORegistry::setSharedForTesting(nullptr);
        EXPECT_EQ(registry.outstandingRetains(), 0);
    }
    {
        // Speeds of another count are left out of every slot; so is a size
        // from a "reg" of the wrong length.
        VHostIORegistryFake registry;
        VHostIOValue properties = VHostIOValue::dictionary();
        // The blank name is passed over, so three names make two slots. The two types match that
        // count and are kept. The three speeds match the number of names but not of slots, and are
        // left out.
        properties.set("slot-names", texts({"A", " ", "B"}));
        properties.set("dimm-speeds", texts({"1600 MHz", "1600 MHz", "1600 MHz"}));
        properties.set("dimm-types", texts({"DDR3", "DDR3"}));
        properties.set("reg", VHostIOValue::data(std::vector<uint8_t>(24, 0)));
        VHostIOHandle memory = registry.addEntry(0, "memory", {"IOService"}, properties);
        registry.attach("IODeviceTree", 1, memory);
        VHostIORegistry::setSharedForTesting(&registry);
        VSmartPtr<VArray> slots = VMemoryReportMac().report().cast<VArray>();
        ASSERT_EQ(slots->count(), 2);
        for (int64_t i = 0; i < slots->count(); ++i) {
            const VDictionary* slot = vCast<VDictionary>(slots->rawObjectAtIndex(i));
            EXPECT_FALSE(slot->objectForKey(VSTR("kVSystemReportMemorySpeed")));
            // The type being present shows that a bad speed or size list costs just its own key
            // and not the slot or its other values.
            EXPECT_TRUE(slot->objectForKey(VSTR("kVSystemReportMemoryType")));
            EXPECT_FALSE(slot->objectForKey(VSTR("kVSystemReportMemorySize")));
        }
        VHostIORegistry::setSharedForTesting(nullptr);
        EXPECT_EQ(registry.outstandingRetains(), 0);
    }
}

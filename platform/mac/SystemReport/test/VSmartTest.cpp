/*
 * Tests the decoding of S.M.A.R.T. blocks, the drive database that names the attributes, and the
 * reading of a drive through the registry. Most decoding tests build a data block and a threshold
 * block with fillBlocks and hand them to VSmart, whose model and firmware texts pick the database
 * row. Two tests check the results against the smartctl and skdump tools. The last test installs a
 * fake registry as the shared one, runs readSmartStatus on its entries and must take the fake out
 * again before it ends.
 */
#include "platform/mac/SystemReport/VSmart.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/IOKit/fake/VHostIORegistryFake.h"
#include "platform/mac/SystemReport/VDrivesDB.h"
#include "platform/mac/SystemReport/VIORegistryEntry.h"
#include "platform/mac/SystemReport/test/VReportTestSupport.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One attribute as a test states it. The threshold goes to the threshold block and the other
// values to the data block, with the id written to both.
struct Attribute {
    uint8_t id;
    uint16_t flags;
    uint8_t current;
    uint8_t worst;
    uint8_t threshold;
};

// Slot i starts at byte 2 + 12 * i in both blocks, so id and threshold of the third attribute are
// at bytes 26 and 27 of the threshold block. Both buffers must hold 512 bytes, and the list must
// be short enough for its last slot to stay inside them. Unused slots keep id 0.
void fillBlocks(const std::vector<Attribute>& attributes, uint8_t* data, uint8_t* thresholds)
{
    std::memset(data, 0, 512);
    std::memset(thresholds, 0, 512);
    data[0] = 0x10;
    thresholds[0] = 0x10;
    for (size_t i = 0; i < attributes.size(); ++i) {
        uint8_t* entry = data + 2 + 12 * i;
        entry[0] = attributes[i].id;
        // The flags are stored low byte first: 0x0033 becomes 0x33, 0x00.
        entry[1] = uint8_t(attributes[i].flags);
        entry[2] = uint8_t(attributes[i].flags >> 8);
        entry[3] = attributes[i].current;
        entry[4] = attributes[i].worst;
        // The id is repeated here because the threshold is looked up by id, not taken from the
        // same slot blindly.
        thresholds[2 + 12 * i] = attributes[i].id;
        thresholds[3 + 12 * i] = attributes[i].threshold;
    }
}

// Builds both blocks and decodes them in one go. The strings and data objects are temporaries that
// live until the end of the return expression, so their raw pointers hold for the whole create
// call. The result can be null, as create refuses some blocks.
VSmartPtr<VSmart> decode(const char* model, const char* firmware, const std::vector<Attribute>& attributes)
{
    uint8_t data[512];
    uint8_t thresholds[512];
    fillBlocks(attributes, data, thresholds);
    return VSmart::create(VString::stringWithUTF8String(model).get(), VString::stringWithUTF8String(firmware).get(),
        VData::dataWithBytes(data, 512).get(), VData::dataWithBytes(thresholds, 512).get());
}

// The index counts the attributes that were kept, not the slots: an id without a name is left out
// and later ones move up. The pointer doesn't own the attribute, so keep the VSmart alive while
// using it.
VSmartAttribute* attributeAt(const VSmart* smart, int64_t index)
{
    return vCast<VSmartAttribute>(smart->attributes()->rawObjectAtIndex(index));
}

// An id without a definition gives an empty string, which lets tests compare with "" where textOf
// would give "(null)".
std::string nameOf(const VDrive* drive, uint8_t id)
{
    const VSmartPtr<VString>& name = drive->attributeDefinition(id).name;
    return name ? std::string(name->UTF8String()) : std::string();
}

}

// The table goes through a whole VSmart with one attribute; the rest calls attributeState
// directly, since it needs flags and threshold blocks that fillBlocks and the database don't give.
TEST(Smart, AttributeStates)
{
    struct Case {
        Attribute attribute;
        int32_t state;
        const char* why;
    };
    // A value fails when it is at or below the threshold, and the current value is judged before
    // the worst: 50 against 50 is failing now although the worst is 60, while current 51 with
    // worst 50 failed only in the past.
    const Case cases[] = {
        {{1, 0x0b, 100, 100, 0}, VSmartAttribute::kStateGood, "threshold 0 always passes"},
        {{1, 0x0b, 1, 1, 0}, VSmartAttribute::kStateGood, "threshold 0 even at 1"},
        {{1, 0x0b, 50, 60, 50}, VSmartAttribute::kStateFailingNow, "current equal to the threshold"},
        {{1, 0x0b, 51, 50, 50}, VSmartAttribute::kStateFailedInThePast, "worst equal to the threshold"},
        {{1, 0x0b, 51, 51, 50}, VSmartAttribute::kStateGood, "above"},
    };
    for (const Case& c : cases) {
        // An unknown model falls back to the DEFAULT names. Id 1 has one there, so the attribute
        // is kept and the count is 1.
        VSmartPtr<VSmart> smart = decode("no such model", "", {c.attribute});
        ASSERT_TRUE(smart);
        ASSERT_EQ(smart->attributes()->count(), 1) << c.why;
        EXPECT_EQ(attributeAt(smart.get(), 0)->state(), c.state) << c.why;
        EXPECT_EQ(attributeAt(smart.get(), 0)->threshold(), c.attribute.threshold) << c.why;
    }

    // The no-worst-value flag ignores the worst value; no normalized value
    // gives state 1; a threshold block without the id gives state 2.
    VSmartPtr<VDrive> drive = VDrive::createWithDefaults(VDrivesDB::defaultRow());
    ASSERT_TRUE(drive->parseAttributeDefinition("1,raw48,Noworst", VDrive::kPriorityDefault));
    uint8_t data[512];
    uint8_t thresholds[512];
    // Without flags these values give "failed in the past" (51 is above 50, the worst 50 is not),
    // so the different states below come from the flags and the edits to the threshold block.
    fillBlocks({{1, 0x0b, 51, 50, 50}}, data, thresholds);
    VSmartAttributeDefinition noWorst;
    noWorst.flags = VSmartAttributeDefinition::kFlagNoWorstValue;
    uint8_t threshold = 0;
    EXPECT_EQ(VSmartAttribute::attributeState(noWorst, data, thresholds, 0, &threshold), VSmartAttribute::kStateGood);
    VSmartAttributeDefinition noValue;
    noValue.flags = VSmartAttributeDefinition::kFlagNoNormalizedValue;
    EXPECT_EQ(VSmartAttribute::attributeState(noValue, data, thresholds, 0, &threshold),
        VSmartAttribute::kStateNoNormalizedValue);
    // Byte 2 is the id of the first threshold slot. With 7 there and zeros in the other slots, id
    // 1 has no match.
    thresholds[2] = 7;
    EXPECT_EQ(VSmartAttribute::attributeState(VSmartAttributeDefinition(), data, thresholds, 0, &threshold),
        VSmartAttribute::kStateNoThreshold);
    // The threshold found elsewhere in the block by its id.
    thresholds[2 + 12 * 5] = 1;
    thresholds[3 + 12 * 5] = 60;
    EXPECT_EQ(VSmartAttribute::attributeState(VSmartAttributeDefinition(), data, thresholds, 0, &threshold),
        VSmartAttribute::kStateFailingNow);
    EXPECT_EQ(threshold, 60);
}

TEST(Smart, FailedAttributesAreThePrefailureOnesFailingNow)
{
    // Ids 1 and 9 are both failing now (10 against 50, 5 against 10), but flags 0x32 have bit 0
    // clear, so 9 is no pre-failure attribute and isn't listed. Id 5 is pre-failure with 100 above
    // 36. Id 100 would qualify by its values but has no name.
    VSmartPtr<VSmart> smart = decode("no such model", "",
        {{1, 0x0b, 10, 10, 50}, {9, 0x32, 5, 5, 10}, {5, 0x33, 100, 100, 36}, {100, 0x0b, 1, 1, 50}});
    ASSERT_TRUE(smart);
    // Id 100 has no name in the DEFAULT row: it is not an attribute.
    ASSERT_EQ(smart->attributes()->count(), 3);
    // Flags 0x0b have bits 0 and 1 set: bit 0 makes the attribute pre-failure, bit 1 online.
    EXPECT_TRUE(attributeAt(smart.get(), 0)->isPrefailure());
    EXPECT_TRUE(attributeAt(smart.get(), 0)->isOnline());
    VSmartPtr<VMutableArray> names = smart->failedAttributeNames();
    ASSERT_EQ(names->count(), 1);
    EXPECT_EQ(textOf(names->rawObjectAtIndex(0)), "Raw_Read_Error_Rate");
    // With nothing failing the list is empty, not null.
    EXPECT_EQ(decode("x", "", {{5, 0x33, 100, 100, 36}})->failedAttributes()->count(), 0);

    // Blocks of any other size are refused.
    std::vector<uint8_t> shortBlock(511);
    std::vector<uint8_t> block(512);
    EXPECT_FALSE(VSmart::create(nullptr, nullptr, VData::dataWithBytes(shortBlock.data(), 511).get(),
        VData::dataWithBytes(block.data(), 512).get()));
    // Only the size is at issue here: zero-filled blocks of 512 bytes are accepted, and model and
    // firmware may be null.
    EXPECT_TRUE(VSmart::create(nullptr, nullptr, VData::dataWithBytes(block.data(), 512).get(),
        VData::dataWithBytes(block.data(), 512).get()));
}

TEST(DrivesDB, PresetParsing)
{
    struct Case {
        const char* presets;
        uint32_t priority;
        bool ok;
    };
    // The priority takes part in the syntax check: a drive type such as HDD after the name passes
    // at the default priority and is refused at the database priority, and the row for id 229 is
    // the other way round. Ids run from 1 to 255, with N standing for all. Blank text is valid and
    // sets nothing.
    const Case cases[] = {
        {"-v 7,raw48,Seek_Error_Rate,HDD", VDrive::kPriorityDefault, true},
        {"-v 7,raw48,Seek_Error_Rate,HDD", VDrive::kPriorityDatabase, false},
        {"-v 229,hex64:w012345r,Halt_System/Flash_ID", VDrive::kPriorityDatabase, true},
        {"-v 229,hex64:w012345r,Halt_System/Flash_ID", VDrive::kPriorityDefault, false},
        {"-v 9,halfminutes -F samsung", VDrive::kPriorityDatabase, true},
        {"  \t", VDrive::kPriorityDatabase, true},
        {"-v 1,raw48,Name,XYZ", VDrive::kPriorityDefault, false},
        {"-v 0,raw48,Zero", VDrive::kPriorityDatabase, false},
        {"-v 256,raw48,Big", VDrive::kPriorityDatabase, false},
        {"-v 1,raw47,Bad", VDrive::kPriorityDatabase, false},
        {"-v 1,raw48,A,B,C", VDrive::kPriorityDefault, false},
        {"-v 1,hex64:xyz,Bad", VDrive::kPriorityDatabase, false},
        {"-F notabug", VDrive::kPriorityDatabase, false},
        {"-d sat", VDrive::kPriorityDatabase, false},
        {"-x 1", VDrive::kPriorityDatabase, false},
        {"-v", VDrive::kPriorityDatabase, false},
        {"v 1,raw48", VDrive::kPriorityDatabase, false},
        {"-v N,raw48,Everything", VDrive::kPriorityDatabase, true},
        {"-v 1,raw48,ThisNameIsLongerThanThirtyTwoCharacters", VDrive::kPriorityDatabase, false},
    };
    for (const Case& c : cases) {
        // A new drive for each case keeps definitions set by one text from influencing the next.
        VSmartPtr<VDrive> drive = VDrive::createWithDefaults(VDrivesDB::defaultRow());
        EXPECT_EQ(drive->parsePresets(c.presets, c.priority), c.ok) << c.presets << " at " << c.priority;
    }

    // From here on one drive takes several texts in turn, so later checks depend on what earlier
    // ones set.
    VSmartPtr<VDrive> drive = VDrive::createWithDefaults(VDrivesDB::defaultRow());
    ASSERT_TRUE(drive->parsePresets("-v 9,halfminutes -F samsung -F xerrorlba", VDrive::kPriorityDatabase));
    // The short form "9,halfminutes" carries no name of its own, yet sets both the name and the
    // raw format.
    EXPECT_EQ(nameOf(drive.get(), 9), "Power_On_Half_Minutes");
    EXPECT_EQ(drive->attributeDefinition(9).rawFormat, VDrive::rawFormatCode("halfmin2hour"));
    // Several -F options in one text add up: each contributes its own bit, 4 and 32, and the
    // second doesn't replace the first.
    EXPECT_EQ(drive->firmwareBugs(), 4u | 32u);
    ASSERT_TRUE(drive->parsePresets("-v 197,increasing", VDrive::kPriorityDatabase));
    EXPECT_EQ(drive->attributeDefinition(197).flags, uint32_t(VSmartAttributeDefinition::kFlagIncreasing));
    // Plain hex64 and hex64 with the byte order v0 end with the same flags; the order text is kept
    // separately in byteOrder.
    ASSERT_TRUE(drive->parsePresets("-v 230,hex64,Raw", VDrive::kPriorityDatabase));
    EXPECT_EQ(drive->attributeDefinition(230).flags, 0x06u);
    ASSERT_TRUE(drive->parsePresets("-v 231,hex64:v0,Raw", VDrive::kPriorityDatabase));
    EXPECT_EQ(drive->attributeDefinition(231).flags, 0x06u);
    EXPECT_STREQ(drive->attributeDefinition(231).byteOrder, "v0");

    // A general definition at priority 0 changes nothing; at 1 it sets every
    // definition below that priority.
    std::string before = nameOf(drive.get(), 1);
    ASSERT_TRUE(drive->parsePresets("-v N,raw48,Everything", VDrive::kPriorityDefault));
    EXPECT_EQ(nameOf(drive.get(), 1), before);
    ASSERT_TRUE(drive->parsePresets("-v N,raw48,Everything", VDrive::kPriorityDatabase));
    EXPECT_EQ(nameOf(drive.get(), 1), "Everything");
    // Id 9 was set at the database priority by the halfminutes text above. A general definition of
    // equal priority doesn't replace it.
    EXPECT_EQ(nameOf(drive.get(), 9), "Power_On_Half_Minutes");

    // An error stops the text; what came before stays.
    VSmartPtr<VDrive> partial = VDrive::createWithDefaults(VDrivesDB::defaultRow());
    EXPECT_FALSE(partial->parsePresets("-v 100,raw48,First -v 101,bad,Second -v 102,raw48,Third",
        VDrive::kPriorityDatabase));
    EXPECT_EQ(nameOf(partial.get(), 100), "First");
    EXPECT_EQ(nameOf(partial.get(), 102), "");

    // USB rows take "-d" alone.
    VDriveDatabaseRow usb = {"USB: test", "0x1234:0x5678", "", "", "-d sat"};
    // parsePresets refused the same "-d sat" in the table above; it is the USB kind passed to
    // create that lets the option set the device type.
    VSmartPtr<VDrive> bridge = VDrive::create(VDrive::kKindUSB, VDrivesDB::defaultRow(), &usb);
    EXPECT_EQ(textOf(bridge->deviceType().get()), "sat");
}

// matchingRow gives an index into rows(), or -1; driveForModel lays the matching row over the
// DEFAULT row and still returns a drive when nothing matches.
TEST(DrivesDB, Lookup)
{
    const VDriveDatabaseRow* rows = VDrivesDB::rows();
    EXPECT_STREQ(VDrivesDB::defaultRow()->modelFamily, "DEFAULT");
    EXPECT_STREQ(VDrivesDB::defaultRow()->warningMessage, "Default settings");

    // A row's own "-v" overrides the DEFAULT row's; the pattern is searched
    // anywhere in the model text.
    int64_t apple = VDrivesDB::matchingRow(VSTR("xx APPLE SSD TS128E yy"), nullptr);
    ASSERT_GE(apple, 0);
    EXPECT_STREQ(rows[apple].modelFamily, "Apple MacBook Air SSD");
    VSmartPtr<VDrive> drive = VDrivesDB::driveForModel(VSTR("APPLE SSD TS128E"), VSTR(""));
    EXPECT_FALSE(drive->isDefaultsOnly());
    // The priority tells which row a definition came from: 173 is set by the Apple row, while 1 is
    // left as the DEFAULT row gave it.
    EXPECT_EQ(nameOf(drive.get(), 173), "Wear_Leveling_Count");
    EXPECT_EQ(drive->attributeDefinition(173).priority, VDrive::kPriorityDatabase);
    EXPECT_EQ(nameOf(drive.get(), 1), "Raw_Read_Error_Rate");
    EXPECT_EQ(drive->attributeDefinition(1).priority, VDrive::kPriorityDefault);

    // A firmware pattern must match as well.
    int64_t samsung = VDrivesDB::matchingRow(VSTR("SAMSUNG SV4012H"), VSTR("RM100-08"));
    ASSERT_GE(samsung, 0);
    VSmartPtr<VDrive> old = VDrivesDB::driveForModel(VSTR("SAMSUNG SV4012H"), VSTR("RM100-08"));
    EXPECT_EQ(nameOf(old.get(), 9), "Power_On_Half_Minutes");
    // With the same model but firmware ZZ, the search may end at another row or at -1; it must not
    // pick the row found for RM100-08.
    int64_t otherFirmware = VDrivesDB::matchingRow(VSTR("SAMSUNG SV4012H"), VSTR("ZZ"));
    EXPECT_NE(otherFirmware, samsung);

    // Neither the version row's "-" patterns nor the DEFAULT row catch a
    // hyphenated model; it gets the DEFAULT names alone.
    EXPECT_EQ(VDrivesDB::matchingRow(VSTR("QQ-NO-SUCH-DRIVE-9"), VSTR("V-1")), -1);
    VSmartPtr<VDrive> unknown = VDrivesDB::driveForModel(VSTR("QQ-NO-SUCH-DRIVE-9"), VSTR("V-1"));
    EXPECT_TRUE(unknown->isDefaultsOnly());
    EXPECT_EQ(unknown->kind(), VDrive::kKindATA);
    EXPECT_EQ(nameOf(unknown.get(), 9), "Power_On_Hours");
    EXPECT_EQ(nameOf(unknown.get(), 173), "");
    // Null texts count as an unknown drive and still give a result.
    EXPECT_TRUE(VDrivesDB::driveForModel(nullptr, nullptr));
}

// The names of a row agree with smartctl's own reading of the database
// where its whole-text match picks the same row.
TEST(DrivesDB, NamesAgreeWithSmartctl)
{
    struct Case {
        const char* model;
        const char* firmware;
    };
    const Case cases[] = {
        {"APPLE SSD TS128E", ""},
        {"SAMSUNG SV4012H", "RM100-08"},
        {"INTEL SSDSC2BW240A4", "DC32"},
        {"Crucial_CT250MX200SSD1", "MU01"},
        {"WDC WD30EFRX-68EUZN0", "80.00A80"},
    };
    // Counts the models really compared, because the loop passes over those where the two searches
    // differ.
    int compared = 0;
    for (const Case& c : cases) {
        std::string output;
        // Its exit status has bits set for the missing device; the text is what counts.
        ASSERT_GE(runTestCommand({"smartctl", "-P", "showall", c.model, c.firmware}, &output), 0) << c.model;
        // Without this, output lacking a drive entry would parse to nothing and the model would be
        // skipped silently.
        ASSERT_NE(output.find("MODEL"), std::string::npos) << c.model;
        std::istringstream lines(output);
        std::string line;
        std::string family;
        std::map<int, std::string> names;
        bool inOptions = false;
        // A small state machine over the tool's text. The first family and the first option list
        // are kept; the empty() tests make later entries in the same output fall through.
        while (std::getline(lines, line)) {
            if (line.rfind("MODEL FAMILY:", 0) == 0 && family.empty()) {
                // 13 is the length of "MODEL FAMILY:", and the value follows after padding.
                size_t start = line.find_first_not_of(" ", 13);
                family = start == std::string::npos ? std::string() : line.substr(start);
            } else if (line.rfind("ATTRIBUTE OPTIONS:", 0) == 0 && names.empty()) {
                // The first option stands on the same line as its label, so the 18 characters of
                // the label are cut off and the rest is parsed below like the following lines.
                inOptions = true;
                line = line.substr(18);
            } else if (line.empty() || line.find(':') != std::string::npos) {
                // A blank line or another label ends the list. That includes a second "ATTRIBUTE
                // OPTIONS:" label, since it contains a colon.
                inOptions = false;
            }
            if (inOptions) {
                std::istringstream fields(line);
                int id = 0;
                std::string name;
                // Text that doesn't start with a number, such as a remark in place of options,
                // adds no name.
                if (fields >> id >> name)
                    names[id] = name;
            }
        }
        int64_t row = VDrivesDB::matchingRow(VString::stringWithUTF8String(c.model).get(),
            VString::stringWithUTF8String(c.firmware).get());
        // Different families mean the two searches chose different rows, whose names needn't
        // agree.
        if (family.empty() || row < 0 || family != VDrivesDB::rows()[row].modelFamily)
            continue;
        VSmartPtr<VDrive> drive = VDrivesDB::driveForModel(VString::stringWithUTF8String(c.model).get(),
            VString::stringWithUTF8String(c.firmware).get());
        // The check covers the ids smartctl lists for the row; the names coming from the DEFAULT
        // row are not in question here.
        for (const auto& [id, name] : names)
            EXPECT_EQ(nameOf(drive.get(), uint8_t(id)), name) << c.model << " attribute " << id;
        ++compared;
    }
    // At least three of the five models must get this far, or the skips above could leave a test
    // that compares nothing.
    EXPECT_GE(compared, 3);
}

// The blocks, packed as a blob of the ATA S.M.A.R.T. library, decode the
// same in its dump tool.
TEST(Smart, BlocksAgreeWithSkdump)
{
    // The values cover the states: 5 and 9 are failing now, one pre-failure and one old-age; 12
    // failed in the past (99 above 20, worst 20 equal to it); 194 and 187 have threshold 0; 1 and
    // 3 are good.
    std::vector<Attribute> attributes = {{1, 0x000b, 100, 100, 50}, {5, 0x0033, 10, 10, 36}, {9, 0x0032, 5, 5, 10},
        {194, 0x0022, 40, 30, 0}, {12, 0x0032, 99, 20, 20}, {187, 0x0032, 100, 100, 0}, {3, 0x0027, 30, 30, 21}};
    uint8_t data[512];
    uint8_t thresholds[512];
    fillBlocks(attributes, data, thresholds);
    uint8_t identify[512] = {};
    // Identify texts are padded with spaces and have the two bytes of each word swapped: "FW1" is
    // stored as "WF", " 1", then blanks. The size must be even because the loop takes two
    // characters at a time.
    auto ataText = [&](size_t offset, const std::string& text, size_t size) {
        std::string padded = text;
        padded.resize(size, ' ');
        for (size_t i = 0; i < size; i += 2) {
            identify[offset + i] = uint8_t(padded[i + 1]);
            identify[offset + i + 1] = uint8_t(padded[i]);
        }
    };
    ataText(54, "QQ TEST DRIVE", 40);
    ataText(46, "FW1", 8);
    // Word n is at bytes 2n and 2n + 1, low byte first. These set bit 0 of word 82 (supported),
    // bit 0 of word 85 (enabled) and bit 14 of word 87 (valid).
    identify[164] = 0x01;
    identify[170] = 0x01;
    identify[175] = 0x40;
    std::string blob;
    // A record is a four-character tag, the size as four bytes with the highest first, then the
    // bytes: 512 is written as 00 00 02 00.
    auto record = [&](const char* tag, const uint8_t* bytes, uint32_t size) {
        blob.append(tag, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
            blob += char((size >> shift) & 0xff);
        blob.append(reinterpret_cast<const char*>(bytes), size);
    };
    uint8_t status[4] = {};
    record("IDFY", identify, 512);
    record("SMST", status, 4);
    record("SMDT", data, 512);
    record("SMTH", thresholds, 512);
    std::string path = writeTestFile("smart.blob", blob);
    std::string output;
    // Any status from zero up is accepted; the table in the output decides the test.
    ASSERT_EQ(runTestCommand({"skdump", "--load=" + path}, &output) >= 0, true);

    VSmartPtr<VSmart> smart = VSmart::create(VSTR("QQ TEST DRIVE"), VSTR("FW1"), VData::dataWithBytes(data, 512).get(),
        VData::dataWithBytes(thresholds, 512).get());
    ASSERT_TRUE(smart);
    // Maps ids to decoded attributes. The pointers are not owning ones; the list and the VSmart
    // below stay alive until the test ends.
    std::map<int, VSmartAttribute*> ours;
    VSmartPtr<VMutableArray> list = smart->attributes();
    for (int64_t i = 0; i < list->count(); ++i) {
        VSmartAttribute* attribute = vCast<VSmartAttribute>(list->rawObjectAtIndex(i));
        for (const Attribute& a : attributes) {
            // The decoded attribute is identified by its current value and its name together. The
            // value alone is not enough, as ids 1 and 187 both have 100.
            if (a.current == attribute->current() && textOf(attribute->name().get()) == nameOf(VDrivesDB::driveForModel(VSTR("QQ TEST DRIVE"), VSTR("FW1")).get(), a.id))
                ours[a.id] = attribute;
        }
    }
    std::istringstream lines(output);
    std::string line;
    int compared = 0;
    bool table = false;
    while (std::getline(lines, line)) {
        // Lines before the column heading are ignored, so the drive details printed first are not
        // taken for attributes.
        if (line.rfind("ID#", 0) == 0) {
            table = true;
            continue;
        }
        if (!table)
            continue;
        std::istringstream fields(line);
        int id, value, worst, threshold;
        std::string name;
        // A line that doesn't start with these five columns is passed over; the count at the end
        // notices if an attribute was lost this way.
        if (!(fields >> id >> name >> value >> worst >> threshold))
            continue;
        std::vector<std::string> rest;
        std::string field;
        while (fields >> field)
            rest.push_back(field);
        // The later columns are counted from the end of the line, because the readable value after
        // the threshold can be more than one word and would shift them.
        ASSERT_GE(rest.size(), 5u) << line;
        std::string good = rest[rest.size() - 2];
        std::string goodPast = rest[rest.size() - 1];
        std::string type = rest[rest.size() - 4];
        auto found = ours.find(id);
        ASSERT_NE(found, ours.end()) << line;
        VSmartAttribute* attribute = found->second;
        EXPECT_EQ(attribute->current(), value) << line;
        EXPECT_EQ(attribute->worst(), worst) << line;
        EXPECT_EQ(attribute->threshold(), threshold) << line;
        EXPECT_EQ(attribute->isPrefailure(), type == "prefail") << line;
        bool goodNow = attribute->state() != VSmartAttribute::kStateFailingNow;
        // Only "no" means failing, so another word in that column is taken as good.
        EXPECT_EQ(goodNow, good != "no") << line;
        // Failing now also counts as having failed. Id 12 shows the difference: good now, but not
        // good in the past.
        bool goodEver = attribute->state() != VSmartAttribute::kStateFailingNow
            && attribute->state() != VSmartAttribute::kStateFailedInThePast;
        EXPECT_EQ(goodEver, goodPast != "no") << line;
        ++compared;
    }
    // All seven attributes must have been found in the tool's table.
    EXPECT_EQ(compared, int(attributes.size()));
}

TEST(Smart, ReadingADriveSwitchesItOnAndOffAgain)
{
    VHostIORegistryFake registry;
    VHostIORegistry::setSharedForTesting(&registry);
    VHostIOValue properties = VHostIOValue::dictionary();
    VHostIOValue characteristics = VHostIOValue::dictionary();
    characteristics.set("Product Name", VHostIOValue::string("QQ DRIVE"));
    // The feature value is in the registry properties; the "Failing" entry below gets no
    // properties at all.
    characteristics.set("ATA Features", VHostIOValue::integer(0x20, VHostIOValue::NumberType::SInt32));
    properties.set("Device Characteristics", characteristics);
    VHostIOHandle off = registry.addEntry(0, "Off", {"IOBlockStorageDevice"}, properties);
    VHostIOHandle on = registry.addEntry(0, "On", {"IOBlockStorageDevice"}, properties);
    VHostIOHandle failing = registry.addEntry(0, "Failing", {"IOBlockStorageDevice"});
    // One object is changed step by step and handed over after each change: "Off" has S.M.A.R.T.
    // disabled, "On" has it enabled with the threshold exceeded, and "Failing" keeps all that and
    // also refuses the threshold read.
    VHostIORegistryFake::Smart smart;
    fillBlocks({{1, 0x0b, 10, 10, 50}}, smart.data, smart.thresholds);
    smart.identify[175] = 0x40; // word 87: valid
    registry.setSmart(off, smart);
    smart.identify[170] = 0x01; // word 85 bit 0: enabled
    smart.thresholdExceeded = true;
    registry.setSmart(on, smart);
    smart.failing = {"thresholds"};
    registry.setSmart(failing, smart);

    struct Case {
        VHostIOHandle handle;
        std::vector<std::string> commands;
        int status; // -1 absent
        bool hasNames;
    };
    // Commands are expected only for the drive found disabled. An enabled drive is left as it is,
    // and a failed threshold read costs the attribute names but not the status.
    const Case cases[] = {
        {off, {"enable", "disable"}, 0, true},
        {on, {}, 0, true},
        {failing, {}, 0, false},
    };
    for (const Case& c : cases) {
        VSmartPtr<VIORegistryEntry> entry = VIORegistryEntry::entryWithObject(c.handle);
        VSmartPtr<VMutableDictionary> drive = VMutableDictionary::dictionary();
        readSmartStatus(entry.get(), drive.get());
        EXPECT_EQ(registry.smart(c.handle).commands, c.commands);
        VSmartPtr<VNumber> status = drive->objectForKeyAs<VNumber>(VSTR("kVSystemReportStorageHardDiskSMARTStatus"));
        // "Off" reports a good status although its attribute 1 is failing: the status follows the
        // drive's own threshold answer, while the names come from the decoded blocks.
        if (c.handle == off) {
            ASSERT_TRUE(status);
            EXPECT_TRUE(status->boolValue());
        } else {
            ASSERT_TRUE(status);
            EXPECT_FALSE(status->boolValue());
        }
        EXPECT_EQ(bool(drive->objectForKey(VSTR("kVSystemReportStorageHardDiskSMARTFailedAttributes"))), c.hasNames);
    }
    // Capability is read from the registry properties: "Failing" can answer S.M.A.R.T. commands in
    // the fake but has no properties, so it doesn't count as capable.
    EXPECT_TRUE(isSmartCapable(VIORegistryEntry::entryWithObject(off).get()));
    EXPECT_FALSE(isSmartCapable(VIORegistryEntry::entryWithObject(failing).get()));

    // A failing disable drops the status; a failing enable reports nothing.
    smart = VHostIORegistryFake::Smart();
    smart.identify[175] = 0x40;
    smart.failing = {"disable"};
    registry.setSmart(off, smart);
    VSmartPtr<VMutableDictionary> drive = VMutableDictionary::dictionary();
    readSmartStatus(VIORegistryEntry::entryWithObject(off).get(), drive.get());
    EXPECT_FALSE(drive->objectForKey(VSTR("kVSystemReportStorageHardDiskSMARTStatus")));
    smart.failing = {"enable"};
    registry.setSmart(off, smart);
    drive = VMutableDictionary::dictionary();
    readSmartStatus(VIORegistryEntry::entryWithObject(off).get(), drive.get());
    EXPECT_EQ(drive->count(), 0);
    // The entries made above were loop locals or temporaries and are gone by now, so a count above
    // zero means a handle was not released.
    EXPECT_EQ(registry.outstandingRetains(), 0);
    // The fake is a local of this test; left installed, the shared pointer would outlive it.
    VHostIORegistry::setSharedForTesting(nullptr);
}

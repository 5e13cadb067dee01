/*
 * Holds the settings of one drive that come from drive database presets, which are option strings
 * such as "-v 9,minutes -F samsung". A drive is made by one of two factory methods, which set its
 * kind and rows and then apply the presets, the defaults before the drive's own row.
 * parsePresets() splits a string into options and stores firmware bug bits and the device type
 * itself; attribute options go on to parseAttributeDefinition(), which fills the table of
 * attribute definitions. A priority stored with each definition decides whether a later option may
 * replace it.
 */
#include "platform/mac/SystemReport/VDrive.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The position in this table is the format code less one: "raw8" is 1 and "raw48" is 3. Moving or
// inserting a name changes the codes after it, so new names belong at the end.
const char* const kRawFormats[] = {"raw8", "raw16", "raw48", "hex48", "raw56", "hex56", "raw64", "hex64",
    "raw16(raw16)", "raw16(avg16)", "raw24(raw8)", "raw24/raw24", "raw24/raw32", "sec2hour", "min2hour",
    "halfmin2hour", "msec24hour32", "tempminmax", "temp10x"};

// Older spellings on the left, each matched against the whole argument, and the current form on
// the right that is parsed in its place. An entry without a third field, as for 193, leaves the
// attribute's name as it was.
const char* const kOldNames[][2] = {
    {"9,halfminutes", "9,halfmin2hour,Power_On_Half_Minutes"},
    {"9,minutes", "9,min2hour,Power_On_Minutes"},
    {"9,seconds", "9,sec2hour,Power_On_Seconds"},
    {"9,temp", "9,tempminmax,Temperature_Celsius"},
    {"192,emergencyretractcyclect", "192,raw48,Emerg_Retract_Cycle_Ct"},
    {"193,loadunload", "193,raw24/raw24"},
    {"194,10xCelsius", "194,temp10x,Temperature_Celsius_x10"},
    {"194,unknown", "194,raw48,Unknown_Attribute"},
    {"197,increasing", "197,raw48+,Total_Pending_Sectors"},
    {"198,offlinescanuncsectorct", "198,raw48,Offline_Scan_UNC_SectCt"},
    {"198,increasing", "198,raw48+,Total_Offl_Uncorrectabl"},
    {"200,writeerrorcount", "200,raw48,Write_Error_Count"},
    {"201,detectedtacount", "201,raw48,Detected_TA_Count"},
    {"220,temp", "220,tempminmax,Temperature_Celsius"},
};

// Each name has its own bit so that several can be combined. Even "none" has one, which lets zero
// mean an unknown name in parsePresets().
const struct {
    const char* name;
    uint32_t bit;
} kFirmwareBugs[] = {{"none", 1}, {"nologdir", 2}, {"samsung", 4}, {"samsung2", 8}, {"samsung3", 16}, {"xerrorlba", 32}};

// Returns one field more than there are commas, so there is always a first field, and empty fields
// are kept: "9,,x" gives "9", "" and "x".
std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

bool fieldFits(const std::string& field, size_t limit)
{
    return !field.empty() && field.size() <= limit;
}

}

VDrive::VDrive() = default;
VDrive::~VDrive() = default;

// The name must not be null and has to match exactly. Zero means unknown.
uint32_t VDrive::rawFormatCode(const char* name)
{
    for (uint32_t i = 0; i < sizeof kRawFormats / sizeof kRawFormats[0]; ++i) {
        if (std::strcmp(name, kRawFormats[i]) == 0)
            return i + 1;
    }
    return 0;
}

VSmartPtr<VDrive> VDrive::create(int32_t kind, const VDriveDatabaseRow* defaults, const VDriveDatabaseRow* row)
{
    VSmartPtr<VDrive> drive(new VDrive);
    // The kind has to be set before the presets are applied, since it decides which options are
    // accepted. A parsing failure is ignored: the drive is still returned, with the options that
    // came before the bad one.
    drive->m_kind = kind;
    drive->m_defaults = defaults;
    drive->m_row = row;
    (void)drive->applyPresets();
    return drive;
}

VSmartPtr<VDrive> VDrive::createWithDefaults(const VDriveDatabaseRow* defaults)
{
    VSmartPtr<VDrive> drive(new VDrive);
    // With the ATA kind, -F and -v options are accepted and -d is refused.
    drive->m_kind = kKindATA;
    drive->m_defaultsOnly = true;
    drive->m_defaults = defaults;
    (void)drive->applyPresets();
    return drive;
}

bool VDrive::applyPresets()
{
    bool ok = true;
    if (m_defaults && m_defaults->presets)
        ok = parsePresets(m_defaults->presets, kPriorityDefault);
    // The row comes second so that it can replace definitions made by the defaults. The call
    // stands before "&& ok" so that the row is parsed even when the defaults failed.
    if (!m_defaultsOnly && m_row && m_row->presets)
        ok = parsePresets(m_row->presets, kPriorityDatabase) && ok;
    return ok;
}

// Stops at the first option it can't accept and returns false; options already applied stay in
// force. Null or blank text is a success.
bool VDrive::parsePresets(const char* presets, uint32_t priority)
{
    if (!presets)
        return true;
    const char* at = presets;
    while (true) {
        while (*at == ' ' || *at == '\t')
            ++at;
        if (!*at)
            return true;
        // The tests run left to right, so a string that ends early is never read past its
        // terminator. Exactly one space must follow the letter: a second one would make the
        // argument empty and fail below.
        if (at[0] != '-' || !at[1] || at[2] != ' ')
            return false;
        char option = at[1];
        at += 3;
        const char* start = at;
        while (*at && *at != ' ')
            ++at;
        size_t length = size_t(at - start);
        if (length == 0 || length > kMaximumArgument)
            return false;
        std::string argument(start, length);
        if (option == 'F') {
            if (m_kind != kKindATA)
                return false;
            uint32_t bit = 0;
            for (const auto& bug : kFirmwareBugs) {
                if (argument == bug.name)
                    bit = bug.bit;
            }
            if (!bit)
                return false;
            // Repeated options add up: "-F nologdir -F samsung" gives 2 | 4 = 6.
            m_firmwareBugs |= bit;
        } else if (option == 'd') {
            if (m_kind != kKindUSB)
                return false;
            m_deviceType = VString::stringWithUTF8String(argument.c_str());
        } else if (option == 'v') {
            if (m_kind == kKindUSB || !parseAttributeDefinition(argument.c_str(), priority))
                return false;
        } else {
            return false;
        }
    }
}

// Takes "id,format" or "N,format", with an optional name and, for a numbered attribute in the
// defaults, "HDD" or "SSD" as a fourth field. Everything is checked before the table is touched,
// so a refused argument changes no definition.
bool VDrive::parseAttributeDefinition(const char* argumentText, uint32_t priority)
{
    if (!argumentText)
        return false;
    std::string argument = argumentText;
    for (const auto& old : kOldNames) {
        if (argument == old[0]) {
            argument = old[1];
            break;
        }
    }
    std::vector<std::string> fields = splitCommas(argument);
    bool general = fields[0] == "N";
    int id = 0;
    if (general) {
        if (fields.size() < 2 || fields.size() > 3)
            return false;
    } else {
        const std::string& number = fields[0];
        // At most three characters, all digits, so stoi can neither throw nor overflow. The range
        // check then refuses 0 and 256 to 999.
        if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        id = std::stoi(number);
        if (id < 1 || id > 255 || fields.size() < 2 || fields.size() > 4)
            return false;
        if (fields.size() == 4 && (priority != kPriorityDefault || fields[3].size() > 3 || fields[3].empty()))
            return false;
    }
    std::string format = fields[1];
    if (!fieldFits(format, kMaximumField))
        return false;
    std::string name;
    if (fields.size() >= 3) {
        name = fields[2];
        if (!fieldFits(name, kMaximumField))
            return false;
    }
    uint32_t flags = 0;
    // The plus sign comes off first because it stands at the very end, after any byte order.
    // "raw56:543210w+" is thus cut to "raw56:543210w" and then to "raw56", the bare name the
    // format table knows.
    if (!format.empty() && format.back() == '+') {
        format.pop_back();
        flags |= VSmartAttributeDefinition::kFlagIncreasing;
    }
    std::string byteOrder;
    size_t colon = format.find(':');
    if (colon != std::string::npos) {
        if (priority != kPriorityDatabase)
            return false;
        byteOrder = format.substr(colon + 1);
        // The limit of eight characters also bounds the copy into the definition below.
        if (byteOrder.empty() || byteOrder.size() > 8 || byteOrder.find_first_not_of("012345rvwz") != std::string::npos)
            return false;
        // A 'v' in the byte order rules out both the normalized and the worst value, a 'w' only
        // the worst.
        if (byteOrder.find('v') != std::string::npos)
            flags |= VSmartAttributeDefinition::kFlagNoNormalizedValue | VSmartAttributeDefinition::kFlagNoWorstValue;
        if (byteOrder.find('w') != std::string::npos)
            flags |= VSmartAttributeDefinition::kFlagNoWorstValue;
        format.resize(colon);
    }
    uint32_t code = rawFormatCode(format.c_str());
    if (!code)
        return false;
    // A 64-bit value needs eight bytes, while a SMART attribute has six raw ones, so the
    // normalized and worst values are given up. With an explicit byte order its letters have
    // already decided this.
    if (byteOrder.empty() && (format == "raw64" || format == "hex64"))
        flags |= VSmartAttributeDefinition::kFlagNoNormalizedValue | VSmartAttributeDefinition::kFlagNoWorstValue;
    if (fields.size() == 4) {
        if (fields[3] == "HDD")
            flags |= VSmartAttributeDefinition::kFlagHDDOnly;
        else if (fields[3] == "SSD")
            flags |= VSmartAttributeDefinition::kFlagSSDOnly;
        else
            return false;
    }
    auto assign = [&](VSmartAttributeDefinition& definition) {
        // Without a name in the argument the existing one is kept, while format, priority and
        // flags are replaced, not merged.
        if (!name.empty())
            definition.name = VString::stringWithUTF8String(name.c_str());
        definition.rawFormat = code;
        definition.priority = priority;
        definition.flags = flags;
        // Clearing first keeps the tail of a longer, earlier byte order from surviving behind a
        // shorter one.
        std::memset(definition.byteOrder, 0, sizeof definition.byteOrder);
        std::memcpy(definition.byteOrder, byteOrder.data(), byteOrder.size());
    };
    // The general form needs a strictly higher priority, a numbered one only an equal one. Within
    // the same presets "-v 9,min2hour" therefore holds whether "-v N,hex48" comes before or after
    // it.
    if (general) {
        for (VSmartAttributeDefinition& definition : m_definitions) {
            if (definition.priority < priority)
                assign(definition);
        }
    } else if (priority >= m_definitions[id].priority) {
        assign(m_definitions[id]);
    }
    return true;
}

V_REGISTER_CLASS(VDrive)

/*
 * Builds a display's information dictionary from one copy of its entry's registry properties. The
 * EDID is passed through, and the name comes from the entry's own property first, with the EDID
 * bytes parsed only as a fallback.
 */
#include "host/IOKit/VHostIODisplay.h"

#include <string>

namespace {

// The text of the EDID's monitor name descriptor (tag 0xFC), up to its line
// feed; empty when there is none.
std::string monitorName(const std::vector<uint8_t>& edid)
{
    // The four 18-byte descriptors start at 54, 72, 90 and 108; the size test ends the loop early
    // on a short EDID.
    for (size_t at = 54; at + 18 <= edid.size() && at <= 108; at += 18) {
        const uint8_t* block = edid.data() + at;
        // A detailed timing has its pixel clock in the first two bytes, so zeros there mark a
        // descriptor block.
        if (block[0] || block[1] || block[2] || block[3] != 0xFC)
            continue;
        std::string name;
        for (size_t i = 5; i < 18 && block[i] != 0x0A; ++i)
            name += char(block[i]);
        // Short names are padded with spaces.
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        return name;
    }
    return "";
}

}

bool VHostIODisplayCreateInfoDictionary(VHostIOHandle handle, VHostIOValue* info)
{
    VHostIORegistry* registry = VHostIORegistry::shared();
    VHostIOValue properties;
    if (!registry->properties(handle, &properties))
        return false;
    *info = VHostIOValue::dictionary();
    const VHostIOValue* edid = properties.find("IODisplayEDID");
    if (edid && edid->kind() == VHostIOValue::Kind::Data)
        info->set("IODisplayEDID", *edid);
    const VHostIOValue* names = properties.find("DisplayProductName");
    if (names && names->kind() == VHostIOValue::Kind::Dictionary) {
        info->set("DisplayProductName", *names);
    } else if (edid && edid->kind() == VHostIOValue::Kind::Data) {
        std::string name = monitorName(edid->dataValue());
        if (!name.empty()) {
            VHostIOValue localized = VHostIOValue::dictionary();
            localized.set("en_US", VHostIOValue::string(name));
            info->set("DisplayProductName", localized);
        }
    }
    return true;
}

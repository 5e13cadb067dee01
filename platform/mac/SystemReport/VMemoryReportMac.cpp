/*
 * Builds one dictionary per memory slot from parallel properties of the device tree's memory
 * entry. memorySlotNames fixes the number of slots, and the value at index i of each other
 * property is taken to belong to slot i. A property whose size does not fit that number is ignored
 * as a whole, since its values could not be paired with slots. Without a memory entry or a list of
 * names the report is an empty array.
 */
#include "platform/mac/SystemReport/VMemoryReportMac.h"

#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

#include <string>

using namespace VSystemReportAreas;

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The element i of a property array whose count is that of the slots.
VObject* slotElement(const VArray* values, int64_t slots, int64_t i)
{
    if (!values || values->count() != slots)
        return nullptr;
    return values->rawObjectAtIndex(i);
}

}

VSmartPtr<VString> VMemoryReportMac::decodeHexPartNumber(const char* text, uint64_t length)
{
    // The digits after "0x" must form whole bytes, at least one, hence an even length of 4 or
    // more.
    if (!text || length <= 3 || length % 2 != 0 || text[0] != '0' || text[1] != 'x')
        return nullptr;
    std::string decoded;
    // For example, "0x4D5400" decodes to "MT": 4D and 54 are printable and the 0 byte ends the
    // text. Digits after that byte are not looked at.
    for (uint64_t at = 2; at + 1 < length; at += 2) {
        int high = hexDigit(text[at]);
        int low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0)
            return nullptr;
        int byte = high * 16 + low;
        if (byte == 0)
            break;
        // One unprintable byte rejects the whole text, and report then keeps the part number as
        // the registry gave it.
        if (byte < 32 || byte > 126)
            return nullptr;
        decoded += char(byte);
    }
    return stringOf(decoded);
}

VSmartPtr<VString> VMemoryReportMac::decodeHexPartNumber(const VString* part)
{
    if (!part)
        return nullptr;
    const char* text = part->cStringUsingEncoding(kVStringEncodingASCII);
    if (!text)
        return nullptr;
    return decodeHexPartNumber(text, std::char_traits<char>::length(text));
}

VSmartPtr<VMutableArray> VMemoryReportMac::memorySlotNames(VIORegistryEntry* memory)
{
    VSmartPtr<VArray> names = memory ? memory->arrayProperty(VSTR("slot-names")) : nullptr;
    if (!names)
        return nullptr;
    VSmartPtr<VMutableArray> slots = VMutableArray::array();
    for (int64_t i = 0; i < names->count(); ++i) {
        const VString* name = vCast<VString>(names->rawObjectAtIndex(i));
        if (!name)
            continue;
        VSmartPtr<VString> trimmed = name->stringByTrimmingWhitespace();
        // Empty names can come from NUL padding in the property; counting them would add slots
        // that do not exist.
        if (trimmed && trimmed->length() > 0)
            slots->addObject(trimmed.get());
    }
    return slots;
}

VSmartPtr<VObject> VMemoryReportMac::report()
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    VSmartPtr<VIORegistryEntry> memory = VIORegistryEntry::entryFromPath(VSTR("IODeviceTree:/memory"));
    if (!memory)
        return result;
    VSmartPtr<VMutableArray> names = memorySlotNames(memory.get());
    if (!names)
        return result;
    int64_t slots = names->count();
    VSmartPtr<VArray> speeds = memory->arrayProperty(VSTR("dimm-speeds"));
    VSmartPtr<VArray> types = memory->arrayProperty(VSTR("dimm-types"));
    VSmartPtr<VArray> serials = memory->arrayProperty(VSTR("dimm-serial-number"));
    VSmartPtr<VArray> parts = memory->arrayProperty(VSTR("dimm-part-number"));
    VSmartPtr<VData> reg = memory->dataProperty(VSTR("reg"));
    for (int64_t i = 0; i < slots; ++i) {
        VSmartPtr<VMutableDictionary> slot = VMutableDictionary::dictionary();
        const VString* name = vCast<VString>(names->rawObjectAtIndex(i));
        setObject(slot.get(), VSmartPtr<VObject>(const_cast<VString*>(name)), "kVSystemReportMemorySlotName");
        setObject(slot.get(), reportUIDForString(name), "uid");
        if (const VString* speed = vCast<VString>(slotElement(speeds.get(), slots, i))) {
            // "1600 MHz" becomes 1600 and is stored as 1600000000 hertz. A speed that does not
            // parse leaves the key out.
            VSmartPtr<VString> digits = speed->stringByReplacingOccurrencesOfString(VSTR(" MHz"), VSTR(""));
            int64_t megahertz = 0;
            if (digits && digits->getLongValue(&megahertz, 10) == kVResultOK)
                setObject(slot.get(), VNumber::numberWithLongLong(megahertz * 1000000), "kVSystemReportMemorySpeed");
        }
        setObject(slot.get(), VSmartPtr<VObject>(slotElement(types.get(), slots, i)), "kVSystemReportMemoryType");
        setObject(slot.get(), VSmartPtr<VObject>(slotElement(serials.get(), slots, i)), "kVSystemReportMemorySerialNumber");
        if (VObject* part = slotElement(parts.get(), slots, i)) {
            VSmartPtr<VString> decoded = decodeHexPartNumber(vCast<VString>(part));
            setObject(slot.get(), decoded ? VSmartPtr<VObject>(decoded) : VSmartPtr<VObject>(part),
                "kVSystemReportMemoryPartNumber");
        }
        // Sizes take eight bytes per slot, so four slots need exactly 32 bytes; with any other
        // length no slot gets a size.
        if (reg && reg->length() == uint64_t(8 * slots)) {
            const uint8_t* bytes = reg->bytes() + 8 * i;
            // The high word comes first, each word in little-endian order: 00 00 00 00 00 00 00 80
            // gives 2147483648, or 2 GiB. The cast must come before the shift, because shifting a
            // 32-bit value by 32 is undefined.
            uint64_t size = uint64_t(littleEndian32(bytes)) << 32 | littleEndian32(bytes + 4);
            setObject(slot.get(), VNumber::numberWithUnsignedLongLong(size), "kVSystemReportMemorySize");
        }
        result->addObject(slot.get());
    }
    return result;
}

namespace {
// Initialized for its side effect: the call registers the class during static initialization, and
// the variable itself is not read.
[[maybe_unused]] const bool gRegistered = registerArea<VMemoryReportMac>(VMemoryReport::kClassName);
}

/*
 * Describes the graphics processors found in the IORegistry and the displays that belong to them.
 * report() walks the accelerators and takes one of two paths: on ARM64 it reads a core count and
 * calls panelDisplays, otherwise it calls gpuMemorySize and connectedDisplays. The latter feeds
 * raw EDID bytes to edidSerialText and edidFirstTiming, which share one descriptor walk. The
 * methods keep no state between calls, and a detail that can't be read mostly costs its own key
 * and not the whole entry.
 */
#include "platform/mac/SystemReport/VVideoReportMac.h"

#include "foundation/runtime/device/VDeviceInfo.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/IOKit/VHostIODisplay.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

#include <cinttypes>
#include <cstring>

using namespace VSystemReportAreas;

namespace {

constexpr uint8_t kEDIDHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr int32_t kArchitectureARM64 = 4;

// Both EDID readers call this first, so null, short or foreign data is turned away before a
// descriptor is looked at.
bool hasEDIDHeader(const uint8_t* edid, uint64_t length)
{
    return edid && length >= 8 && std::memcmp(edid, kEDIDHeader, 8) == 0;
}

// Visits the 18-byte descriptors in the EDID's order (the four of the base
// block, then one block per extension) until the visitor answers true.
template <class Visitor> void visitDescriptors(const uint8_t* edid, uint64_t length, Visitor visit)
{
    // The length is checked per descriptor, so a cut-off EDID still yields its leading ones: with
    // 80 bytes the one at 54 fits (54 + 18 = 72), while the one at 72 would end at 90 and is
    // skipped.
    for (uint64_t offset : {54, 72, 90, 108}) {
        if (offset + 18 <= length && visit(edid + offset))
            return;
    }
    // Byte 126 holds the extension count and exists only from a length of 127 on; shorter data
    // counts as having no extensions.
    uint64_t extensions = length > 126 ? edid[126] : 0;
    for (uint64_t q = 0; q < extensions; ++q) {
        uint64_t offset = 128 + 18 * q;
        if (offset + 18 > length)
            return;
        if (visit(edid + offset))
            return;
    }
}

VSmartPtr<VString> resolutionText(int32_t width, int32_t height)
{
    return VString::stringWithCStringFormat("%dx%d", width, height);
}

}

VSmartPtr<VString> VVideoReportMac::edidSerialText(const uint8_t* edid, uint64_t length)
{
    if (!hasEDIDHeader(edid, length))
        return nullptr;
    VSmartPtr<VString> serial;
    // Answering false moves on to the next descriptor and true ends the walk, so the first match
    // wins and serial stays null when there is none.
    visitDescriptors(edid, length, [&](const uint8_t* block) {
        // Zeros in the first three bytes mark a descriptor that is not a timing, and the tag 0xFF
        // in byte 3 marks it as the serial number.
        if (block[0] || block[1] || block[2] || block[4] || block[3] != 0xFF)
            return false;
        bool blank = true;
        for (int i = 6; i < 18; ++i)
            blank = blank && (block[i] == ' ' || block[i] == '\n');
        if (blank)
            return false;
        // Strips the line feed and space padding from the end. For "AB12", a line feed and eight
        // spaces, end drops from 18 to 9, and the 9 - 5 = 4 bytes from offset 5 on are kept.
        int end = 18;
        while (end > 5 && (block[end - 1] == ' ' || block[end - 1] == '\n'))
            --end;
        serial = VString::stringWithBytes(block + 5, uint64_t(end - 5), kVStringEncodingUTF8);
        return true;
    });
    return serial;
}

// Writes width and height only when it returns true, so a caller that ignores the result must set
// them beforehand.
bool VVideoReportMac::edidFirstTiming(const uint8_t* edid, uint64_t length, int32_t* width, int32_t* height)
{
    if (!hasEDIDHeader(edid, length))
        return false;
    bool found = false;
    visitDescriptors(edid, length, [&](const uint8_t* block) {
        // The first two bytes are the pixel clock, and zero there means the descriptor is not a
        // timing. The sizes below join a low byte with the upper four bits of another: 0x80 and
        // 0x70 give 128 + 256 * 7 = 1920 across, 0x38 and 0x40 give 56 + 256 * 4 = 1080 down.
        if (!block[0] && !block[1])
            return false;
        *width = int32_t(block[2]) + 256 * int32_t(block[4] >> 4);
        *height = int32_t(block[5]) + 256 * int32_t(block[7] >> 4);
        found = true;
        return true;
    });
    return found;
}

// The entry's own value wins. The search goes up one level at most, so a property held by a
// grandparent is not found.
VSmartPtr<VObject> VVideoReportMac::propertyWithParentFallback(VIORegistryEntry* entry, const VString* key)
{
    if (!entry)
        return nullptr;
    if (VSmartPtr<VObject> value = entry->property(key))
        return value;
    VSmartPtr<VIORegistryEntry> parent = entry->parentInPlane(VSTR("IOService"));
    return parent ? parent->property(key) : nullptr;
}

// Reads a size that a driver may publish as a number or as little-endian bytes, then scales it by
// the shift. With shift 20, which turns megabytes into bytes, the data 00 06 00 00 is 1536 and
// gives 1610612736. Data that is not 4 or 8 bytes long, and other types, give 0.
uint64_t VVideoReportMac::sizeFromNumberOrData(const VObject* value, uint32_t shift)
{
    uint64_t size = 0;
    if (const VNumber* number = vCast<VNumber>(value))
        size = number->unsignedLongLongValue();
    else if (const VData* data = vCast<VData>(value)) {
        if (data->length() == 4)
            size = littleEndian32(data->bytes());
        else if (data->length() == 8)
            size = littleEndian64(data->bytes());
        else
            return 0;
    } else {
        return 0;
    }
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such a shift answers 0.
    return shift < 64 ? size << shift : 0;
}

// Tries the sources from the most direct to the least and answers 0 when none helps. The first
// property that exists decides: a "VRAM,totalsize" of an unusable type gives 0 and "VRAM,totalMB"
// is not consulted. The accelerator must not be null, because the statistics are read from it
// directly.
uint64_t VVideoReportMac::gpuMemorySize(VIORegistryEntry* accelerator)
{
    if (VSmartPtr<VObject> total = propertyWithParentFallback(accelerator, VSTR("VRAM,totalsize")))
        return sizeFromNumberOrData(total.get(), 0);
    if (VSmartPtr<VObject> megabytes = propertyWithParentFallback(accelerator, VSTR("VRAM,totalMB")))
        return sizeFromNumberOrData(megabytes.get(), 20);
    VSmartPtr<VDictionary> statistics = accelerator->dictionaryProperty(VSTR("PerformanceStatistics"));
    if (!statistics)
        return 0;
    VSmartPtr<VNumber> used = statistics->objectForKeyAsNumber(VSTR("vramUsedBytes"));
    VSmartPtr<VNumber> free = statistics->objectForKeyAsNumber(VSTR("vramFreeBytes"));
    // Used and free memory add up to the total, so one figure without the other is of no use and
    // the GART size is tried next.
    if (used && free)
        return used->unsignedLongLongValue() + free->unsignedLongLongValue();
    if (VSmartPtr<VNumber> gart = statistics->objectForKeyAsNumber(VSTR("gartSizeBytes")))
        return gart->unsignedLongLongValue();
    return 0;
}

// Searches from the accelerator's parent, because the display connections are looked for beside
// the accelerator as well as below it. A missing accelerator or parent gives an empty array, not
// null.
VSmartPtr<VMutableArray> VVideoReportMac::connectedDisplays(VIORegistryEntry* accelerator)
{
    VSmartPtr<VMutableArray> displays = VMutableArray::array();
    VSmartPtr<VIORegistryEntry> parent = accelerator ? accelerator->parentInPlane(VSTR("IOService")) : nullptr;
    if (!parent)
        return displays;
    VSmartPtr<VMutableArray> connections = parent->findEntries(VSTR("IOService"), VSTR("IODisplayConnect"));
    for (int64_t i = 0; i < connections->count(); ++i) {
        VIORegistryEntry* connection = vCast<VIORegistryEntry>(connections->rawObjectAtIndex(i));
        // The uid is a digest of this path, so a connection without a path can't be identified and
        // is left out.
        VSmartPtr<VString> path = connection ? connection->pathInPlane(VSTR("IOService")) : nullptr;
        if (!path)
            continue;
        VSmartPtr<VMutableDictionary> display = VMutableDictionary::dictionary();
        setObject(display.get(), reportUIDForString(path.get()), "uid");
        VHostIOValue info;
        // When the host has no information for the connection, the display is still listed, with
        // nothing but its uid.
        if (VHostIODisplayCreateInfoDictionary(connection->ioObject(), &info)) {
            const VHostIOValue* edid = info.find("IODisplayEDID");
            if (edid && edid->kind() == VHostIOValue::Kind::Data) {
                const std::vector<uint8_t>& bytes = edid->dataValue();
                setObject(display.get(), edidSerialText(bytes.data(), bytes.size()), "kVSystemReportVideoDisplaySerial");
                int32_t width = 0;
                int32_t height = 0;
                if (edidFirstTiming(bytes.data(), bytes.size(), &width, &height))
                    setObject(display.get(), resolutionText(width, height), "kVSystemReportVideoDisplayMaxResolution");
            }
            const VHostIOValue* names = info.find("DisplayProductName");
            if (names && names->kind() == VHostIOValue::Kind::Dictionary && !names->entries().empty()) {
                VSmartPtr<VObject> converted = objectFromCFType(*names);
                VDictionary* localized = vCast<VDictionary>(converted.get());
                if (localized && localized->count() > 0) {
                    // The names are keyed by language and one is enough, so the last value is
                    // taken. The count check above keeps count - 1 from becoming -1.
                    VSmartPtr<VMutableArray> values = localized->allValues();
                    setObject(display.get(), VSmartPtr<VObject>(values->rawObjectAtIndex(values->count() - 1)),
                        "kVSystemReportVideoDisplayName");
                }
            }
        }
        displays->addObject(display.get());
    }
    return displays;
}

// Lists the panels below the given root. An external panel is described by its own registry
// attributes; a built-in one gets a localized fixed name and the pixel size of the main display's
// mode.
VSmartPtr<VMutableArray> VVideoReportMac::panelDisplays(VIORegistryEntry* root)
{
    VSmartPtr<VMutableArray> displays = VMutableArray::array();
    if (!root)
        return displays;
    VSmartPtr<VMutableArray> panels = root->findEntries(VSTR("IOService"), VSTR("AppleCLCD2"));
    for (int64_t i = 0; i < panels->count(); ++i) {
        VIORegistryEntry* panel = vCast<VIORegistryEntry>(panels->rawObjectAtIndex(i));
        VSmartPtr<VString> path = panel ? panel->pathInPlane(VSTR("IOService")) : nullptr;
        if (!path)
            continue;
        VSmartPtr<VMutableDictionary> display = VMutableDictionary::dictionary();
        setObject(display.get(), reportUIDForString(path.get()), "uid");
        uint64_t width = 0;
        uint64_t height = 0;
        if (panel->boolProperty(VSTR("external"))) {
            VSmartPtr<VDictionary> attributes = panel->dictionaryProperty(VSTR("DisplayAttributes"));
            // Leaving here skips addObject below, so an external panel without attributes is
            // dropped altogether, whereas missing product attributes cost only its name and serial
            // number.
            if (!attributes)
                continue;
            VSmartPtr<VNumber> horizontal = attributes->objectForKeyAsNumber(VSTR("NativeFormatHorizontalPixels"));
            VSmartPtr<VNumber> vertical = attributes->objectForKeyAsNumber(VSTR("NativeFormatVerticalPixels"));
            // If either native figure is missing, both are replaced, so that width and height come
            // from the same pair.
            if (!horizontal || !vertical) {
                horizontal = attributes->objectForKeyAsNumber(VSTR("DisplayWidth"));
                vertical = attributes->objectForKeyAsNumber(VSTR("DisplayHeight"));
            }
            width = horizontal ? horizontal->unsignedLongLongValue() : 0;
            height = vertical ? vertical->unsignedLongLongValue() : 0;
            if (VSmartPtr<VDictionary> product = attributes->dictionaryForKey(VSTR("ProductAttributes"))) {
                setObject(display.get(), product->objectForKeyAsString(VSTR("ProductName")), "kVSystemReportVideoDisplayName");
                VSmartPtr<VString> serial = product->objectForKeyAsString(VSTR("AlphanumericSerialNumber"));
                // Some panels carry only a numeric serial; it is formatted as text so that the key
                // holds a string in both cases.
                if (!serial) {
                    if (VObject* number = product->rawObjectForKey(VSTR("SerialNumber")))
                        serial = VString::stringWithFormat(VSTR("%N"), number);
                }
                setObject(display.get(), serial, "kVSystemReportVideoDisplaySerial");
            }
        } else {
            setObject(display.get(), VString::localizedString("Color LCD"), "kVSystemReportVideoDisplayName");
            VHostCGDirectDisplayID main = VHostCGMainDisplayID();
            VHostCGDisplayMode mode;
            // The local shared pointer keeps the backend alive during the call. Without a backend
            // or a mode, both sizes stay 0.
            std::shared_ptr<VHostCGBackend> backend = VHostCGBackend::current();
            if (backend && backend->displayMode(main, &mode)) {
                // The host's modes are in pixels already: its backing scale is 1.
                float scale = 1.0f;
                width = uint64_t(float(mode.pixelWidth) * scale);
                height = uint64_t(float(mode.pixelHeight) * scale);
            }
        }
        // A size with a zero side is unknown and gets no key. The casts match %llu, as uint64_t
        // may be a different type of the same width.
        if (width && height)
            setObject(display.get(),
                VString::stringWithCStringFormat("%llux%llu", (unsigned long long)width, (unsigned long long)height),
                "kVSystemReportVideoDisplayMaxResolution");
        displays->addObject(display.get());
    }
    return displays;
}

// Answers an empty array, not null, when the registry has no root or no accelerators.
VSmartPtr<VObject> VVideoReportMac::report()
{
    VSmartPtr<VMutableArray> processors = VMutableArray::array();
    VSmartPtr<VIORegistryEntry> root = VIORegistryEntry::rootEntry();
    if (!root)
        return processors;
    VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance();
    // Without device info this is false, and the path for other architectures is taken.
    bool arm64 = device && device->cpuArchitecture() == kArchitectureARM64;
    VSmartPtr<VMutableArray> accelerators = root->findEntries(VSTR("IOService"), VSTR("IOAccelerator"));
    for (int64_t i = 0; i < accelerators->count(); ++i) {
        VIORegistryEntry* accelerator = vCast<VIORegistryEntry>(accelerators->rawObjectAtIndex(i));
        VSmartPtr<VString> path = accelerator ? accelerator->pathInPlane(VSTR("IOService")) : nullptr;
        if (!path)
            continue;
        VSmartPtr<VMutableDictionary> processor = VMutableDictionary::dictionary();
        setObject(processor.get(), reportUIDForString(path.get()), "uid");
        VSmartPtr<VMutableArray> displays;
        if (arm64) {
            setObject(processor.get(), accelerator->numberProperty(VSTR("gpu-core-count")),
                "kVSystemReportVideoGPUCoreCount");
            displays = panelDisplays(root.get());
        } else {
            // gpuMemorySize answers 0 for an unknown size, which leaves the key out instead of
            // reporting zero memory.
            if (uint64_t size = gpuMemorySize(accelerator))
                setObject(processor.get(), VNumber::numberWithUnsignedLongLong(size), "kVSystemReportVideoGPUMemorySize");
            displays = connectedDisplays(accelerator);
        }
        if (displays && displays->count() > 0)
            setObject(processor.get(), displays, "kVSystemReportVideoDisplays");
        processors->addObject(processor.get());
    }
    return processors;
}

namespace {
// The name given here is the same constant that kSystemReportAreas lists for "video", which is how
// the report task finds this class.
[[maybe_unused]] const bool gRegistered = registerArea<VVideoReportMac>(VVideoReport::kClassName);
}

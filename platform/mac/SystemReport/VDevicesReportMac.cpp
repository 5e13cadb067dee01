/*
 * Reports the USB and SPI devices found in the IORegistry. The USB part is a recursion between two
 * methods: usbDevices() lists the children of an entry, and usbDeviceInfo() describes one of them
 * and calls back for its own children, one level deeper. The SPI part searches for transport
 * entries, keeps their protocol children and looks below each for a multitouch version. Both parts
 * start from the root entry that report() fetches, and both write version numbers through the same
 * binary-coded decimal helper.
 */
#include "platform/mac/SystemReport/VDevicesReportMac.h"

#include "foundation/base/VLogMessage.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

using namespace VSystemReportAreas;

namespace {

// The registry's planes are bounded in depth; so is every walk over them.
constexpr int kMaximumDepth = 64;

// The entry must not be null. The result is null when the entry has no path in the IOService
// plane.
VSmartPtr<VString> lastPathComponent(VIORegistryEntry* entry)
{
    VSmartPtr<VString> path = entry->pathInPlane(VSTR("IOService"));
    return path ? path->lastPathComponent() : nullptr;
}

}

VSmartPtr<VString> VDevicesReportMac::bcdVersionString(uint16_t value)
{
    // Above 0x0FFF the top digit is not zero and has to be printed; below that it is dropped, so
    // 0x0100 gives "1.00" and not "01.00". A digit above 9 comes out as a hexadecimal letter:
    // 0x0A05 gives "A.05".
    if (value > 0x0FFF)
        return VString::stringWithCStringFormat("%X%X.%X%X", (value >> 12) & 0xF, (value >> 8) & 0xF, (value >> 4) & 0xF,
            value & 0xF);
    return VString::stringWithCStringFormat("%X.%X%X", (value >> 8) & 0xF, (value >> 4) & 0xF, value & 0xF);
}

double VDevicesReportMac::usbTypeFromBCD(uint16_t value)
{
    // Only the two middle digits count: 0x0320 gives 3 + 2 / 10 = 3.2, and 0x0201 gives 2.0.
    return double((value >> 8) & 0xF) + double((value >> 4) & 0xF) / 10.0;
}

VSmartPtr<VMutableDictionary> VDevicesReportMac::usbDeviceInfo(VIORegistryEntry* entry, bool topLevel, int depth)
{
    VSmartPtr<VMutableDictionary> device = VMutableDictionary::dictionary();
    VSmartPtr<VString> path = entry ? entry->pathInPlane(VSTR("IOUSB")) : nullptr;
    VSmartPtr<VString> uid = reportUIDForString(path.get());
    // An entry without a path or uid yields an empty dictionary, which usbDevices() takes as the
    // sign to leave it out. The return comes before the recursion, so the devices below such an
    // entry are left out with it.
    if (!path || !uid)
        return device;
    setObject(device.get(), uid, "uid");
    setObject(device.get(), entry->property(VSTR("USB Product Name")), "kVSystemReportUSBName");
    setObject(device.get(), entry->property(VSTR("idVendor")), "kVSystemReportUSBVendorId");
    setObject(device.get(), entry->property(VSTR("USB Vendor Name")), "kVSystemReportUSBManufacturer");
    setObject(device.get(), entry->property(VSTR("idProduct")), "kVSystemReportUSBProductId");
    setObject(device.get(), entry->property(VSTR("Device Speed")), "kVSystemReportUSBSpeed");
    setObject(device.get(), entry->property(VSTR("USB Serial Number")), "kVSystemReportUSBSerial");
    VSmartPtr<VNumber> deviceVersion = entry->numberProperty(VSTR("bcdDevice"));
    if (deviceVersion)
        setObject(device.get(), bcdVersionString(uint16_t(deviceVersion->unsignedIntValue())), "kVSystemReportUSBVersion");
    // Top-level entries take their USB type from the device version: 0x0200 gives both version
    // "2.00" and type 2.0. Deeper entries have the type read from bcdUSB, independently of their
    // device version.
    VSmartPtr<VNumber> usbVersion = topLevel ? deviceVersion : entry->numberProperty(VSTR("bcdUSB"));
    if (usbVersion)
        setObject(device.get(), VNumber::numberWithDouble(usbTypeFromBCD(uint16_t(usbVersion->unsignedIntValue()))),
            "kVSystemReportUSBType");
    // Passing false makes only the direct children of the starting entry top-level. Past the depth
    // limit the list comes back empty, so the children key is simply absent.
    VSmartPtr<VMutableArray> children = usbDevices(entry, false, depth + 1);
    if (children->count() > 0)
        setObject(device.get(), children, "kVSystemReportUSBChildren");
    return device;
}

VSmartPtr<VMutableArray> VDevicesReportMac::usbDevices(VIORegistryEntry* entry, bool topLevel, int depth)
{
    VSmartPtr<VMutableArray> devices = VMutableArray::array();
    if (!entry || depth > kMaximumDepth)
        return devices;
    VSmartPtr<VMutableArray> children = entry->childrenInPlane(VSTR("IOUSB"));
    for (int64_t i = 0; i < children->count(); ++i) {
        // A child that fails the cast arrives as null and comes back as an empty dictionary, so no
        // separate check is needed. The depth is passed on unchanged; it grows in usbDeviceInfo().
        VSmartPtr<VMutableDictionary> device
            = usbDeviceInfo(vCast<VIORegistryEntry>(children->rawObjectAtIndex(i)), topLevel, depth);
        if (device->count() > 0)
            devices->addObject(device.get());
    }
    return devices;
}

// Searches depth first and returns the first version found, or null if there is none at or below
// the entry.
VSmartPtr<VString> VDevicesReportMac::multitouchVersion(VIORegistryEntry* entry, int depth)
{
    if (!entry || depth > kMaximumDepth)
        return nullptr;
    VSmartPtr<VString> last = lastPathComponent(entry);
    // A multitouch device ends the search of its own branch, with or without a version; its
    // children are not visited. On null the caller goes on with the next sibling.
    if (last && last->isEqual(VSTR("AppleMultitouchDevice"))) {
        if (!entry->boolProperty(VSTR("MT Built-In")))
            return nullptr;
        VSmartPtr<VNumber> version = entry->numberProperty(VSTR("bcdVersion"));
        return version ? bcdVersionString(uint16_t(version->unsignedIntValue())) : nullptr;
    }
    VSmartPtr<VMutableArray> children = entry->childrenInPlane(VSTR("IOService"));
    for (int64_t i = 0; i < children->count(); ++i) {
        if (VSmartPtr<VString> version
            = multitouchVersion(vCast<VIORegistryEntry>(children->rawObjectAtIndex(i)), depth + 1))
            return version;
    }
    return nullptr;
}

// The root must not be null; report() returns before calling this when there is none.
VSmartPtr<VMutableArray> VDevicesReportMac::spiDevices(VIORegistryEntry* root)
{
    VSmartPtr<VMutableArray> devices = VMutableArray::array();
    VSmartPtr<VMutableArray> transports = root->findEntries(VSTR("IOService"), VSTR("AppleHIDTransportDeviceSPI"));
    for (int64_t t = 0; t < transports->count(); ++t) {
        VIORegistryEntry* transport = vCast<VIORegistryEntry>(transports->rawObjectAtIndex(t));
        if (!transport)
            continue;
        VSmartPtr<VMutableArray> children = transport->childrenInPlane(VSTR("IOService"));
        for (int64_t i = 0; i < children->count(); ++i) {
            VIORegistryEntry* child = vCast<VIORegistryEntry>(children->rawObjectAtIndex(i));
            VSmartPtr<VString> last = child ? lastPathComponent(child) : nullptr;
            // A prefix is enough here, so names that continue after it are accepted too, unlike
            // the exact comparison in multitouchVersion().
            if (!last || !last->hasPrefix(VSTR("AppleHIDTransportProtocol")))
                continue;
            VSmartPtr<VString> path = child->pathInPlane(VSTR("IOService"));
            VSmartPtr<VString> uid = reportUIDForString(path.get());
            if (!uid)
                continue;
            VSmartPtr<VMutableDictionary> device = VMutableDictionary::dictionary();
            setObject(device.get(), uid, "uid");
            VSmartPtr<VString> version = multitouchVersion(child);
            VSmartPtr<VString> name = child->stringProperty(VSTR("Product"));
            // The multitouch version has to be known before the name, because it decides whether
            // an unnamed device gets the fallback. The fallback text is localized, so it should
            // not be used to identify the device.
            if (!name && version)
                name = VString::localizedString("Touch Bar Display");
            setObject(device.get(), name, "kVSystemReportSPIName");
            setObject(device.get(), child->stringProperty(VSTR("SerialNumber")), "kVSystemReportSPISerial");
            setObject(device.get(), child->numberProperty(VSTR("VendorID")), "kVSystemReportSPIVendorId");
            setObject(device.get(), child->numberProperty(VSTR("ProductID")), "kVSystemReportSPIProductId");
            if (VSmartPtr<VNumber> number = child->numberProperty(VSTR("VersionNumber")))
                setObject(device.get(), bcdVersionString(uint16_t(number->unsignedIntValue())), "kVSystemReportSPIVersion");
            setObject(device.get(), version, "kVSystemReportSPIMTVersion");
            // A device with neither a product name nor a multitouch version is dropped, even
            // though its dictionary has been filled.
            if (name)
                devices->addObject(device.get());
        }
    }
    return devices;
}

VSmartPtr<VObject> VDevicesReportMac::report()
{
    VSmartPtr<VIORegistryEntry> root = VIORegistryEntry::rootEntry();
    if (!root) {
        logMessage("DevicesReport", nullptr, 1, "no IORegistry root entry.");
        return nullptr;
    }
    VSmartPtr<VMutableDictionary> devices = VMutableDictionary::dictionary();
    setObject(devices.get(), usbDevices(root.get(), true), "typeUSB");
    VSmartPtr<VMutableArray> spi = spiDevices(root.get());
    // With no SPI device the key is left out and not set to an empty list.
    if (spi->count() > 0)
        setObject(devices.get(), spi, "typeSPI");
    if (devices->count() == 0)
        return nullptr;
    return devices;
}

namespace {
// The area is registered while this constant is initialized, so removing it as unused would remove
// the registration.
[[maybe_unused]] const bool gRegistered = registerArea<VDevicesReportMac>(VDevicesReport::kClassName);
}

/*
 * Reads the machine's graphics, USB, memory, network and battery data below the machine root and
 * enters it into the registry passed in, under IOKit class names and property keys. One pass runs
 * per kind of device, and the passes share no state but the registry. Apart from memory, which
 * comes from a single SMBIOS table, they list a folder in sorted order, gather properties from
 * small text files and add parents before children, because a child needs its parent's handle. An
 * attribute that cannot be read usually just leaves its key out.
 */
#include "host/IOKit/linux/VHostIORegistryLinuxPrivate.h"

#include "host/IOKit/VHostSMBIOS.h"
#include "host/base/VHostSettings.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

const std::vector<std::string> kServiceClasses = {"IOService", "IORegistryEntry"};

// Puts the common ancestors after the given names, which keeps the order from most derived to
// least that addEntry expects.
std::vector<std::string> classes(std::initializer_list<const char*> own)
{
    std::vector<std::string> result(own.begin(), own.end());
    result.insert(result.end(), kServiceClasses.begin(), kServiceClasses.end());
    return result;
}

// A sysfs attribute's first line without trailing blanks; empty when it
// cannot be read. Paths are Linux paths below the machine root.
std::string attribute(const std::string& linuxPath)
{
    std::ifstream file(VHostSettings::machinePath(linuxPath));
    std::string line;
    if (!file || !std::getline(file, line))
        return "";
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? "" : line.substr(start);
}

// Succeeds when the text starts with a number and ignores what follows, so "42 kB" gives 42. On
// failure *value is untouched, which lets a caller keep a default. Base 16 takes digits with or
// without a 0x prefix.
bool number(const std::string& linuxPath, int64_t* value, int base = 10)
{
    std::string text = attribute(linuxPath);
    if (text.empty())
        return false;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, base);
    if (end == text.c_str())
        return false;
    *value = parsed;
    return true;
}

// A missing file gives an empty vector. The last piece is cut to what is left of the limit, and
// gcount makes a short read add only the bytes that arrived.
std::vector<uint8_t> fileBytes(const std::string& linuxPath, size_t limit)
{
    std::ifstream file(VHostSettings::machinePath(linuxPath), std::ios::binary);
    std::vector<uint8_t> bytes;
    char buffer[4096];
    while (file && bytes.size() < limit) {
        file.read(buffer, std::streamsize(std::min(sizeof buffer, limit - bytes.size())));
        bytes.insert(bytes.end(), buffer, buffer + file.gcount());
    }
    return bytes;
}

// A folder that cannot be opened gives an empty list, so the caller's loop does nothing. Sorting
// replaces the arbitrary order of readdir, so the same devices are entered in the same order each
// time.
std::vector<std::string> listing(const std::string& linuxPath)
{
    std::vector<std::string> names;
    DIR* folder = ::opendir(VHostSettings::machinePath(linuxPath).c_str());
    if (!folder)
        return names;
    while (dirent* item = ::readdir(folder)) {
        std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// The last component of a link's target ("../../bus/pci/drivers/e1000e").
std::string linkName(const std::string& linuxPath)
{
    char target[PATH_MAX];
    ssize_t length = ::readlink(VHostSettings::machinePath(linuxPath).c_str(), target, sizeof target - 1);
    if (length <= 0)
        return "";
    // readlink does not end the text with a NUL, so the length is passed along. A target without a
    // slash is returned whole, as npos + 1 is 0.
    std::string text(target, size_t(length));
    return text.substr(text.rfind('/') + 1);
}

// A udev property ("E:KEY=value") of a device's database entry.
std::string udevProperty(const std::string& entry, const std::string& key)
{
    std::ifstream file(VHostSettings::machinePath("/run/udev/data/" + entry));
    std::string line;
    std::string prefix = "E:" + key + "=";
    while (file && std::getline(file, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    }
    return "";
}

void setText(VHostIOValue& properties, const char* key, const std::string& text)
{
    if (!text.empty())
        properties.set(key, VHostIOValue::string(text));
}

// Multiplies before it divides, so a fraction is lost only at the end: 12345678 with a divisor of
// 1000 gives 12345. An unreadable file sets no key.
void setNumber(VHostIOValue& properties, const char* key, const std::string& linuxPath, int64_t scale = 1,
    int64_t divisor = 1)
{
    int64_t value = 0;
    if (number(linuxPath, &value))
        properties.set(key, VHostIOValue::integer(value * scale / divisor, VHostIOValue::NumberType::SInt32));
}

// Graphics processors: every display-class PCI device, with an accelerator
// when a DRM card drives it and a display connection per connected
// connector with its EDID.
void addGraphics(VHostIORegistryFake* registry)
{
    for (const std::string& slot : listing("/sys/bus/pci/devices")) {
        std::string base = "/sys/bus/pci/devices/" + slot;
        // The class file holds three bytes with the base class on top: 0x030000 shifted right by
        // 16 leaves 0x03, display. The lower two do not matter, so 0x030200 counts too.
        int64_t pciClass = 0;
        if (!number(base + "/class", &pciClass, 16) || (pciClass >> 16) != 0x03)
            continue;
        VHostIOValue properties = VHostIOValue::dictionary();
        setNumber(properties, "vendor-id", base + "/vendor");
        setNumber(properties, "device-id", base + "/device");
        int64_t vram = 0;
        if (number(base + "/mem_info_vram_total", &vram) && vram > 0)
            properties.set("VRAM,totalsize", VHostIOValue::integer(vram));
        VHostIOHandle device = registry->addEntry(0, slot, classes({"IOPCIDevice"}), properties);
        std::vector<std::string> cards;
        // The folder also has render nodes such as renderD128; only the card names lead to
        // connectors.
        for (const std::string& name : listing(base + "/drm")) {
            if (name.compare(0, 4, "card") == 0)
                cards.push_back(name);
        }
        if (cards.empty())
            continue;
        std::string driver = linkName(base + "/driver");
        registry->addEntry(device, (driver.empty() ? std::string("Display") : driver) + "Accelerator",
            classes({"IOAccelerator"}));
        for (const std::string& card : cards) {
            for (const std::string& connector : listing("/sys/class/drm")) {
                // Connectors are named after their card, as card0-HDMI-A-1. The hyphen in the
                // comparison keeps card1 from claiming those of card10.
                if (connector.compare(0, card.size() + 1, card + "-") != 0)
                    continue;
                std::string folder = "/sys/class/drm/" + connector;
                if (attribute(folder + "/status") != "connected")
                    continue;
                VHostIOValue display = VHostIOValue::dictionary();
                // An EDID has at most 255 extension blocks of 128 bytes.
                std::vector<uint8_t> edid = fileBytes(folder + "/edid", 256 * 128);
                if (!edid.empty())
                    display.set("IODisplayEDID", VHostIOValue::data(edid));
                registry->addEntry(device, connector, classes({"IODisplayConnect"}), display);
            }
        }
    }
}

// The IOKit speed code of a USB speed in Mb/s.
int64_t usbSpeedCode(const std::string& speed)
{
    // Each limit is the top of its class: 12 gives 1, 480 gives 2 and 20000 gives 5. Text without
    // a number reads as 0 and gives code 0.
    double megabits = std::strtod(speed.c_str(), nullptr);
    if (megabits <= 1.5)
        return 0;
    if (megabits <= 12)
        return 1;
    if (megabits <= 480)
        return 2;
    if (megabits <= 5000)
        return 3;
    if (megabits <= 10000)
        return 4;
    return 5;
}

// The binary-coded decimal of a version text (" 2.10" gives 0x0210).
int64_t bcdOfVersion(const std::string& text)
{
    // One number is enough: minor then stays 0, and "3" gives 0x0300. Each decimal digit fills
    // four bits, and the % 10 steps keep it from running into its neighbour.
    int major = 0;
    int minor = 0;
    if (std::sscanf(text.c_str(), " %d.%d", &major, &minor) < 1)
        return 0;
    return ((major / 10) % 10) << 12 | (major % 10) << 8 | ((minor / 10) % 10) << 4 | (minor % 10);
}

// The USB plane: each root hub ("usbN") below the root, each device below
// its hub ("1-1" below "usb1", "1-1.2" below "1-1").
void addUSB(VHostIORegistryFake* registry)
{
    std::map<std::string, VHostIOHandle> bySysfsName;
    std::vector<std::string> names;
    for (const std::string& name : listing("/sys/bus/usb/devices")) {
        // Names with a colon, as 1-1:1.0, are a device's interfaces and are left out.
        if (name.find(':') == std::string::npos && !attribute("/sys/bus/usb/devices/" + name + "/idVendor").empty())
            names.push_back(name);
    }
    // Parents before their children: by the depth of the port chain.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        auto depth = [](const std::string& name) {
            // usb1 has depth 0, 1-1 depth 1 and 1-1.2 depth 2: one for the root port and one more
            // for each dot. Names of equal depth stay in alphabetical order.
            return name.compare(0, 3, "usb") == 0 ? 0 : 1 + std::count(name.begin(), name.end(), '.');
        };
        return depth(a) < depth(b);
    });
    for (const std::string& name : names) {
        std::string base = "/sys/bus/usb/devices/" + name;
        std::string parentName;
        if (name.compare(0, 3, "usb") != 0) {
            size_t dot = name.rfind('.');
            // 1-1.2 loses its last port and gives 1-1; 1-1 has no dot, so the bus number before
            // the hyphen gives usb1.
            parentName = dot != std::string::npos ? name.substr(0, dot) : "usb" + name.substr(0, name.find('-'));
        }
        VHostIOHandle parent = 0;
        if (!parentName.empty()) {
            auto found = bySysfsName.find(parentName);
            // A device whose hub was not entered is skipped. It gets no handle in the map either,
            // so the whole branch below it is skipped too.
            if (found == bySysfsName.end())
                continue;
            parent = found->second;
        }
        VHostIOValue properties = VHostIOValue::dictionary();
        std::string product = attribute(base + "/product");
        setText(properties, "USB Product Name", product);
        setText(properties, "USB Vendor Name", attribute(base + "/manufacturer"));
        setText(properties, "USB Serial Number", attribute(base + "/serial"));
        int64_t value = 0;
        if (number(base + "/idVendor", &value, 16))
            properties.set("idVendor", VHostIOValue::integer(value, VHostIOValue::NumberType::SInt32));
        if (number(base + "/idProduct", &value, 16))
            properties.set("idProduct", VHostIOValue::integer(value, VHostIOValue::NumberType::SInt32));
        if (number(base + "/bcdDevice", &value, 16))
            properties.set("bcdDevice", VHostIOValue::integer(value, VHostIOValue::NumberType::SInt32));
        std::string version = attribute(base + "/version");
        if (!version.empty())
            properties.set("bcdUSB", VHostIOValue::integer(bcdOfVersion(version), VHostIOValue::NumberType::SInt32));
        std::string speed = attribute(base + "/speed");
        if (!speed.empty())
            properties.set("Device Speed", VHostIOValue::integer(usbSpeedCode(speed), VHostIOValue::NumberType::SInt32));
        // The port name tells two devices of the same product apart, as Mouse@1-1 and Mouse@1-2.
        std::string entryName = product.empty() ? name : product + "@" + name;
        // A slash separates the parts of a registry path, so one in a product name would split
        // this entry's name.
        std::replace(entryName.begin(), entryName.end(), '/', '-');
        VHostIOHandle handle = registry->addEntry(parent, entryName, classes({"IOUSBHostDevice"}), properties);
        // addEntry takes 0 for the root, but attach is given the root's handle, 1, so the 0 of a
        // root hub is replaced.
        registry->attach("IOUSB", parent ? parent : 1, handle);
        bySysfsName[name] = handle;
    }
}

// "IODeviceTree:/memory" from the SMBIOS memory devices: NUL-separated texts
// per slot and "reg" with 8 bytes a slot (the size's high and low words).
void addMemory(VHostIORegistryFake* registry)
{
    // The table is at most a few hundred kilobytes; a larger file is cut.
    std::vector<uint8_t> table = fileBytes("/sys/firmware/dmi/tables/DMI", 1 << 20);
    std::vector<VHostMemoryDevice> devices = VHostSMBIOSMemoryDevices(table.data(), table.size());
    if (devices.empty())
        return;
    // Each list gets exactly one item per device, with a filler text or a lone NUL for what is
    // unknown, because slots are matched by position: the third text of a list and bytes 16 to 23
    // of reg belong to the third slot.
    std::vector<uint8_t> names, speeds, types, serials, parts, reg;
    auto append = [](std::vector<uint8_t>& data, const std::string& text) {
        data.insert(data.end(), text.begin(), text.end());
        data.push_back(0);
    };
    for (const VHostMemoryDevice& device : devices) {
        append(names, device.locator);
        append(speeds, device.speed ? std::to_string(device.speed) + " MHz" : "Unknown");
        append(types, device.type.empty() ? "Unknown" : device.type);
        append(serials, device.serialNumber.empty() ? "-" : device.serialNumber);
        append(parts, device.partNumber.empty() ? "-" : device.partNumber);
        // The high word goes first, but the bytes within a word are low first: 0x200000000 gives
        // 02 00 00 00 00 00 00 00, and 0x40000000 gives 00 00 00 00 00 00 00 40.
        for (uint32_t word : {uint32_t(device.size >> 32), uint32_t(device.size)}) {
            for (int i = 0; i < 4; ++i)
                reg.push_back(uint8_t(word >> (8 * i)));
        }
    }
    VHostIOValue properties = VHostIOValue::dictionary();
    properties.set("slot-names", VHostIOValue::data(names));
    properties.set("dimm-speeds", VHostIOValue::data(speeds));
    properties.set("dimm-types", VHostIOValue::data(types));
    properties.set("dimm-serial-number", VHostIOValue::data(serials));
    properties.set("dimm-part-number", VHostIOValue::data(parts));
    properties.set("reg", VHostIOValue::data(reg));
    VHostIOHandle memory = registry->addEntry(0, "memory", classes({"IODTNVRAM"}), properties);
    registry->attach("IODeviceTree", 1, memory);
}

// Each network interface below a controller entry with its link speed,
// model and link state.
void addNetwork(VHostIORegistryFake* registry)
{
    for (const std::string& name : listing("/sys/class/net")) {
        std::string base = "/sys/class/net/" + name;
        int64_t type = 0;
        if (!number(base + "/type", &type) || type == 772) // loopback
            continue;
        VHostIOValue controller = VHostIOValue::dictionary();
        int64_t speed = 0;
        // The file can read -1 when the speed is unknown, which leaves the key out. Mb/s times
        // 1000000 gives bits per second; 10000 becomes 10000000000, too large for the SInt32 type
        // used elsewhere.
        if (number(base + "/speed", &speed) && speed > 0)
            controller.set("IOLinkSpeed", VHostIOValue::integer(speed * 1000000));
        int64_t index = 0;
        // The udev database files a network interface under "n" and its index, so index 2 is "n2".
        // Without a model there the driver's name is used, and an interface with neither gets no
        // IOModel.
        std::string model = number(base + "/ifindex", &index)
            ? udevProperty("n" + std::to_string(index), "ID_MODEL_FROM_DATABASE")
            : std::string();
        if (model.empty())
            model = linkName(base + "/device/driver");
        setText(controller, "IOModel", model);
        // Valid, and active while the carrier is up (an interface that is
        // down has no carrier to read).
        int64_t carrier = 0;
        bool active = number(base + "/carrier", &carrier) && carrier == 1;
        controller.set("IOLinkStatus", VHostIOValue::integer(active ? 3 : 1, VHostIOValue::NumberType::SInt32));
        VHostIOHandle parent = registry->addEntry(0, name + "-controller", classes({"IONetworkController"}), controller);
        VHostIOValue interface = VHostIOValue::dictionary();
        interface.set("BSD Name", VHostIOValue::string(name));
        registry->addEntry(parent, name, classes({"IONetworkInterface"}), interface);
    }
}

// Each battery as a power source in the registry's units: capacities in mAh,
// voltage in mV, temperature in hundredths of a degree, the manufacture date
// packed.
void addBatteries(VHostIORegistryFake* registry)
{
    const std::string folder = "/sys/class/power_supply";
    std::vector<std::string> names = listing(folder);
    // Settled in a pass of its own, because a supply may sort after a battery and the flag goes
    // into every battery's entry.
    bool external = false;
    for (const std::string& name : names) {
        std::string type = attribute(folder + "/" + name + "/type");
        int64_t online = 0;
        if ((type == "Mains" || type == "USB") && number(folder + "/" + name + "/online", &online) && online)
            external = true;
    }
    for (const std::string& name : names) {
        std::string base = folder + "/" + name;
        if (attribute(base + "/type") != "Battery")
            continue;
        VHostIOValue properties = VHostIOValue::dictionary();
        setText(properties, "BatterySerialNumber", attribute(base + "/serial_number"));
        setText(properties, "DeviceName", attribute(base + "/model_name"));
        setText(properties, "Manufacturer", attribute(base + "/manufacturer"));
        setNumber(properties, "CycleCount", base + "/cycle_count");
        setNumber(properties, "Voltage", base + "/voltage_now", 1, 1000);
        // The file counts tenths of a degree, so 305 becomes 3050.
        setNumber(properties, "Temperature", base + "/temp", 10);
        int64_t designCharge = 0;
        int64_t designVoltage = 0;
        // Some batteries report charge in µAh, others energy in µWh. The design charge file
        // decides which way all three capacities are read; with neither kind they are left out.
        if (number(base + "/charge_full_design", &designCharge)) {
            setNumber(properties, "DesignCapacity", base + "/charge_full_design", 1, 1000);
            setNumber(properties, "MaxCapacity", base + "/charge_full", 1, 1000);
            setNumber(properties, "CurrentCapacity", base + "/charge_now", 1, 1000);
        } else if (number(base + "/voltage_min_design", &designVoltage) && designVoltage > 0) {
            // Energy in µWh over the design voltage in µV gives Ah.
            const struct {
                const char* key;
                const char* file;
            } energies[] = {{"DesignCapacity", "/energy_full_design"}, {"MaxCapacity", "/energy_full"},
                {"CurrentCapacity", "/energy_now"}};
            for (const auto& energy : energies) {
                int64_t microwattHours = 0;
                // Multiplying by 1000 first gives whole mAh: 50000000 µWh at 11400000 µV is
                // 50000000000 / 11400000 = 4385, where dividing first would leave just 4 Ah. The
                // branch needs a positive voltage, so the divisor is not 0.
                if (number(base + energy.file, &microwattHours))
                    properties.set(energy.key, VHostIOValue::integer(microwattHours * 1000 / designVoltage,
                                                   VHostIOValue::NumberType::SInt32));
            }
        }
        // The day takes bits 0 to 4, the month bits 5 to 8 and the years since 1980 the seven
        // above, hence the limit of 128 years. 15 March 2021 is 41 << 9 | 3 << 5 | 15 = 21103. A
        // date with a part missing is left out.
        int64_t year = 0;
        int64_t month = 0;
        int64_t day = 0;
        if (number(base + "/manufacture_year", &year) && number(base + "/manufacture_month", &month)
            && number(base + "/manufacture_day", &day) && year >= 1980 && year < 1980 + 128)
            properties.set("ManufactureDate",
                VHostIOValue::integer((year - 1980) << 9 | (month & 0xF) << 5 | (day & 0x1F), VHostIOValue::NumberType::SInt32));
        // Starts at 1 because number leaves it alone when the file cannot be read: a battery that
        // does not say counts as installed.
        int64_t present = 1;
        number(base + "/present", &present);
        properties.set("BatteryInstalled", VHostIOValue::boolean(present != 0));
        properties.set("ExternalConnected", VHostIOValue::boolean(external));
        properties.set("ExternalChargeCapable", VHostIOValue::boolean(external));
        registry->addEntry(0, name, classes({"IOPMPowerSource"}), properties);
    }
}

}

// Nothing here checks what the registry already holds, so call it once per registry; a second call
// would go through all the devices again.
void VHostAddMachineDevices(VHostIORegistryFake* registry)
{
    addGraphics(registry);
    addUSB(registry);
    addMemory(registry);
    addNetwork(registry);
    addBatteries(registry);
}

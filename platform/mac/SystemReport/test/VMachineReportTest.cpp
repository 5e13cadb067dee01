/*
 * Tests for the machine report providers, in two styles. The fixture tests build a small fake
 * machine tree of sysfs, DMI and udev files, read a registry from it and compare the reports with
 * known values or with dmidecode's output. They share an order: set the machine root, write the
 * files, read the registry, then ask a provider. One test skips the registry and feeds damaged
 * SMBIOS bytes straight to the table walk. The last test uses the real machine, so it checks the
 * shape of the reports and compares what it can with /proc/uptime, lscpu and lsusb.
 */
#include "platform/mac/SystemReport/VBatteryReportMac.h"
#include "platform/mac/SystemReport/VDevicesReportMac.h"
#include "platform/mac/SystemReport/VMemoryReportMac.h"
#include "platform/mac/SystemReport/VNetworkReportMac.h"
#include "platform/mac/SystemReport/VPrinterReportMac.h"
#include "platform/mac/SystemReport/VProcessorReportMac.h"
#include "platform/mac/SystemReport/VSystemReportMac.h"
#include "platform/mac/SystemReport/VVideoReportMac.h"
#include "platform/mac/SystemReport/VFirewallReportMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/IOKit/VHostIORegistry.h"
#include "host/IOKit/VHostSMBIOS.h"
#include "platform/mac/SystemReport/VIORegistryEntry.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/SystemReport/test/VReportTestSupport.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Directory of the Python scripts that generate the SMBIOS and EDID data; the build supplies it
// through the macro.
const std::string kFixtures = KT_REPORT_FIXTURES;

// An object that does not cast to a string gives "(null)" instead of a crash, so a wrong type
// shows up as readable text in a failed comparison.
std::string textOrNull(const VObject* object)
{
    const VString* text = vCast<VString>(object);
    return text ? std::string(text->UTF8String()) : "(null)";
}

// A null dictionary or a missing number gives the largest 64-bit value, 18446744073709551615. That
// keeps an absent key distinct from a stored 0 in the equality checks.
uint64_t numberOf(const VDictionary* dictionary, const char* key)
{
    VSmartPtr<VNumber> number = dictionary ? dictionary->objectForKeyAsNumber(VString::stringWithUTF8String(key).get()) : nullptr;
    return number ? number->unsignedLongLongValue() : ~uint64_t(0);
}

// Reads the raw object and leaves the type check to textOrNull, so a missing dictionary, a missing
// key and a value that is not a string read alike as "(null)".
std::string stringAt(const VDictionary* dictionary, const char* key)
{
    return dictionary ? textOrNull(dictionary->rawObjectForKey(VString::stringWithUTF8String(key).get())) : "(null)";
}

// Writes files below a fixture machine root: path (a Linux path) and text.
void writeMachineFile(const std::string& root, const std::string& path, const std::string& text)
{
    std::string full = root + path;
    // Creates each parent directory in turn. The search starts at 1 to pass over the leading
    // slash: for "/r/sys/x" it makes "/r", then "/r/sys", and leaves "x" for the stream. The mkdir
    // results are ignored because most parents exist after the first call for a tree.
    for (size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1))
        mkdir(full.substr(0, slash).c_str(), 0755);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and a child process started next sees the whole text. An existing file is replaced.
    std::ofstream(full, std::ios::binary) << text;
}

// A machine root of the test's own, with the machine's registry read from
// it, installed as the registry in use.
class MachineRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The machine root is global to the process, so the former value is kept for TearDown to
        // put back.
        m_previousRoot = VHostSettings::machineRoot();
        mkdir(hostPath("/tmp").c_str(), 0700);
        m_root = hostPath("/tmp/machine");
        mkdir(m_root.c_str(), 0755);
        VHostSettings::setMachineRootForTesting(m_root);
    }

    // Undoes the setup in an order that matters: the shared registry pointer is cleared before the
    // registry it refers to is destroyed, and the root is restored last.
    void TearDown() override
    {
        VHostIORegistry::setSharedForTesting(nullptr);
        m_registry.reset();
        VHostSettings::setMachineRootForTesting(m_previousRoot);
    }

    // Call this after the machine files are written and before asking a provider for a report. A
    // test that changes the tree afterwards calls it again, as the battery test does.
    void readRegistry()
    {
        m_registry = VHostIORegistry::createMachineRegistry();
        VHostIORegistry::setSharedForTesting(m_registry.get());
    }

    std::string m_previousRoot;
    std::string m_root;
    // Owns the registry; setSharedForTesting is handed just the raw pointer, so this must stay
    // alive for as long as it is installed.
    std::unique_ptr<VHostIORegistry> m_registry;
};

}

// Generates one SMBIOS table in two forms, the bare table for our reader and a dump for dmidecode,
// then turns both views into the same text and compares them.
TEST_F(MachineRootTest, MemorySlotsAgreeWithDmidecode)
{
    std::string table = m_root + "/sys/firmware/dmi/tables/DMI";
    // The empty file is written for its side effect: it creates the directories, so that the
    // script can then write the real table at this path.
    writeMachineFile(m_root, "/sys/firmware/dmi/tables/DMI", "");
    std::string dump = hostPath("/tmp/dmi.dump");
    ASSERT_EQ(runTestCommand({testPython(), kFixtures + "/make-smbios.py", table, dump}), 0);
    // dmidecode's view: one line per memory device with the fields we report.
    const char* script = R"PY(
import re, subprocess, sys
out = subprocess.run(['dmidecode', '--from-dump', sys.argv[1], '-t', '17'], capture_output=True, text=True).stdout
units = {'MB': 1 << 20, 'GB': 1 << 30, 'TB': 1 << 40}
for block in out.split('Memory Device')[1:]:
    f = dict(re.findall(r'^\t([^:\t]+): (.*)$', block, re.M))
    size, unit = f['Size'].split()
    speed = int(f['Speed'].split()[0]) * 1000000
    print('|'.join([f['Locator'], str(int(size) * units[unit]), str(speed), f['Type'], f['Serial Number'],
                    f['Part Number']]))
)PY";
    std::string expected;
    // The script brings dmidecode's units to ours: a size of "8 GB" becomes 8 * 2^30 = 8589934592
    // bytes, and a speed of 2400 becomes 2400000000. Splitting at "Memory Device" and dropping the
    // first piece removes the preamble. If dmidecode is not installed, Python raises an error,
    // exits with a failure and stops the test here.
    ASSERT_EQ(runTestCommand({testPython(), "-c", script, dump}, &expected), 0);
    readRegistry();
    VSmartPtr<VArray> slots = VMemoryReportMac().report().cast<VArray>();
    ASSERT_TRUE(slots);
    std::string ours;
    for (int64_t i = 0; i < slots->count(); ++i) {
        const VDictionary* slot = vCast<VDictionary>(slots->rawObjectAtIndex(i));
        // The field order, the separators and the final newline must match the script's print
        // statement, because the two texts are compared whole. A missing field appears as "(null)"
        // or as the sentinel of numberOf.
        ours += stringAt(slot, "kVSystemReportMemorySlotName") + "|" + std::to_string(numberOf(slot, "kVSystemReportMemorySize"))
            + "|" + std::to_string(numberOf(slot, "kVSystemReportMemorySpeed")) + "|" + stringAt(slot, "kVSystemReportMemoryType")
            + "|" + stringAt(slot, "kVSystemReportMemorySerialNumber") + "|" + stringAt(slot, "kVSystemReportMemoryPartNumber")
            + "\n";
    }
    // Checked apart from the text, since two empty lists would also compare equal.
    EXPECT_EQ(slots->count(), 3);
    EXPECT_EQ(ours, expected);
}

// Works on raw bytes in memory and needs no registry, so the table goes to a plain temporary path
// and not below the machine root.
TEST_F(MachineRootTest, SMBIOSWalkStaysInsideTheTable)
{
    std::string table = hostPath("/tmp/dmi.bin");
    ASSERT_EQ(runTestCommand({testPython(), kFixtures + "/make-smbios.py", table, hostPath("/tmp/dmi.dump")}), 0);
    std::string bytes = readTestFile(table);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The intact table must give three devices; this baseline shows that the zeros expected
    // further down come from the damage and not from the data.
    EXPECT_EQ(VHostSMBIOSMemoryDevices(data, bytes.size()).size(), 3u);
    // Cut anywhere, the walk answers the devices wholly inside.
    size_t previous = 0;
    // Tries each prefix, from 0 bytes up to and including the full table. A longer prefix may
    // complete another device but must not lose one, so the count can only stay or grow, up to 3.
    for (size_t length = 0; length <= bytes.size(); ++length) {
        size_t count = VHostSMBIOSMemoryDevices(data, length).size();
        EXPECT_GE(count, previous);
        EXPECT_LE(count, 3u);
        previous = count;
    }
    // A structure whose length runs past the end ends the walk.
    std::string broken = bytes.substr(0, 200);
    // Byte 1 of an SMBIOS structure is its length. 0xF0 is 240, more than the 200 bytes kept, so
    // the first structure cannot fit.
    broken[1] = char(0xF0);
    EXPECT_EQ(VHostSMBIOSMemoryDevices(reinterpret_cast<const uint8_t*>(broken.data()), broken.size()).size(), 0u);
    // So does one shorter than its header.
    broken = bytes;
    // An SMBIOS header takes 4 bytes, so a length of 2 cannot be right. The rest of the table is
    // intact here, and the expected 0 shows that the walk stops at the bad structure instead of
    // searching on for later devices.
    broken[1] = 2;
    EXPECT_EQ(VHostSMBIOSMemoryDevices(reinterpret_cast<const uint8_t*>(broken.data()), broken.size()).size(), 0u);
}

TEST_F(MachineRootTest, USBDevicesFromSysfs)
{
    // Writes one sysfs device directory, one file for each attribute, with the trailing newline
    // that sysfs adds.
    auto device = [&](const std::string& name, const std::map<std::string, std::string>& files) {
        for (const auto& file : files)
            writeMachineFile(m_root, "/sys/bus/usb/devices/" + name + "/" + file.first, file.second + "\n");
    };
    // The directory names carry the topology: usb1 is the root hub of bus 1, 1-1 is the device on
    // its port 1, and 1-1.2 sits on port 2 of that hub. The report is expected to nest them the
    // same way.
    device("usb1", {{"idVendor", "1d6b"}, {"idProduct", "0003"}, {"bcdDevice", "0515"}, {"version", " 3.00"},
                       {"speed", "5000"}, {"product", "xHCI Host Controller"}, {"manufacturer", "Linux xhci-hcd"}});
    device("1-1", {{"idVendor", "05e3"}, {"idProduct", "0610"}, {"bcdDevice", "0100"}, {"version", " 2.10"},
                      {"speed", "480"}, {"product", "USB2.0 Hub"}});
    device("1-1.2", {{"idVendor", "0951"}, {"idProduct", "1666"}, {"bcdDevice", "0100"}, {"version", " 3.10"},
                        {"speed", "12"}, {"product", "Flash/Drive"}, {"serial", "KS0001"}});
    // The colon marks an interface of 1-1 and not a device; it has no vendor or product id.
    device("1-1:1.0", {{"bInterfaceClass", "09"}});
    // An entry with a vendor id alone, whose bus has no root hub in the tree.
    device("2-9", {{"idVendor", "1234"}});
    readRegistry();
    VSmartPtr<VDictionary> devices = VDevicesReportMac().report().cast<VDictionary>();
    ASSERT_TRUE(devices);
    VSmartPtr<VArray> usb = devices->objectForKeyAsArray(VSTR("typeUSB"));
    ASSERT_TRUE(usb);
    // usb1 is the one top-level entry; neither the interface nor 2-9 may add another at this
    // level.
    ASSERT_EQ(usb->count(), 1);
    const VDictionary* root = vCast<VDictionary>(usb->rawObjectAtIndex(0));
    EXPECT_EQ(stringAt(root, "kVSystemReportUSBName"), "xHCI Host Controller");
    // The sysfs speed in Mbit/s is reported as a small code: 5000 gives 3 here, and below 480
    // gives 2 and 12 gives 1.
    EXPECT_EQ(numberOf(root, "kVSystemReportUSBSpeed"), 3u);
    // The version comes from bcdDevice, where "0515" reads as 5.15, and not from the "version"
    // attribute, which feeds the USB type.
    EXPECT_EQ(stringAt(root, "kVSystemReportUSBVersion"), "5.15");
    const VDictionary* hub = vCast<VDictionary>(root->objectForKeyAsArray(VSTR("kVSystemReportUSBChildren"))->rawObjectAtIndex(0));
    // sysfs writes ids as hexadecimal without a prefix, so "05e3" must become 0x05e3, which is
    // 1507.
    EXPECT_EQ(numberOf(hub, "kVSystemReportUSBVendorId"), 0x05e3u);
    EXPECT_EQ(numberOf(hub, "kVSystemReportUSBSpeed"), 2u);
    // The attribute has a leading space, " 2.10", and must still parse, to the number 2.1.
    EXPECT_DOUBLE_EQ(vCast<VNumber>(hub->rawObjectForKey(VSTR("kVSystemReportUSBType")))->doubleValue(), 2.1);
    const VDictionary* drive = vCast<VDictionary>(hub->objectForKeyAsArray(VSTR("kVSystemReportUSBChildren"))->rawObjectAtIndex(0));
    EXPECT_EQ(stringAt(drive, "kVSystemReportUSBSerial"), "KS0001");
    EXPECT_EQ(numberOf(drive, "kVSystemReportUSBSpeed"), 1u);
    EXPECT_DOUBLE_EQ(vCast<VNumber>(drive->rawObjectForKey(VSTR("kVSystemReportUSBType")))->doubleValue(), 3.1);
    // A device without children has no children key at all, not an empty array.
    EXPECT_FALSE(drive->objectForKey(VSTR("kVSystemReportUSBChildren")));
}

TEST_F(MachineRootTest, BatteryAndLinkFromSysfs)
{
    const std::string battery = "/sys/class/power_supply/BAT0/";
    // sysfs gives charge in microampere-hours, voltage in microvolts and temperature in tenths of
    // a degree. No serial_number is written yet; the second half of the test adds it.
    for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{{"type", "Battery"},
             {"present", "1"}, {"status", "Discharging"}, {"charge_full_design", "5088000"}, {"charge_full", "4711000"},
             {"charge_now", "4000000"}, {"voltage_now", "12581000"}, {"temp", "305"}, {"cycle_count", "312"},
             {"model_name", "KT-BAT-1"}, {"manufacturer", "SMP"}, {"manufacture_year", "2019"},
             {"manufacture_month", "6"}, {"manufacture_day", "15"}, {"health", "Good"}})
        writeMachineFile(m_root, battery + file, text + "\n");
    // A mains adapter that is offline. It lives beside the battery in the same sysfs class but
    // must not be listed as one.
    writeMachineFile(m_root, "/sys/class/power_supply/AC/type", "Mains\n");
    writeMachineFile(m_root, "/sys/class/power_supply/AC/online", "0\n");
    writeMachineFile(m_root, "/sys/class/net/eth0/type", "1\n");
    writeMachineFile(m_root, "/sys/class/net/eth0/speed", "1000\n");
    writeMachineFile(m_root, "/sys/class/net/eth0/carrier", "1\n");
    writeMachineFile(m_root, "/sys/class/net/eth0/ifindex", "2\n");
    // udev names the database record of a network interface "n" plus its index, so n2 belongs to
    // eth0 through the ifindex of 2 written above.
    writeMachineFile(m_root, "/run/udev/data/n2", "E:ID_MODEL_FROM_DATABASE=KT Gigabit Network Connection\n");
    // wlan0 gets a type but no speed or carrier file, to cover an interface without a link.
    writeMachineFile(m_root, "/sys/class/net/wlan0/type", "1\n");
    // The loopback interface has link type 772 where the others have 1; it is expected to be left
    // out of the link table.
    writeMachineFile(m_root, "/sys/class/net/lo/type", "772\n");
    readRegistry();

    VSmartPtr<VArray> batteries = VBatteryReportMac().report().cast<VArray>();
    ASSERT_TRUE(batteries);
    ASSERT_EQ(batteries->count(), 1);
    const VDictionary* source = vCast<VDictionary>(batteries->rawObjectAtIndex(0));
    // The report counts in thousandths, not millionths: 5088000 becomes 5088, and the voltage
    // 12581000 becomes 12581.
    EXPECT_EQ(numberOf(source, "kVSystemReportBatteryDesignedCapacity"), 5088u);
    EXPECT_EQ(numberOf(source, "kVSystemReportBatteryFullChargedCapacity"), 4711u);
    EXPECT_EQ(numberOf(source, "kVSystemReportBatteryCurrentCapacity"), 4000u);
    EXPECT_EQ(numberOf(source, "kVSystemReportBatteryVoltage"), 12581u);
    // Tenths of a degree become hundredths: 305, or 30.5 degrees, is reported as 3050.
    EXPECT_EQ(numberOf(source, "kVSystemReportBatteryTemperature"), 3050u);
    EXPECT_EQ(numberOf(source, "kVSystemReportBatteryCycleCount"), 312u);
    EXPECT_EQ(stringAt(source, "kVSystemReportBatteryPowerState"), "Battery Power");
    // Without a serial number on either side, the single health entry is not
    // merged (it needs a serial number to be listed).
    EXPECT_FALSE(source->objectForKey(VSTR("kVSystemReportBatteryHealth")));
    VSmartPtr<VDate> made = source->objectForKeyAs<VDate>(VSTR("kVSystemReportBatteryManufactureDate"));
    ASSERT_TRUE(made);
    // The year, month and day files combine to midnight UTC on 15 June 2019, which is 18062 days
    // of 86400 seconds after the epoch.
    EXPECT_DOUBLE_EQ(made->timeIntervalSince1970(), 1560556800.0);

    // With a serial number present the health entry can be matched to the battery. The registry is
    // read again so that the new file is seen.
    writeMachineFile(m_root, battery + "serial_number", "D869\n");
    readRegistry();
    batteries = VBatteryReportMac().report().cast<VArray>();
    // Health must be merged into the existing entry, not listed as a second battery.
    ASSERT_EQ(batteries->count(), 1);
    // The earlier pointer was borrowed from the report just replaced, so it has to be fetched
    // again.
    source = vCast<VDictionary>(batteries->rawObjectAtIndex(0));
    EXPECT_EQ(stringAt(source, "kVSystemReportBatterySerialNumber"), "D869");
    EXPECT_EQ(stringAt(source, "kVSystemReportBatteryHealth"), "Good");

    // Calls the link helper directly, without a full network report; the result is keyed by
    // interface name.
    VSmartPtr<VMutableDictionary> links = VNetworkReportMac::interfaceLinkInfo();
    ASSERT_EQ(links->count(), 2);
    VSmartPtr<VDictionary> eth0 = links->objectForKeyAs<VDictionary>(VSTR("eth0"));
    // sysfs states the speed in Mbit/s and the report in bit/s, so 1000 becomes 1000000000.
    EXPECT_EQ(numberOf(eth0.get(), "kVSystemReportNetworkAdapterSpeed"), 1000000000u);
    EXPECT_EQ(stringAt(eth0.get(), "kVSystemReportNetworkAdapterName"), "KT Gigabit Network Connection");
    EXPECT_EQ(stringAt(eth0.get(), "kVSystemReportNetworkAdapterConnectionStatus"), "Active");
    VSmartPtr<VDictionary> wlan0 = links->objectForKeyAs<VDictionary>(VSTR("wlan0"));
    EXPECT_EQ(stringAt(wlan0.get(), "kVSystemReportNetworkAdapterConnectionStatus"), "Inactive");
    // An unknown speed leaves the key out instead of storing 0.
    EXPECT_FALSE(wlan0->objectForKey(VSTR("kVSystemReportNetworkAdapterSpeed")));
}

// Builds a PCI graphics device with one connected and one disconnected output, and expects one
// processor that holds one display.
TEST_F(MachineRootTest, GraphicsProcessorsAndDisplaysFromSysfs)
{
    std::string edid = hostPath("/tmp/edid.bin");
    ASSERT_EQ(runTestCommand({testPython(), kFixtures + "/make-edid.py", edid, hostPath("/tmp/edid-plain.bin")}), 0);
    const std::string gpu = "/sys/bus/pci/devices/0000:03:00.0";
    // PCI class 0x03 is a display controller. The other device below has class 0x04, multimedia,
    // and must not be counted as a processor.
    writeMachineFile(m_root, gpu + "/class", "0x030000\n");
    writeMachineFile(m_root, gpu + "/vendor", "0x1002\n");
    writeMachineFile(m_root, gpu + "/mem_info_vram_total", "8589934592\n");
    // Creating card0 below the PCI device is what ties the connectors, named card0-DP-1 and
    // card0-HDMI-A-1, to this processor.
    writeMachineFile(m_root, gpu + "/drm/card0/dev", "226:0\n");
    // Written to create the driver directory, so that the link made next has a target.
    writeMachineFile(m_root, "/sys/bus/pci/drivers/ktgpu/uevent", "");
    // The target is resolved from the device's own directory: two levels up is /sys/bus/pci.
    // symlink fails if the name exists already, so the tree must not hold this link beforehand.
    ASSERT_EQ(symlink("../../drivers/ktgpu", (m_root + gpu + "/driver").c_str()), 0);
    writeMachineFile(m_root, "/sys/bus/pci/devices/0000:00:1f.3/class", "0x040300\n");
    writeMachineFile(m_root, "/sys/class/drm/card0-DP-1/status", "connected\n");
    // The EDID block is binary and is copied as a file. The status file written just before has
    // already created the connector's directory.
    ASSERT_EQ(runTestCommand({"cp", edid, m_root + "/sys/class/drm/card0-DP-1/edid"}), 0);
    writeMachineFile(m_root, "/sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
    readRegistry();
    VSmartPtr<VArray> processors = VVideoReportMac().report().cast<VArray>();
    ASSERT_TRUE(processors);
    ASSERT_EQ(processors->count(), 1);
    const VDictionary* processor = vCast<VDictionary>(processors->rawObjectAtIndex(0));
    EXPECT_EQ(numberOf(processor, "kVSystemReportVideoGPUMemorySize"), 8589934592u);
    VSmartPtr<VArray> displays = processor->objectForKeyAsArray(VSTR("kVSystemReportVideoDisplays"));
    ASSERT_TRUE(displays);
    // The disconnected HDMI output must not appear.
    ASSERT_EQ(displays->count(), 1);
    const VDictionary* display = vCast<VDictionary>(displays->rawObjectAtIndex(0));
    EXPECT_EQ(stringAt(display, "kVSystemReportVideoDisplaySerial"), "ABC123");
    EXPECT_EQ(stringAt(display, "kVSystemReportVideoDisplayMaxResolution"), "2560x1440");
    EXPECT_EQ(stringAt(display, "kVSystemReportVideoDisplayName"), "KT U2719D");
    // The display's uid is derived from a registry path made of the PCI address and the connector
    // name, so a change in how that path is built changes the uid.
    EXPECT_EQ(stringAt(display, "uid"),
        textOrNull(reportUIDForString(VSTR("IOService:/0000:03:00.0/card0-DP-1")).get()));
}

// Uses the real machine and no fixture, so the test installs and removes the shared registry
// itself. The contents differ between machines; for several providers just the container type is
// checked.
TEST(MachineReportTest, EveryProviderRunsOnTheMachine)
{
    std::unique_ptr<VHostIORegistry> machine = VHostIORegistry::createMachineRegistry();
    VHostIORegistry::setSharedForTesting(machine.get());
    EXPECT_TRUE(VVideoReportMac().report().cast<VArray>());
    EXPECT_TRUE(VDevicesReportMac().report().cast<VDictionary>());
    EXPECT_TRUE(VMemoryReportMac().report().cast<VArray>());
    EXPECT_TRUE(VBatteryReportMac().report().cast<VArray>());
    EXPECT_TRUE(VFirewallReportMac().report().cast<VDictionary>());
    EXPECT_TRUE(VPrinterReportMac().report().cast<VArray>());
    VSmartPtr<VArray> network = VNetworkReportMac().report().cast<VArray>();
    ASSERT_TRUE(network);
    VSmartPtr<VDictionary> system = VSystemReportMac().report().cast<VDictionary>();
    ASSERT_TRUE(system);
    EXPECT_EQ(stringAt(system.get(), "kVSystemReportOSString"), "Mac OS X");
    VSmartPtr<VDate> boot = system->objectForKeyAs<VDate>(VSTR("kVSystemReportLastBoot"));
    ASSERT_TRUE(boot);
    // The boot time is the wall clock less the time since boot.
    std::string uptime = readTestFile("/proc/uptime");
    // /proc/uptime starts with the seconds since boot; strtod stops at the space before the second
    // number.
    double sinceBoot = std::strtod(uptime.c_str(), nullptr);
    // The 5 seconds allow for rounding and for the time that passes between the report and the two
    // clock readings.
    EXPECT_NEAR(boot->timeIntervalSince1970(), VDate::date()->timeIntervalSince1970() - sinceBoot, 5.0);

    // The processor's keys against lscpu.
    VSmartPtr<VArray> processors = VProcessorReportMac().report().cast<VArray>();
    ASSERT_TRUE(processors && processors->count() == 1);
    const VDictionary* processor = vCast<VDictionary>(processors->rawObjectAtIndex(0));
    // Prints five lines in a fixed order: name, L2, L3, physical cores, logical processors. Cores
    // are per socket, or per cluster where lscpu says so, times the sockets: 8 cores on 2 sockets
    // give 16. A cache that lscpu does not list prints as "-".
    const char* script = R"PY(
import json, re, subprocess
fields = {f['field'].rstrip(':'): f['data'] for f in json.loads(subprocess.run(['lscpu', '-J'], capture_output=True,
          text=True).stdout)['lscpu']}
# The per-instance sizes in bytes: the summary's totals are rounded to one decimal.
caches = {c['name']: c['one-size'] for c in json.loads(subprocess.run(['lscpu', '-B', '-C=NAME,ONE-SIZE', '-J'],
          capture_output=True, text=True).stdout).get('caches', [])}
def per_instance(name):
    return caches.get(name) or '-'
cores = int(fields.get('Core(s) per socket', fields.get('Core(s) per cluster', '0'))) * int(fields.get('Socket(s)', '1'))
print(fields.get('Model name', '-'))
print(per_instance('L2'))
print(per_instance('L3'))
print(cores)
print(fields.get('CPU(s)'))
)PY";
    std::string lscpu;
    ASSERT_EQ(runTestCommand({testPython(), "-c", script}, &lscpu), 0);
    std::istringstream lines(lscpu);
    std::string name, l2, l3, physical, logical;
    // The reads must follow the order of the script's print statements.
    std::getline(lines, name);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, physical);
    std::getline(lines, logical);
    EXPECT_EQ(stringAt(processor, "kVSystemReportProcessorName"), name);
    // A machine or virtual machine may show no such cache; there is then nothing to compare.
    if (l2 != "-") {
        EXPECT_EQ(std::to_string(numberOf(processor, "kVSystemReportProcessorL2CacheSize")), l2);
    }
    if (l3 != "-") {
        EXPECT_EQ(std::to_string(numberOf(processor, "kVSystemReportProcessorL3CacheSize")), l3);
    }
    EXPECT_EQ(std::to_string(numberOf(processor, "kVSystemReportProcessorPhysicalCoreCount")), physical);
    EXPECT_EQ(std::to_string(numberOf(processor, "kVSystemReportProcessorLogicalCoreCount")), logical);
    EXPECT_GT(numberOf(processor, "kVSystemReportProcessorFrequency"), 0u);

    // USB devices, where the machine has any, against lsusb.
    VSmartPtr<VDictionary> devices = VDevicesReportMac().report().cast<VDictionary>();
    std::vector<std::string> ours;
    // A work list replaces recursion: each array taken off the end adds the children of its
    // devices, so the whole tree is flattened into ours.
    std::vector<const VArray*> pending = {devices->objectForKeyAsArray(VSTR("typeUSB")).get()};
    while (!pending.empty()) {
        const VArray* list = pending.back();
        pending.pop_back();
        // The list is null for a device without children, and the loop then does nothing.
        for (int64_t i = 0; list && i < list->count(); ++i) {
            const VDictionary* device = vCast<VDictionary>(list->rawObjectAtIndex(i));
            char id[16];
            // Formats the ids as lsusb prints them: 0x05e3 and 0x0610 give "05e3:0610".
            std::snprintf(id, sizeof id, "%04llx:%04llx", (unsigned long long)numberOf(device, "kVSystemReportUSBVendorId"),
                (unsigned long long)numberOf(device, "kVSystemReportUSBProductId"));
            ours.push_back(id);
            pending.push_back(device->objectForKeyAsArray(VSTR("kVSystemReportUSBChildren")).get());
        }
    }
    std::string lsusb;
    // lsusb is started only if the report lists a device, and the comparison is skipped if the
    // command fails. The check runs one way: what we report must be known to lsusb, not the
    // reverse.
    if (!ours.empty() && runTestCommand({"lsusb"}, &lsusb) == 0) {
        for (const std::string& id : ours)
            EXPECT_NE(lsusb.find("ID " + id), std::string::npos) << id;
    }
    // Removes the shared pointer before machine, which owns the registry, goes out of scope.
    VHostIORegistry::setSharedForTesting(nullptr);
}

#include "platform/mac/SystemReport/VBatteryReportMac.h"
#include "platform/mac/SystemReport/VDevicesReportMac.h"
#include "platform/mac/SystemReport/VFirewallReportMac.h"
#include "platform/mac/SystemReport/VMemoryReportMac.h"
#include "platform/mac/SystemReport/VNetworkReportMac.h"
#include "platform/mac/SystemReport/VPrinterReportMac.h"
#include "platform/mac/SystemReport/VProcessorReportMac.h"
#include "platform/mac/SystemReport/VSystemReportMac.h"
#include "platform/mac/SystemReport/VVideoReportMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"
#include "host/BSD/VHostSysctl.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/IOKit/VHostPowerSources.h"
#include "host/IOKit/fake/VHostIORegistryFake.h"
#include "host/PrintCore/VHostPrintCore.h"
#include "host/SystemConfiguration/fake/VHostNetworkConfigurationFake.h"
#include "platform/mac/SystemReport/test/VReportAreasTestSupport.h"
#include "platform/mac/SystemReport/test/VReportTestSupport.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

// The registration is made at file scope and so holds for the whole test program. Tests therefore
// switch the architecture through the class's static value, not by registering another class.
V_REGISTER_IMPLEMENTATION(VTestReportDeviceInfo, VDeviceInfo, 0)

namespace {

const std::string kFixtures = KT_REPORT_FIXTURES;

// Gives the raw memory of a value in the machine's own byte order, as sysctl hands values out. The
// template argument sets the length, so bytesOf<int32_t>(6) is 4 bytes and
// bytesOf<uint64_t>(262144) is 8.
template <class T> std::vector<uint8_t> bytesOf(T value)
{
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

VHostIOValue texts(std::initializer_list<const char*> items)
{
    VHostIOValue array = VHostIOValue::array();
    for (const char* item : items)
        array.append(VHostIOValue::string(item));
    return array;
}

VHostIOValue dictionaryOf(std::initializer_list<std::pair<const char*, VHostIOValue>> entries)
{
    VHostIOValue dictionary = VHostIOValue::dictionary();
    for (const auto& entry : entries)
        dictionary.set(entry.first, entry.second);
    return dictionary;
}

VHostIOValue text(const char* value) { return VHostIOValue::string(value); }

// The fixture Mac: two graphics processors (one with two EDID displays, two
// panels for ARM64), a USB hub with a device, a Touch Bar transport, three
// memory slots with hexadecimal part numbers, a battery without serial number
// and one health entry, two services on one interface and the firewall on.
class FixtureMacTest : public ::testing::Test {
protected:
    // The steps depend on each other: folders come before the files in them, and the EDID files
    // before the script that is given their paths. A failed ASSERT here leaves SetUp early;
    // GoogleTest then skips the test body but still runs TearDown, which must cope with a
    // half-built fixture.
    void SetUp() override
    {
        mkdir(hostPath("/tmp").c_str(), 0700);
        // mkdir makes one level at a time, so parents stand before their children in the list. The
        // results are ignored because a folder that already exists is no error here.
        for (const char* folder : {"/Library", "/Library/Preferences", "/Library/Internet Plug-Ins",
                 "/Library/Internet Plug-Ins/Flash Player.plugin", "/Library/Internet Plug-Ins/Flash Player.plugin/Contents"})
            mkdir(hostPath(folder).c_str(), 0755);
        m_edid = hostPath("/tmp/edid.bin");
        m_edidPlain = hostPath("/tmp/edid-plain.bin");
        m_firewall = hostPath("/Library/Preferences/com.apple.alf.plist");
        m_flash = hostPath("/Library/Internet Plug-Ins/Flash Player.plugin/Contents/Info.plist");
        std::string tree = hostPath("/tmp/mac.plist");
        ASSERT_EQ(runTestCommand({testPython(), kFixtures + "/make-edid.py", m_edid, m_edidPlain}), 0);
        ASSERT_EQ(runTestCommand({testPython(), kFixtures + "/make-mac.py", tree, m_edid, m_edidPlain, m_firewall, m_flash}), 0);
        // The registry tree takes two conversions: the script's property list becomes foundation
        // objects, and hostValueFromObject turns those into the host values the fake registry
        // loads.
        VSmartPtr<VObject> fixture = VPropertyList::propertyListWithContentsOfFile(VString::stringWithUTF8String(tree.c_str()));
        ASSERT_TRUE(fixture);
        ASSERT_TRUE(registry.loadTree(hostValueFromObject(fixture.get())));
        VHostIORegistry::setSharedForTesting(&registry);

        // The brand string is stored with its terminating zero, 26 bytes for 25 characters,
        // because sizeof counts it. The cache sizes are in bytes: 262144 is 256 KiB and 9437184 is
        // 9 MiB.
        sysctls.values = {
            {"machdep.cpu.brand_string", std::vector<uint8_t>(kBrand, kBrand + sizeof kBrand)},
            {"hw.cpufrequency", bytesOf<uint64_t>(2200000000)},
            {"hw.l2cachesize", bytesOf<uint64_t>(262144)},
            {"hw.l3cachesize", bytesOf<uint64_t>(9437184)},
            {"hw.physicalcpu", bytesOf<int32_t>(6)},
            {"hw.logicalcpu", bytesOf<int32_t>(12)},
            {"kern.boottime", bytesOf(VHostSysctl::Timeval{1700000000, 500000, 0})},
        };
        std::vector<uint8_t> interfaces;
        VHostSysctl::appendInterfaceMessage({"lo0", 1, 0x8049, 24, 16384, {}, 77, 77}, &interfaces);
        VHostSysctl::appendInterfaceMessage({"en0", 4, 0x8863, 6, 1500, {0xa4, 0x83, 0xe7, 0, 0, 2}, 1000, 2000}, &interfaces);
        // The counters of en1 lie above 4294967295, so a reader that keeps them in 32 bits gives
        // wrong numbers. The messages stand one after another in a single buffer, which is stored
        // below as the value of one sysctl name.
        VHostSysctl::appendInterfaceMessage({"en1", 5, 0x8863, 6, 1500, {0xa4, 0x83, 0xe7, 0, 0, 1}, 5000000000, 6000000000}, &interfaces);
        sysctls.values.push_back({"net.route.iflist2", interfaces});
        VHostSysctl::setTableForTesting(&sysctls);

        network = std::make_shared<VHostNetworkConfigurationFake>();
        network->addService({"SVC-WIFI", "Wi-Fi", "a4:83:e7:00:00:01"});
        network->addService({"SVC-ETH1", "Ethernet", "a4:83:e7:00:00:02"});
        network->addService({"SVC-ETH2", "Ethernet 2", "a4:83:e7:00:00:02"});
        // The last two services are there to be left out: this one gets an Interface entry without
        // a DeviceName, and the next has an empty identifier and no entry at all.
        network->addService({"SVC-NODEV", "Bluetooth PAN", ""});
        network->addService({"", "Broken", ""});
        network->setValue("Setup:/Network/Service/SVC-WIFI/Interface", dictionaryOf({{"DeviceName", text("en1")}, {"Type", text("IEEE80211")}}));
        network->setValue("Setup:/Network/Service/SVC-ETH1/Interface", dictionaryOf({{"DeviceName", text("en0")}, {"Type", text("Ethernet")}}));
        network->setValue("Setup:/Network/Service/SVC-ETH2/Interface",
            dictionaryOf({{"DeviceName", text("en0")}, {"Type", text("PPP")}, {"SubType", text("PPPoE")}}));
        network->setValue("Setup:/Network/Service/SVC-NODEV/Interface", dictionaryOf({{"Type", text("Bluetooth")}}));
        network->setValue("State:/Network/Interface/en1/Link", dictionaryOf({{"Active", VHostIOValue::boolean(true)}}));
        network->setValue("State:/Network/Service/SVC-WIFI/IPv4", dictionaryOf({{"Router", text("192.168.1.1")}}));
        network->setValue("State:/Network/Service/SVC-WIFI/DNS",
            dictionaryOf({{"ServerAddresses", texts({"1.1.1.1", "8.8.8.8"})}, {"DomainName", text("home.lan")}}));
        // A text where a dictionary is expected: the report has to get past a value of the wrong
        // type without losing the service.
        network->setValue("State:/Network/Service/SVC-ETH1/DNS", text("not a dictionary"));
        network->setValue("State:/Network/Interface/en1/IPv4", dictionaryOf({{"Addresses", texts({"192.168.1.20"})},
            {"SubnetMasks", texts({"255.255.255.0"})}, {"BroadcastAddresses", texts({"192.168.1.255"})}}));
        network->setValue("State:/Network/Global/IPv4", dictionaryOf({{"PrimaryInterface", text("en1")}}));
        VHostNetworkConfiguration::setForTesting(network);

        std::vector<VHostPrinter> printers = {{"Office", "Office LaserJet", 3, false, true},
            {"Remote_Queue", "Remote", 5, true, false}, {"Odd", "Odd", 7, false, false}, {"", "No queue", 3, false, false}};
        VHostPrintCore::setPrintersForTesting(&printers);

        // The condition key is present with an empty text, which is a different case from a key
        // that is absent.
        std::vector<VHostIOValue> health = {dictionaryOf({{"Hardware Serial Number", text("D869")},
            {"BatteryHealth", text("Good")}, {"BatteryHealthCondition", text("")}})};
        VHostPowerSources::setDescriptionsForTesting(&health);
    }

    // Runs after failed tests too. The slots are process-wide while the registry, the sysctl table
    // and the network fake belong to this fixture object, so the slots are emptied before those
    // members are destroyed.
    void TearDown() override
    {
        // The architecture is a static that outlives the fixture. Without this reset, the value 4
        // from the ARM64 test would carry over into whichever test runs next.
        VTestReportDeviceInfo::architecture() = 2;
        VHostPowerSources::setDescriptionsForTesting(nullptr);
        VHostPrintCore::setPrintersForTesting(nullptr);
        VHostNetworkConfiguration::setForTesting(nullptr);
        VHostSysctl::setTableForTesting(nullptr);
        VHostIORegistry::setSharedForTesting(nullptr);
        // Checked last, when the providers made by the test are gone: a count other than 0 means
        // that a report kept or over-released a registry object.
        EXPECT_EQ(registry.outstandingRetains(), 0);
    }

    // Makes a new provider through the class factory for each call, so that a report sees the
    // sources installed at that moment. An area without an implementation gives null, which
    // callers catch with ASSERT_TRUE where they go on to use the result.
    template <class Area> VSmartPtr<VObject> area()
    {
        VSmartPtr<Area> provider = VClassFactory::create<Area>();
        return provider ? provider->report() : nullptr;
    }

    // The nine areas, as the report task places them.
    VSmartPtr<VMutableDictionary> nineAreas()
    {
        VSmartPtr<VMutableDictionary> report = VMutableDictionary::dictionary();
        for (const VSystemReportArea& entry : kSystemReportAreas) {
            // The key is a C string, so it is wrapped in std::string to compare the text and not
            // the pointers.
            if (std::string(entry.key) == "storage")
                continue;
            VSmartPtr<VObject> provider = VClassFactory::sharedFactory()->createImplementation(true, entry.interfaceName, 0);
            VSmartPtr<VObject> result;
// The factory returns a plain VObject, while report() is called on the area's own type. Each
// interface is tried in turn, and a cast that does not fit leaves the result as it was. The key is
// set below only for a result that is not null, so an area that fails shows up as an absent key.
#define KT_AREA(Type)                                                 \
    if (Type* typed = vCast<Type>(provider.get()))                    \
        result = typed->report();
            KT_AREA(VNetworkReport)
            KT_AREA(VMemoryReport)
            KT_AREA(VDevicesReport)
            KT_AREA(VVideoReport)
            KT_AREA(VProcessorReport)
            KT_AREA(VPrinterReport)
            KT_AREA(VBatteryReport)
            KT_AREA(VSystemReport)
            KT_AREA(VFirewallReport)
#undef KT_AREA
            if (result)
                report->setObjectForKey(result, VString::stringWithUTF8String(entry.key));
        }
        return report;
    }

    // Returns what the comparison script prints, so a mismatch appears as the actual value in the
    // test's failure message. The architecture has to be set before the areas run, since they are
    // built under that value. It is also part of the file name, giving report-2.plist and
    // report-4.plist.
    std::string compareWithGolden(int32_t architecture)
    {
        VTestReportDeviceInfo::architecture() = architecture;
        VSmartPtr<VMutableDictionary> report = nineAreas();
        std::string file = hostPath("/tmp/report-" + std::to_string(architecture) + ".plist");
        if (VPropertyListWriter::writeToFile(report.get(), VString::stringWithUTF8String(file.c_str())) != 0)
            return "unwritten";
        // SetUp installs no display backend, so the main display's pixel size comes from whichever
        // backend is current. It is passed to the script as an input instead of being fixed in the
        // expected content.
        VHostCGDisplayMode mode;
        VHostCGBackend::current()->displayMode(VHostCGMainDisplayID(), &mode);
        std::string output;
        runTestCommand({testPython(), kFixtures + "/golden-mac.py", file, std::to_string(architecture),
                           std::to_string(mode.pixelWidth), std::to_string(mode.pixelHeight)},
            &output);
        return output;
    }

    // An array and not a pointer, because SetUp takes its sizeof to copy the text with its
    // terminating zero.
    static constexpr char kBrand[] = "KT Processor 6C @ 2.20GHz";
    VHostIORegistryFake registry;
    VHostSysctl::Table sysctls;
    std::shared_ptr<VHostNetworkConfigurationFake> network;
    std::string m_edid, m_edidPlain, m_firewall, m_flash;
};

}

TEST_F(FixtureMacTest, NineAreasGiveTheGoldenDictionariesOnIntel)
{
    EXPECT_EQ(compareWithGolden(2), "same");
    // Exactly one client name is recorded while the nine areas run; a second entry or another name
    // fails the test.
    EXPECT_EQ(network->clientNames(), std::vector<std::string>{"KT"});
}

TEST_F(FixtureMacTest, NineAreasGiveTheGoldenDictionariesOnARM64)
{
    EXPECT_EQ(compareWithGolden(4), "same");
}

TEST_F(FixtureMacTest, MissingSourcesLeaveKeysAndItemsOut)
{
    // Without the firewall file or the Flash Player bundle.
    ASSERT_EQ(unlink(m_firewall.c_str()), 0);
    // The ASSERT proves that SetUp had written the file at this path. Otherwise the absent version
    // below could be due to a wrong path.
    ASSERT_EQ(unlink(m_flash.c_str()), 0);
    VSmartPtr<VDictionary> firewall = area<VFirewallReport>().cast<VDictionary>();
    ASSERT_TRUE(firewall);
    // The absent preferences file gives an empty dictionary, not null.
    EXPECT_EQ(firewall->count(), 0);
    VSmartPtr<VDictionary> system = area<VSystemReport>().cast<VDictionary>();
    ASSERT_TRUE(system);
    EXPECT_FALSE(system->objectForKey(VSTR("kVSystemReportFlashVersion")));
    // The version comes from another source than the Flash Player bundle, so one absent file costs
    // only its own key.
    EXPECT_TRUE(system->objectForKey(VSTR("kVSystemReportSMCVersion")));

    // Without sysctls, printers, network configuration and power sources.
    VHostSysctl::Table empty;
    VHostSysctl::setTableForTesting(&empty);
    std::vector<VHostPrinter> noPrinters;
    VHostPrintCore::setPrintersForTesting(&noPrinters);
    VSmartPtr<VArray> processor = area<VProcessorReport>().cast<VArray>();
    ASSERT_TRUE(processor && processor->count() == 1);
    // One key remains in the single processor entry when no sysctl answers.
    EXPECT_EQ(vCast<VDictionary>(processor->rawObjectAtIndex(0))->count(), 1);
    system = area<VSystemReport>().cast<VDictionary>();
    EXPECT_FALSE(system->objectForKey(VSTR("kVSystemReportLastBoot")));
    EXPECT_EQ(area<VPrinterReport>().cast<VArray>()->count(), 0);
    // This local variable hides the fixture's member of the same name. The fixture's services are
    // still installed, and three of the five are reported, matching the three Interface entries
    // that have a DeviceName. Their byte counters are gone because those came from the sysctl
    // table.
    VSmartPtr<VArray> network = area<VNetworkReport>().cast<VArray>();
    ASSERT_TRUE(network);
    EXPECT_EQ(network->count(), 3);
    EXPECT_FALSE(vCast<VDictionary>(network->rawObjectAtIndex(0))->objectForKey(VSTR("kVSystemReportNetworkAdapterBytesIn")));

    // A Mac without battery, graphics processors, devices or memory entry.
    VHostIORegistryFake bare;
    VHostIORegistry::setSharedForTesting(&bare);
    EXPECT_EQ(area<VBatteryReport>().cast<VArray>()->count(), 0);
    EXPECT_EQ(area<VVideoReport>().cast<VArray>()->count(), 0);
    EXPECT_EQ(area<VMemoryReport>().cast<VArray>()->count(), 0);
    VSmartPtr<VDictionary> devices = area<VDevicesReport>().cast<VDictionary>();
    ASSERT_TRUE(devices);
    // The one key left is the USB list, present but empty, while the areas above give empty
    // arrays.
    EXPECT_EQ(devices->count(), 1);
    EXPECT_EQ(devices->objectForKeyAsArray(VSTR("typeUSB"))->count(), 0);
    // The fixture's registry goes back in before the bare one leaves scope, so the slot does not
    // point to a destroyed object when TearDown runs.
    VHostIORegistry::setSharedForTesting(&registry);
    EXPECT_EQ(bare.outstandingRetains(), 0);
}

// No report is run here, so no fakes are needed. The table lists ten areas, including the storage
// area that the golden tests leave out.
TEST(SystemReportAreas, EveryAreaIsRegisteredOnceUnderItsInterface)
{
    const struct {
        const char* interfaceName;
        const char* implementation;
    } areas[] = {{VNetworkReport::kClassName, "VNetworkReportMac"}, {VMemoryReport::kClassName, "VMemoryReportMac"},
        {VStorageReport::kClassName, "VStorageReportMac"}, {VDevicesReport::kClassName, "VDevicesReportMac"},
        {VVideoReport::kClassName, "VVideoReportMac"}, {VProcessorReport::kClassName, "VProcessorReportMac"},
        {VPrinterReport::kClassName, "VPrinterReportMac"}, {VBatteryReport::kClassName, "VBatteryReportMac"},
        {VSystemReport::kClassName, "VSystemReportMac"}, {VFirewallReport::kClassName, "VFirewallReportMac"}};
    for (const auto& area : areas) {
        // The count catches both an implementation that was not linked in and a second one for the
        // same interface, which would make the choice at position 0 depend on registration.
        EXPECT_EQ(VClassFactory::sharedFactory()->countImplementations(true, area.interfaceName), 1) << area.interfaceName;
        VSmartPtr<VObject> provider = VClassFactory::sharedFactory()->createImplementation(true, area.interfaceName, 0);
        ASSERT_TRUE(provider) << area.interfaceName;
        EXPECT_STREQ(provider->className(), area.implementation);
        EXPECT_TRUE(provider->castTo(area.interfaceName));
        // Two requests must give two objects. The provider keeps the first one alive meanwhile, so
        // the second cannot be given the same address by chance.
        EXPECT_NE(provider.get(), VClassFactory::sharedFactory()->createImplementation(true, area.interfaceName, 0).get());
    }
}

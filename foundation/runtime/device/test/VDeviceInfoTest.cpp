/*
 * Checks the macOS device information against a made-up machine whose files the tests write
 * themselves, so the expected values are known exactly. The fixture sets a fresh folder and bundle
 * identifier through static overrides in the host settings, and the tests then build device
 * objects that read this state. Facts captured at construction need a new object after a change,
 * while the battery state is read again on each call. One test starts this same executable as a
 * second process to check that the software identifier is shared.
 */
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/runtime/device/VDeviceInfoMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/text/VString.h"
#include "host/CoreFoundation/VHostPreferences.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace {

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// so a failing command shows only in its output; a pipe that cannot be opened gives an empty
// string.
std::string runCommand(const std::string& command)
{
    std::string output;
    // The deleter also waits for the command to end, so files it creates or removes are settled
    // when the function returns.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        output.append(buffer.data(), n);
    return output;
}

// Turns null into "(null)", so a missing value can be compared and printed like any other instead
// of being dereferenced.
std::string utf8(const VSmartPtr<VString>& text) { return text ? text->UTF8String() : "(null)"; }

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// The path needs a slash and no single quote, since its folder part is quoted for the shell. The
// folder is made first because ofstream does not create folders; the temporary stream closes with
// its statement.
void writeFile(const std::string& path, const std::string& content)
{
    std::string folder = path.substr(0, path.rfind('/'));
    runCommand("mkdir -p '" + folder + "'");
    std::ofstream(path) << content;
}

// A machine of its own under the test's host root: machine id, DMI model,
// processor report and power supplies.
class DeviceInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counts up over the whole process, so each test gets its own folder and preference domain
        // and finds no identifier stored by an earlier test of the run.
        static int counter = 0;
        m_machine = VHostSettings::root() + "/machine" + std::to_string(++counter);
        writeFile(m_machine + "/etc/machine-id", "00112233445566778899aabbccddeeff\n");
        writeFile(m_machine + "/sys/class/dmi/id/product_name", "Macmini8,1\n");
        // Two processors with different names and clocks show that the first entry counts: the
        // tests expect its name, and 2999.6 MHz rounded to 3000.
        writeFile(m_machine + "/proc/cpuinfo",
            "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 2999.6\n\nprocessor\t: 1\n"
            "model name\t: Other\ncpu MHz\t\t: 1.0\n");
        writeFile(m_machine + "/sys/class/power_supply/AC/type", "Mains\n");
        writeFile(m_machine + "/sys/class/power_supply/AC/online", "1\n");
        VHostSettings::setMachineRootForTesting(m_machine);
        VHostSettings::setBundleIdentifierForTesting("com.velmor.devicetest" + std::to_string(counter));
    }
    void TearDown() override
    {
        VHostSettings::setMachineRootForTesting("");
        VHostSettings::setMacOSVersionForTesting("");
        VHostSettings::setBundleIdentifierForTesting("");
    }

    std::string m_machine;
};

TEST_F(DeviceInfoTest, RegistryAndFixtureFacts)
{
    VSmartPtr<VDeviceInfo> shared = VDeviceInfo::sharedInstance();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared.cast<VDeviceInfoMac>());
    EXPECT_EQ(VClassFactory::count<VDeviceInfo>(), 1);

    VSmartPtr<VDeviceInfoMac> info = newObject<VDeviceInfoMac>();
    // The 32 hex digits of the machine id come back in upper case, grouped 8-4-4-4-12 like a UUID.
    EXPECT_EQ(utf8(info->deviceUID()), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(utf8(info->hardwareDeviceUID()), utf8(info->deviceUID()));
    EXPECT_EQ(utf8(info->model()), "Macmini8,1");
    EXPECT_FALSE(info->serialNumber());
    EXPECT_EQ(utf8(info->cpuModelName()), "Test CPU @ 3.00GHz");
    EXPECT_EQ(info->cpuFrequencyMHz(), 3000);
    EXPECT_GT(info->processorCount(), 0);
    EXPECT_EQ(info->logicalCoreCount(), info->processorCount());
    EXPECT_EQ(info->osType(), 0);
    EXPECT_EQ(utf8(info->osName()), "Mac OS X");
    EXPECT_EQ(utf8(info->osTag()), "macOS");
    EXPECT_FALSE(info->osEdition());
    EXPECT_NE(utf8(info->computerName()), "(null)");
    EXPECT_NE(utf8(info->userName()), "(null)");
    EXPECT_FALSE(info->isWindows10Build17763OrLater());

    // No battery, on AC; without a power-supply folder the state is unknown.
    bool hasBattery = true;
    bool external = false;
    double charge = -1;
    EXPECT_EQ(info->getBatteryState(&hasBattery, &external, &charge, nullptr), 0);
    EXPECT_FALSE(hasBattery);
    EXPECT_TRUE(external);
    // The charge output is left alone when there is no battery, so it still holds the -1 set
    // above.
    EXPECT_EQ(charge, -1);
    writeFile(m_machine + "/sys/class/power_supply/BAT0/type", "Battery\n");
    writeFile(m_machine + "/sys/class/power_supply/BAT0/status", "Discharging\n");
    writeFile(m_machine + "/sys/class/power_supply/BAT0/capacity", "80\n");
    writeFile(m_machine + "/sys/class/power_supply/BAT0/energy_now", "40000000\n");
    writeFile(m_machine + "/sys/class/power_supply/BAT0/power_now", "20000000\n");
    writeFile(m_machine + "/sys/class/power_supply/AC/online", "0\n");
    double seconds = 0;
    EXPECT_EQ(info->getBatteryState(&hasBattery, &external, &charge, &seconds), 0);
    EXPECT_TRUE(hasBattery);
    EXPECT_FALSE(external);
    // The capacity of 80 becomes the fraction 0.8; energy of 40000000 at a draw of 20000000 lasts
    // 2 hours, which is 7200 seconds.
    EXPECT_DOUBLE_EQ(charge, 0.8);
    EXPECT_DOUBLE_EQ(seconds, 120 * 60);
    runCommand("rm -rf '" + m_machine + "/sys/class/power_supply'");
    EXPECT_EQ(info->getBatteryState(&hasBattery, &external, nullptr, nullptr), -1);

    // Without a machine id the identifier is the fixed placeholder.
    runCommand("rm -f '" + m_machine + "/etc/machine-id'");
    EXPECT_EQ(utf8(newObject<VDeviceInfoMac>()->deviceUID()), "__no_device_uid__");
}

TEST_F(DeviceInfoTest, VersionsReleaseNamesAndPredicates)
{
    // The version has to be set before the object is built, because the constructor captures it;
    // each object below keeps its own.
    VHostSettings::setMacOSVersionForTesting("10.15.7");
    VSmartPtr<VDeviceInfoMac> catalina = newObject<VDeviceInfoMac>();
    EXPECT_EQ(utf8(catalina->osVersionString()), "10.15.7");
    EXPECT_EQ(utf8(catalina->osReleaseName()), "Catalina");
    EXPECT_TRUE(catalina->isMacOS10_15OrLater());
    EXPECT_TRUE(catalina->isMacOS10_6OrLater());

    VHostSettings::setMacOSVersionForTesting("11.2");
    VSmartPtr<VDeviceInfoMac> bigSur = newObject<VDeviceInfoMac>();
    EXPECT_EQ(utf8(bigSur->osVersionString()), "11.2.0");
    EXPECT_FALSE(bigSur->osReleaseName());
    // Version 11.2 must pass even the 10.15 predicate, which would fail if only the minor numbers
    // 2 and 15 were compared.
    bool (VDeviceInfo::*predicates[])() = { &VDeviceInfo::isMacOS10_6OrLater, &VDeviceInfo::isMacOS10_7OrLater,
        &VDeviceInfo::isMacOS10_8OrLater, &VDeviceInfo::isMacOS10_9OrLater, &VDeviceInfo::isMacOS10_10OrLater,
        &VDeviceInfo::isMacOS10_11OrLater, &VDeviceInfo::isMacOS10_12OrLater, &VDeviceInfo::isMacOS10_13OrLater,
        &VDeviceInfo::isMacOS10_14OrLater, &VDeviceInfo::isMacOS10_15OrLater };
    for (auto predicate : predicates)
        EXPECT_TRUE((bigSur.get()->*predicate)());

    VHostSettings::setMacOSVersionForTesting("10.9.5");
    VSmartPtr<VDeviceInfoMac> mavericks = newObject<VDeviceInfoMac>();
    EXPECT_TRUE(mavericks->isMacOS10_9OrLater());
    EXPECT_FALSE(mavericks->isMacOS10_10OrLater());
    EXPECT_EQ(utf8(mavericks->osReleaseName()), "Mavericks");

    // The null entries lie just outside the named range (10.5 and 10.16) or have a major version
    // other than 10.
    const struct {
        int32_t major, minor;
        const char* name;
    } names[] = { { 10, 5, nullptr }, { 10, 6, "Snow Leopard" }, { 10, 12, "Sierra" }, { 10, 16, nullptr },
        { 12, 6, nullptr } };
    for (const auto& entry : names)
        EXPECT_EQ(utf8(VDeviceInfoMac::releaseNameOfVersion(entry.major, entry.minor)),
            entry.name ? entry.name : "(null)");
    // An unknown type gives a null name, whereas an unknown tag or architecture gives a fixed
    // word.
    EXPECT_EQ(utf8(VDeviceInfo::osNameOfType(6)), "Linux");
    EXPECT_FALSE(VDeviceInfo::osNameOfType(10));
    EXPECT_EQ(utf8(VDeviceInfo::osTagOfType(5)), "windowsphone");
    EXPECT_EQ(utf8(VDeviceInfo::osTagOfType(-1)), "unknown");
    EXPECT_EQ(utf8(VDeviceInfo::nameOfArchitecture(4)), "ARM64");
    EXPECT_EQ(utf8(VDeviceInfo::nameOfArchitecture(5)), "Unknown");
}

TEST_F(DeviceInfoTest, CPUUsageSamplesAtMostOncePerSecond)
{
    VSmartPtr<VDeviceInfoMac> info = newObject<VDeviceInfoMac>();
    // The first call has nothing to compare with, so it gives 0 and only stores its sample.
    EXPECT_EQ(info->cpuUsageWithSamples(10.0, 100.0), 0);
    // Within a second: 0, and the sample stays.
    EXPECT_EQ(info->cpuUsageWithSamples(10.5, 100.5), 0);
    // Measured from the first sample, as the one at 100.5 was not kept: 3.0 CPU seconds over 2.0
    // wall seconds give 150 percent, so several busy cores can exceed 100. The next call gives 0.5
    // over 1.0, hence 50.
    EXPECT_DOUBLE_EQ(info->cpuUsageWithSamples(13.0, 102.0), 150.0);
    EXPECT_DOUBLE_EQ(info->cpuUsageWithSamples(13.5, 103.0), 50.0);
    EXPECT_EQ(newObject<VDeviceInfoMac>()->processCPUUsage(), 0);
}

TEST_F(DeviceInfoTest, SoftwareIdentifierIsAVersion4UUIDKeptInTheSettings)
{
    VSmartPtr<VDeviceInfoMac> info = newObject<VDeviceInfoMac>();
    VSmartPtr<VString> first = info->softwareDeviceUID();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length(), 36u);
    EXPECT_TRUE(VObject::isEqualObjects(info->softwareDeviceUID().get(), first.get()));
    EXPECT_TRUE(VObject::isEqualObjects(info->softwareDeviceUIDAgain().get(), first.get()));
    EXPECT_TRUE(VObject::isEqualObjects(
        VAppSettings::sharedInstance()->stringForKey(str("__vdeviceinfouidsw__")).get(), first.get()));
    // Python parses the text independently: the version must be 4, and the canonical form in upper
    // case must equal the text, dashes included.
    std::string check = runCommand("/usr/bin/python3 -c \"import uuid,sys; u=uuid.UUID(sys.argv[1]);"
                                   "print(u.version, str(u).upper()==sys.argv[1])\" " + utf8(first));
    EXPECT_EQ(check, "4 True\n");

    // The preference file is private, and a second process reads the same
    // identifier.
    struct stat fileInfo;
    std::string path = VHostPreferences::domainPath(VHostSettings::bundleIdentifier());
    ASSERT_EQ(stat(path.c_str(), &fileInfo), 0);
    EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
    // Inside the shell /proc/self would be another process, so the executable is named by this
    // process's id. Root and bundle identifier go along in the environment because the overrides
    // made in SetUp exist only in this process.
    std::string child = runCommand("KT_HOST_ROOT='" + VHostSettings::root() + "' KT_HOST_BUNDLE_ID='"
        + VHostSettings::bundleIdentifier() + "' /proc/" + std::to_string(getpid())
        + "/exe --gtest_also_run_disabled_tests --gtest_filter=DeviceInfoPeer.DISABLED_PrintSoftwareUID 2>&1");
    EXPECT_NE(child.find("UID=" + utf8(first) + "\n"), std::string::npos) << child;

    // After a reset the same object has to make a new identifier, so it may not hold on to the old
    // one.
    info->resetSoftwareDeviceUID();
    VSmartPtr<VString> second = info->softwareDeviceUID();
    EXPECT_FALSE(VObject::isEqualObjects(second.get(), first.get()));
}

// Run by the test above in a second process.
TEST(DeviceInfoPeer, DISABLED_PrintSoftwareUID)
{
    // Uses no fixture, since SetUp would replace the bundle identifier handed over by the parent.
    // The prefix and the line end let the parent find the exact value among the test runner's
    // output.
    printf("UID=%s\n", utf8(newObject<VDeviceInfoMac>()->softwareDeviceUID()).c_str());
}

TEST_F(DeviceInfoTest, DescriptionTextAndDictionary)
{
    VHostSettings::setMacOSVersionForTesting("10.15.7");
    VSmartPtr<VDeviceInfoMac> info = newObject<VDeviceInfoMac>();
    std::string text = utf8(info->descriptionString());
    std::string architecture = utf8(info->cpuArchitectureName());
    std::string cores = "l:" + std::to_string(info->logicalCoreCount()) + " p:" + std::to_string(info->physicalCoreCount());
    std::string expected = "Mac OS X 10.15.7 Macmini8,1 cpus: Test CPU @ 3.00GHz " + architecture + " " + cores + " 3000 MHz";
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    EXPECT_EQ(text.find(" s/n: "), std::string::npos);

    VSmartPtr<VDictionary> dictionary = info->descriptionDictionary();
    EXPECT_EQ(utf8(dictionary->stringForKey(str("model").get())), "Macmini8,1");
    EXPECT_EQ(utf8(dictionary->stringForKey(str("deviceuidhw").get())), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(utf8(dictionary->stringForKey(str("deviceuidsw").get())), utf8(info->softwareDeviceUID()));
    EXPECT_EQ(utf8(dictionary->stringForKey(str("osTag").get())), "macOS");
    EXPECT_EQ(utf8(dictionary->stringForKey(str("os").get())), "Mac OS X");
    EXPECT_EQ(utf8(dictionary->stringForKey(str("os_version").get())), "10.15.7");
    EXPECT_EQ(utf8(dictionary->stringForKey(str("os_name").get())), "Catalina");
    // Facts that are null have no entry, so readers of the dictionary must expect the key to be
    // missing.
    EXPECT_FALSE(dictionary->objectForKey(str("serial").get()));
    EXPECT_FALSE(dictionary->objectForKey(str("os_edition").get()));
    EXPECT_EQ(dictionary->intForKey(str("cpu_mhz").get()), 3000);
    EXPECT_EQ(dictionary->intForKey(str("cpu_logical_cores").get()), info->logicalCoreCount());

    // Without model and clock: no blank after the version, no MHz part.
    runCommand("rm -f '" + m_machine + "/sys/class/dmi/id/product_name' '" + m_machine + "/proc/cpuinfo'");
    VSmartPtr<VDeviceInfoMac> bare = newObject<VDeviceInfoMac>();
    std::string bareText = utf8(bare->descriptionString());
    EXPECT_EQ(bareText.substr(0, 23), "Mac OS X 10.15.7 cpus: ") << bareText;
    EXPECT_EQ(bareText.find("MHz"), std::string::npos);
    EXPECT_FALSE(bare->descriptionDictionary()->objectForKey(str("model").get()));
}

}

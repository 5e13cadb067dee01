/*
 * Tests the storage report as a whole, from mounted volumes and registry entries to the finished
 * array of drives. The fixture has Python write a registry tree and Time Machine preferences,
 * loads the tree into a fake registry and describes the volumes in a fake Disk Arbitration. The
 * tests then change the preferences file or the fakes and ask for a new report. The full result is
 * compared by a second Python script, so that writer and reader of the property list are
 * independent. The last test works without the fakes, on a real loop device, and has to clean up
 * after itself.
 */
#include "platform/mac/SystemReport/VStorageReportMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"
#include "host/DiskArbitration/fake/VHostDiskArbitrationFake.h"
#include "host/IOKit/fake/VHostIORegistryFake.h"
#include "platform/mac/SystemReport/test/VReportTestSupport.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Writes the registry fixture and the Time Machine preferences with
// python's plistlib (binary), in the shape the storage area reads.
const char* const kFixtureScript = R"PY(
import plistlib, struct, sys, datetime
def block(entries, thresholds=False):
    b = bytearray(512)
    for i, e in enumerate(entries):
        if thresholds:
            struct.pack_into('<BB', b, 2 + 12 * i, e[0], e[4])
        else:
            struct.pack_into('<BHBB', b, 2 + 12 * i, e[0], e[1], e[2], e[3])
    return bytes(b)
# id, flags, current, worst, threshold
entries = [(1, 0x000b, 10, 10, 50),    # pre-failure, failing now
           (9, 0x0032, 5, 5, 10),      # old-age, failing now
           (194, 0x0022, 1, 1, 0),     # threshold 0: good
           (173, 0x0032, 90, 90, 10)]  # named by the drive's own row
identify = bytearray(512)
struct.pack_into('<H', identify, 174, 0x4000)  # word 87 valid, word 85 bit 0 clear
ssd = {'name': 'SSD', 'classes': ['IOBlockStorageDevice', 'IOService'],
       'properties': {'Device Characteristics': {'Product Name': 'APPLE SSD TS128E', 'Product Revision Level': 'FW1',
                                                 'Serial Number': '  S123  '},
                      'SMART Capable': True},
       'smart': {'identify': bytes(identify), 'data': block(entries), 'thresholds': block(entries, True),
                 'thresholdExceeded': True},
       'children': [{'name': 'SSD Media', 'classes': ['IOMedia', 'IOService'], 'properties': {'BSD Name': 'disk0'}}]}
usb = {'name': 'USB', 'classes': ['IOUSBDevice', 'IOService'],
       'children': [{'name': 'Disk', 'classes': ['IOBlockStorageDevice', 'IOService'],
                     'properties': {'Device Characteristics': {'Serial Number': 'U9'}}}]}
root = {'name': 'Platform', 'classes': ['IOService'], 'children': [ssd, usb]}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(root, f, fmt=plistlib.FMT_BINARY)
d = lambda day: datetime.datetime(2026, 3, day, 12, 0, 0)
tm = {'AutoBackup': 1, 'Destinations': [{'RootVolumeUUID': 'OTHER', 'SnapshotDates': [d(9)]},
                                         {'RootVolumeUUID': 'ROOT-UUID', 'SnapshotDates': [d(1), d(3), d(2)]}]}
with open(sys.argv[2], 'wb') as f:
    plistlib.dump(tm, f, fmt=plistlib.FMT_BINARY)
)PY";

// Compares the report (a binary property list) with the golden array.
const char* const kGoldenScript = R"PY(
import plistlib, sys, hashlib, datetime
uid = lambda t: hashlib.sha256(t.encode()).hexdigest()
report = plistlib.load(open(sys.argv[1], 'rb'))
def volume(bsd, startup, label):
    return {'kVSystemReportStorageLogicalDiskBSDName': bsd, 'uid': uid(bsd),
            'kVSystemReportStorageLogicalDiskIsStartup': startup,
            'kVSystemReportStorageLogicalDiskLabel': label,
            'kVSystemReportStorageLogicalDiskFileSystem': 'Mac OS Extended (Journaled)',
            'kVSystemReportStorageLogicalDiskSpaceTotal': 1000, 'kVSystemReportStorageLogicalDiskSpaceFree': 400,
            'kVSystemReportStorageLogicalDiskIsReadOnly': False,
            'kVSystemReportStorageLogicalDiskPermissionsMode': 'drwxr-xr-x ',
            'kVSystemReportStorageLogicalDiskOwner': 'root', 'kVSystemReportStorageLogicalDiskGroup': 'root',
            'kVSystemReportStorageLogicalDiskFileCount': 12, 'kVSystemReportStorageLogicalDiskFolderCount': 3}
# The SSD's path names its media, which holds no serial number; its
# S.M.A.R.T. state comes from the block storage device above it.
golden = [
  {'drive_io_path': 'IOService:/Platform/SSD/SSD Media', 'uid': uid('IOService:/Platform/SSD/SSD Media'),
   'kVSystemReportStoragePartitionLogicalDisks': [volume('disk0s2', True, 'Macintosh HD')],
   'kVSystemReportStorageHardDiskModel': 'APPLE SSD TS128E', 'kVSystemReportStorageHardDiskInterface': 'SATA',
   'kVSystemReportStorageHardDiskIsRemovable': False, 'kVSystemReportStorageHardDiskIsDetachable': False,
   'kVSystemReportStorageHardDiskSMARTCapable': True, 'kVSystemReportStorageHardDiskSMARTStatus': False,
   'kVSystemReportStorageHardDiskSMARTFailedAttributes': ['Raw_Read_Error_Rate'],
   'kVSystemReportStorageLogicalDiskAutoBackupEnabled': 1,
   'kVSystemReportStorageLogicalDiskOldestBackupDate': datetime.datetime(2026, 3, 1, 12, 0, 0),
   'kVSystemReportStorageLogicalDiskLatestBackupDate': datetime.datetime(2026, 3, 3, 12, 0, 0)},
  {'drive_io_path': 'IOService:/Platform/USB/Disk', 'uid': uid('IOService:/Platform/USB/Disk'),
   'kVSystemReportStoragePartitionLogicalDisks': [volume('disk2s1', False, 'One'), volume('disk2s2', False, 'Two')],
   'kVSystemReportStorageHardDiskModel': 'Flash', 'kVSystemReportStorageHardDiskInterface': 'USB',
   'kVSystemReportStorageHardDiskIsRemovable': True, 'kVSystemReportStorageHardDiskIsDetachable': True,
   'kVSystemReportStorageHardDiskSerial': 'U9', 'kVSystemReportStorageHardDiskSMARTCapable': False},
]
if report != golden:
    print(repr(report))
    sys.exit(1)
print('same', end='')
)PY";

// Holds a machine with two drives and five volumes. Two of the volumes, one without a device path
// and one without a disk, must not reach the report, which leaves the SSD with one volume and the
// USB disk with two.
class StorageReportTest : public ::testing::Test {
protected:
    // Runs before each test and writes both files anew, so a test may delete or overwrite the
    // preferences. The fakes are filled in here and installed as the shared services that the
    // report reads.
    void SetUp() override
    {
        std::string tree = hostPath("/tmp/registry.plist");
        // The results are not checked, since the directories may be there from an earlier test.
        // Parents come before children because mkdir creates one level only.
        mkdir(hostPath("/tmp").c_str(), 0700);
        mkdir(hostPath("/Library").c_str(), 0755);
        mkdir(hostPath("/Library/Preferences").c_str(), 0755);
        m_timeMachine = hostPath("/Library/Preferences/com.apple.TimeMachine.plist");
        // With -c, Python's argv[0] is "-c" itself, so the tree path arrives as argv[1] and the
        // preferences path as argv[2].
        ASSERT_EQ(runTestCommand({testPython(), "-c", kFixtureScript, tree, m_timeMachine}), 0);
        VSmartPtr<VObject> fixture
            = VPropertyList::propertyListWithContentsOfFile(VString::stringWithUTF8String(tree.c_str()));
        ASSERT_TRUE(fixture);
        // The property list is converted to registry values first, as loadTree takes no foundation
        // objects.
        ASSERT_TRUE(registry.loadTree(hostValueFromObject(fixture.get())));
        VHostIORegistry::setSharedForTesting(&registry);

        // The path names the media entry, one level below the block storage device that holds the
        // model and S.M.A.R.T. data. The volume UUID matches the second Time Machine destination,
        // so the report must show that one's dates, 1 and 3 March, and not the 9 March of the
        // first.
        addVolume("/", "IOService:/Platform/SSD/SSD Media", "disk0s2", "ROOT-UUID", "Macintosh HD", "APPLE SSD TS128E",
            "SATA", false);
        // This volume and "Two" share a device path and so become one drive in the report. The
        // drive takes its model from the first of them: the golden array has "Flash", not "Other".
        addVolume("/Volumes/One", "IOService:/Platform/USB/Disk", "disk2s1", "ONE-UUID", "One", "Flash", "USB", true);
        addVolume("/Volumes/NoPath", "", "disk3s1", "X", "Lost", "Lost", "USB", true);
        addVolume("/Volumes/Two", "IOService:/Platform/USB/Disk", "disk2s2", "", "Two", "Other", "USB", true);
        // A mount without a disk behind it, for example a network volume.
        VHostDiskArbitrationFake::Volume noDisk;
        noDisk.mount.mountPoint = "/Volumes/NoDisk";
        noDisk.hasDisk = false;
        disks.volumes.push_back(noDisk);
        VHostDiskArbitration::setSharedForTesting(&disks);
    }

    // Runs after the test body, when its reports are destroyed, so handles still counted here were
    // really left unreleased. Both shared pointers are cleared first because the fakes are members
    // and go away with the fixture.
    void TearDown() override
    {
        VHostDiskArbitration::setSharedForTesting(nullptr);
        VHostIORegistry::setSharedForTesting(nullptr);
        EXPECT_EQ(registry.outstandingRetains(), 0);
    }

    // Adds a mounted volume. The arguments are what differs between volumes; the fixed values
    // below reappear in the golden script and have to be changed together with it.
    void addVolume(const std::string& mountPoint, const std::string& devicePath, const std::string& bsdName,
        const std::string& uuid, const std::string& label, const std::string& model, const std::string& bus,
        bool removable)
    {
        VHostDiskArbitrationFake::Volume volume;
        volume.mount.mountPoint = mountPoint;
        volume.description.devicePath = devicePath;
        volume.description.bsdName = bsdName;
        volume.description.volumeUUID = uuid;
        volume.description.deviceModel = model;
        volume.description.deviceProtocol = bus;
        // One argument feeds both flags, which the report gives separately as removable and
        // detachable.
        volume.description.mediaRemovable = removable;
        volume.description.mediaEjectable = removable;
        volume.info.localizedName = label;
        volume.info.formatDescription = "Mac OS Extended (Journaled)";
        volume.info.totalCapacity = 1000;
        volume.info.availableCapacity = 400;
        volume.info.readOnly = false;
        // Octal 040755 is a directory with rwxr-xr-x, which the report spells "drwxr-xr-x " with a
        // space at the end.
        volume.info.mode = 040755;
        // User and group 0 are reported by name; the golden script expects "root" for both.
        volume.info.owner = 0;
        volume.info.group = 0;
        volume.info.fileCount = 12;
        volume.info.folderCount = 3;
        disks.volumes.push_back(volume);
    }

    // Makes a new provider for each call, so no state of an earlier report is carried over in it.
    // The result is null if the factory gives no provider, which is why tests assert on it first.
    // The array stays valid after the provider is gone, as the smart pointer holds it.
    VSmartPtr<VArray> report()
    {
        VSmartPtr<VStorageReport> provider = VClassFactory::create<VStorageReport>();
        return provider ? provider->report().cast<VArray>() : nullptr;
    }

    // The shared services point at these two members, so they must stay in place from SetUp to
    // TearDown.
    VHostIORegistryFake registry;
    VHostDiskArbitrationFake disks;
    // Path of the preferences file under the host root, kept for the test that removes and
    // replaces it.
    std::string m_timeMachine;
};

}

TEST_F(StorageReportTest, GivesTheGoldenArray)
{
    VSmartPtr<VArray> drives = report();
    ASSERT_TRUE(drives);
    // The report goes through a file because the comparison runs in another process.
    std::string file = hostPath("/tmp/report.plist");
    ASSERT_EQ(VPropertyListWriter::writeToFile(drives.get(), VString::stringWithUTF8String(file.c_str())), 0);
    std::string output;
    // The script compares the lists as they stand, so the order of drives and volumes counts too.
    // The failed attributes contain only id 1: id 9 is also below its threshold, but its flags
    // 0x0032 don't mark it as pre-failure, and id 194 has threshold 0. On a difference the script
    // prints the report it got and exits with 1.
    EXPECT_EQ(runTestCommand({testPython(), "-c", kGoldenScript, file}, &output), 0);
    EXPECT_EQ(output, "same");

    // The SSD was switched on for the reading and off again.
    VHostIOHandle ssd = registry.entryFromPath("IOService:/Platform/SSD");
    EXPECT_EQ(registry.smart(ssd).commands, (std::vector<std::string>{"enable", "disable"}));
}

TEST_F(StorageReportTest, UnreadableTimeMachinePreferences)
{
    ASSERT_EQ(unlink(m_timeMachine.c_str()), 0);
    VSmartPtr<VArray> drives = report();
    ASSERT_TRUE(drives);
    // Missing preferences must not cost a drive: both are still reported, and only the backup keys
    // change.
    ASSERT_EQ(drives->count(), 2);
    // Index 0 is the SSD, because the root volume is first in the list of volumes. It is the drive
    // that carries the backup keys.
    const VDictionary* ssd = vCast<VDictionary>(drives->rawObjectAtIndex(0));
    VSmartPtr<VNumber> noAccess
        = ssd->objectForKeyAs<VNumber>(VSTR("kVSystemReportStorageLogicalDiskErrorNoFullAccess"));
    ASSERT_TRUE(noAccess);
    EXPECT_TRUE(noAccess->boolValue());
    EXPECT_FALSE(ssd->objectForKey(VSTR("kVSystemReportStorageLogicalDiskAutoBackupEnabled")));
    EXPECT_FALSE(ssd->objectForKey(VSTR("kVSystemReportStorageLogicalDiskOldestBackupDate")));
    EXPECT_FALSE(ssd->objectForKey(VSTR("kVSystemReportStorageLogicalDiskLatestBackupDate")));

    // A file that is no property list reads the same way; one that holds no
    // dictionary gives no key.
    writeTestFile("x", "");
    FILE* file = fopen(m_timeMachine.c_str(), "wb");
    ASSERT_TRUE(file);
    fputs("not a property list", file);
    fclose(file);
    // The file is read again for each report, so the new content takes effect at once. The
    // assignment releases the earlier array, and the ssd pointer taken from it must not be used
    // after this.
    drives = report();
    EXPECT_TRUE(vCast<VDictionary>(drives->rawObjectAtIndex(0))
                    ->objectForKey(VSTR("kVSystemReportStorageLogicalDiskErrorNoFullAccess")));
    // An empty array is a valid property list, so reading succeeds and no access error is due, but
    // there is no dictionary to take the backup setting from.
    ASSERT_EQ(VPropertyListWriter::writeToFile(VArray::array().get(), VString::stringWithUTF8String(m_timeMachine.c_str())), 0);
    drives = report();
    const VDictionary* again = vCast<VDictionary>(drives->rawObjectAtIndex(0));
    EXPECT_FALSE(again->objectForKey(VSTR("kVSystemReportStorageLogicalDiskErrorNoFullAccess")));
    EXPECT_FALSE(again->objectForKey(VSTR("kVSystemReportStorageLogicalDiskAutoBackupEnabled")));
}

TEST_F(StorageReportTest, DriveWithoutBlockStorageDeviceHasNoSmartKeys)
{
    // Keeps the root volume only, which the lines below move to another device path.
    disks.volumes.resize(1);
    VHostIOHandle platform = registry.entryFromPath("IOService:/Platform");
    // The new entry and its parent are plain IOService entries, so a search from it upwards meets
    // no block storage device.
    registry.addEntry(platform, "Plain", {"IOService"});
    disks.volumes[0].description.devicePath = "IOService:/Platform/Plain";
    VSmartPtr<VArray> drives = report();
    ASSERT_EQ(drives->count(), 1);
    const VDictionary* drive = vCast<VDictionary>(drives->rawObjectAtIndex(0));
    // The key is absent here, not false. False is for a drive whose block storage device was found
    // but isn't capable, such as the USB disk in the golden array.
    EXPECT_FALSE(drive->objectForKey(VSTR("kVSystemReportStorageHardDiskSMARTCapable")));
    EXPECT_FALSE(drive->objectForKey(VSTR("kVSystemReportStorageHardDiskSMARTStatus")));
    EXPECT_FALSE(drive->objectForKey(VSTR("kVSystemReportStorageHardDiskSerial")));
}

// The storage area on the machine's own registry and volumes: an ext4 volume
// on a loop device is reported under its drive with its label and sizes.
TEST(StorageReportMachine, LoopVolumeIsReported)
{
    // Skipping instead of failing keeps the test usable on machines and in containers where loop
    // devices can't be set up.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices and mounting";
    if (access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "no loop devices here";
    std::string image = writeTestFile("report.img", "");
    // Extends the empty file to 16 MiB (16 << 20 = 16777216 bytes) without writing the blocks.
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    std::string mountPoint = hostPath("/tmp/report-volume");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // -F is needed because the target is an ordinary file and not a block device. The label is
    // looked for in the report below.
    ASSERT_EQ(runTestCommand({"mkfs.ext4", "-q", "-F", "-U", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "-L", "KTREPORT",
                  image}),
        0);
    std::string device;
    if (runTestCommand({"losetup", "-f", "--show", image}, &device) != 0 || device.empty())
        GTEST_SKIP() << "no free loop device";
    // Cuts the newline from the tool's output: in "/dev/loop3\n" the last other character is at 9,
    // so erasing starts at 10.
    device.erase(device.find_last_not_of("\n") + 1);
    if (runTestCommand({"mount", device, mountPoint}) != 0) {
        // FAIL leaves the test at once, so the loop device has to be detached before it.
        EXPECT_EQ(runTestCommand({"losetup", "-d", device}), 0);
        FAIL() << "mount failed";
    }
    // The binary's host root may hold other tests' Time Machine preferences.
    unlink(hostPath("/Library/Preferences/com.apple.TimeMachine.plist").c_str());
    // No fakes are installed here, so the provider sees the machine's own registry and mounts.
    VSmartPtr<VStorageReport> provider = VClassFactory::create<VStorageReport>();
    VSmartPtr<VArray> drives = provider->report().cast<VArray>();
    // Unmounting and detaching come before the assertions: a failed ASSERT returns from the test
    // and would leave the mount and the loop device behind. The report is complete by now and no
    // longer needs them.
    EXPECT_EQ(runTestCommand({"umount", mountPoint}), 0);
    EXPECT_EQ(runTestCommand({"losetup", "-d", device}), 0);

    ASSERT_TRUE(drives);
    // "/dev/loop3" gives "loop3", which is both the BSD name and the last part of the drive's
    // registry path.
    std::string name = device.substr(device.rfind('/') + 1);
    const VDictionary* drive = nullptr;
    // The machine's other drives may be in the report as well, so the right one is found by its
    // path and not by position.
    for (int64_t i = 0; i < drives->count(); ++i) {
        const VDictionary* candidate = vCast<VDictionary>(drives->rawObjectAtIndex(i));
        if (textOf(candidate->objectForKey(VSTR("drive_io_path")).get()) == "IOService:/" + name)
            drive = candidate;
    }
    ASSERT_TRUE(drive) << name;
    VSmartPtr<VNumber> capable = drive->objectForKeyAs<VNumber>(VSTR("kVSystemReportStorageHardDiskSMARTCapable"));
    // The key must be there and be false: the loop device is treated as a drive, but one without
    // S.M.A.R.T.
    ASSERT_TRUE(capable);
    EXPECT_FALSE(capable->boolValue());
    VSmartPtr<VArray> volumes = drive->objectForKeyAs<VArray>(VSTR("kVSystemReportStoragePartitionLogicalDisks"));
    ASSERT_TRUE(volumes);
    // The file system covers the whole device without partitions, so the drive has a single
    // volume, and that volume has the same BSD name as the device.
    ASSERT_EQ(volumes->count(), 1);
    const VDictionary* volume = vCast<VDictionary>(volumes->rawObjectAtIndex(0));
    EXPECT_EQ(textOf(volume->objectForKey(VSTR("kVSystemReportStorageLogicalDiskBSDName")).get()), name);
    EXPECT_EQ(textOf(volume->objectForKey(VSTR("kVSystemReportStorageLogicalDiskLabel")).get()), "KTREPORT");
    EXPECT_EQ(textOf(volume->objectForKey(VSTR("kVSystemReportStorageLogicalDiskFileSystem")).get()), "ext4");
    EXPECT_EQ(textOf(volume->objectForKey(VSTR("kVSystemReportStorageLogicalDiskOwner")).get()), "root");
    EXPECT_FALSE(volume->boolForKey(VSTR("kVSystemReportStorageLogicalDiskIsStartup")));
    EXPECT_FALSE(volume->boolForKey(VSTR("kVSystemReportStorageLogicalDiskIsReadOnly")));
    // Only checked to be above zero, because ext4 keeps part of the 16 MiB for itself and the
    // amount can vary.
    EXPECT_GT(volume->longLongForKey(VSTR("kVSystemReportStorageLogicalDiskSpaceTotal")), 0);
    // No Time Machine preferences to read.
    EXPECT_TRUE(drive->boolForKey(VSTR("kVSystemReportStorageLogicalDiskErrorNoFullAccess")));
}

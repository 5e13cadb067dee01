/*
 * Compares the mode text, the mountinfo parser and the live Linux lookups with independent
 * sources: Python's stat module, hand-written mount lines, and findmnt and lsblk on a small ext4
 * image. The live test needs root and a loop device and is skipped without them. It gathers its
 * readings while the volume is mounted, takes the mount down and compares only then, so a failed
 * comparison leaves no mount behind.
 */
#include "host/DiskArbitration/VHostDiskArbitration.h"

#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

TEST(DiskArbitration, StrmodeAgreesWithPython)
{
    // Besides the file types, the list pairs each special bit with execute on and off: 0104755
    // gives "s" and 0104644 "S", 041777 gives "t" and 041776 "T".
    const uint32_t modes[] = {040755, 0100644, 0120777, 020620, 060660, 010600, 0140755, 041777, 041776, 0104755,
        0104644, 0102755, 0102745, 0107000, 040000, 0100777};
    // The modes go over in decimal, as Python's int() expects. The comma after the last one leaves
    // an empty piece, which the script cuts off with [:-1].
    std::string list;
    for (uint32_t mode : modes)
        list += std::to_string(mode) + ",";
    std::string output;
    // Python's text has 10 characters, so the script adds the blank that strmode puts in eleventh
    // place.
    ASSERT_EQ(runTestCommand({testPython(), "-c",
                  "import stat, sys\nfor m in sys.argv[1].split(',')[:-1]: print(stat.filemode(int(m)) + ' ')", list},
                  &output),
        0);
    std::istringstream lines(output);
    for (uint32_t mode : modes) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(VHostDiskArbitration::strmode(mode), expected) << std::oct << mode;
        EXPECT_EQ(VHostDiskArbitration::strmode(mode).size(), 11u);
    }
}

TEST(DiskArbitration, MountInfoKeepsBlockBackedMountsOnce)
{
    // Mounts 23 and 26 have major number 0, 25 repeats device 8:1, 27 lacks the separator and 29
    // is too long, which leaves 22, 24 and 28.
    std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                       "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
                       "24 22 8:2 / /mnt/a\\040b ro,noatime - vfat /dev/sda2 rw\n"
                       "25 22 8:1 /x /bind rw - ext4 /dev/sda1 rw\n"
                       "26 22 0:40 / /run rw - tmpfs tmpfs rw\n"
                       "27 22 8:3 / /short rw\n"
                       "28 22 7:0 / /mnt/loop rw master:3 shared:9 - ext4 /dev/loop0 ro\n"
        + std::string("29 22 8:4 / /") + std::string(VHostDiskArbitration::kMaximumLine, 'x')
        + " rw - ext4 /dev/sdb1 rw\n";
    std::vector<VHostMountedVolume> volumes = VHostDiskArbitration::parseMountInfo(text);
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].mountPoint, "/");
    EXPECT_EQ(volumes[0].deviceNode, "/dev/sda1");
    EXPECT_EQ(volumes[0].fileSystem, "ext4");
    EXPECT_FALSE(volumes[0].readOnly);
    EXPECT_EQ(volumes[1].mountPoint, "/mnt/a b");
    // The mount's own options say ro while the file system's, after the source, say rw; the
    // mount's count.
    EXPECT_TRUE(volumes[1].readOnly);
    EXPECT_EQ(volumes[2].mountPoint, "/mnt/loop");
    EXPECT_EQ(volumes[2].deviceNode, "/dev/loop0");
    EXPECT_TRUE(VHostDiskArbitration::parseMountInfo("").empty());
    // The last line has dashes but too few fields, so a separator alone does not make a mount.
    EXPECT_TRUE(VHostDiskArbitration::parseMountInfo("garbage\n\n- - -\n").empty());
}

namespace {

// Runs a command and fails the test when it does not succeed.
std::string run(const std::vector<std::string>& arguments)
{
    std::string output;
    // EXPECT rather than ASSERT, which cannot return from a function with a result; the caller
    // goes on with whatever was printed.
    EXPECT_EQ(runTestCommand(arguments, &output), 0) << arguments[0];
    return output;
}

std::map<std::string, std::string> keyValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first "=", so a value may hold more of them; lines without one are
        // dropped.
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

}

// A real ext4 volume on a loop device reads as findmnt and lsblk read it.
TEST(DiskArbitration, LoopDeviceVolumeAgreesWithFindmntAndLsblk)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices and mounting";
    if (access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "no loop devices here";
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string image = hostPath("/tmp/volume.img");
    std::string mountPoint = hostPath("/tmp/volume");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // 16 << 20 is 16777216 bytes, 16 MiB; growing an empty file leaves a hole that takes up no
    // space until written.
    ASSERT_EQ(truncate(writeTestFile("volume.img", "").c_str(), 16 << 20), 0);
    // The UUID is given in lower case so that the upper-casing in the description shows.
    run({"mkfs.ext4", "-q", "-F", "-U", "3a4b5c6d-1111-4222-8333-123456789abc", "-L", "KTVOL", image});
    std::string device;
    if (runTestCommand({"losetup", "-f", "--show", image}, &device) != 0 || device.empty())
        GTEST_SKIP() << "no free loop device";
    // Cuts the newline that losetup prints: in "/dev/loop0\n" the last other character is at 9, so
    // erasing starts at 10.
    device.erase(device.find_last_not_of("\n") + 1);
    if (runTestCommand({"mount", "-o", "ro", device, mountPoint}) != 0) {
        // FAIL returns from the test at once, so the loop device is detached first.
        EXPECT_EQ(runTestCommand({"losetup", "-d", device}), 0);
        FAIL() << "mount failed";
    }

    // These three readings need the volume mounted, so they are taken now and judged after the
    // teardown.
    VHostDiskArbitration* arbitration = VHostDiskArbitration::shared();
    bool listed = false;
    for (const VHostMountedVolume& volume : arbitration->mountedVolumes())
        listed = listed || (volume.mountPoint == mountPoint && volume.deviceNode == device);
    VHostDiskDescription description;
    bool found = arbitration->diskForVolumePath(mountPoint, &description);
    VHostVolumeInfo info = arbitration->volumeInfo(mountPoint);

    // Prints key=value lines for keyValues. findmnt is asked by mount point and lsblk by device,
    // and -b makes both give sizes in bytes, the unit of the capacities.
    std::string script = R"PY(
import json, os, stat, subprocess, sys
m = json.loads(subprocess.check_output(['findmnt', '-J', '-b', '-o', 'TARGET,SOURCE,FSTYPE,SIZE,AVAIL,LABEL,UUID,OPTIONS', sys.argv[1]]))['filesystems'][0]
b = json.loads(subprocess.check_output(['lsblk', '-J', '-b', '-o', 'NAME,LABEL,FSTYPE,UUID,RO', sys.argv[2]]))['blockdevices'][0]
print('fstype=' + m['fstype']); print('size=%d' % int(m['size'])); print('avail=%d' % int(m['avail']))
print('label=' + m['label']); print('uuid=' + m['uuid'].upper()); print('ro=%d' % ('ro' in m['options'].split(',')))
print('name=' + b['name']); print('lsblkro=%d' % (b['ro'] in (True, '1', 1)))
# lsblk knows the file system only from the device database, which a machine
# without a device manager lacks.
for key in ('label', 'fstype', 'uuid'):
    if b[key] is not None:
        print('lsblk%s=%s' % (key, b[key].upper() if key == 'uuid' else b[key]))
print('mode=' + stat.filemode(os.stat(sys.argv[1]).st_mode) + ' ')
)PY";
    std::string output = run({testPython(), "-c", script, mountPoint, device});
    // Stands before the first ASSERT on the results, which could leave the test early. Unmounting
    // comes first because a mounted loop device is still busy.
    EXPECT_EQ(runTestCommand({"umount", mountPoint}), 0);
    EXPECT_EQ(runTestCommand({"losetup", "-d", device}), 0);

    std::map<std::string, std::string> expected = keyValues(output);
    EXPECT_TRUE(listed);
    ASSERT_TRUE(found);
    EXPECT_EQ(description.bsdName, expected["name"]);
    // The file system lies on the whole loop device, with no partition, so volume and drive share
    // one name.
    EXPECT_EQ(description.devicePath, "IOService:/" + expected["name"]);
    EXPECT_EQ(description.volumeUUID, expected["uuid"]);
    // Asks with count, because reading an absent key with [] would add an empty text and fail the
    // comparison.
    if (expected.count("lsblkuuid")) {
        EXPECT_EQ(description.volumeUUID, expected["lsblkuuid"]);
    }
    EXPECT_EQ(description.volumeUUID, "3A4B5C6D-1111-4222-8333-123456789ABC");
    ASSERT_TRUE(info.localizedName);
    EXPECT_EQ(*info.localizedName, expected["label"]);
    if (expected.count("lsblklabel")) {
        EXPECT_EQ(*info.localizedName, expected["lsblklabel"]);
    }
    ASSERT_TRUE(info.formatDescription);
    EXPECT_EQ(*info.formatDescription, expected["fstype"]);
    if (expected.count("lsblkfstype")) {
        EXPECT_EQ(*info.formatDescription, expected["lsblkfstype"]);
    }
    ASSERT_TRUE(info.totalCapacity && info.availableCapacity && info.readOnly && info.mode);
    EXPECT_EQ(std::to_string(*info.totalCapacity), expected["size"]);
    EXPECT_EQ(std::to_string(*info.availableCapacity), expected["avail"]);
    EXPECT_EQ(*info.readOnly, expected["ro"] == "1");
    EXPECT_TRUE(*info.readOnly);
    EXPECT_EQ(expected["lsblkro"], "0"); // the device itself is writable; the mount is not
    EXPECT_EQ(VHostDiskArbitration::strmode(*info.mode), expected["mode"]);
    EXPECT_FALSE(info.fileCount);
    EXPECT_FALSE(info.folderCount);
}

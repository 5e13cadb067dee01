/*
 * Checks that the machine's registry turns block devices into disk entries with media below them.
 * The test writes a small sysfs and udev tree, points the machine root at it and then queries the
 * registry by class, path and property. It later adds a disk to the same tree to see that a live
 * registry picks it up without changing existing handles.
 */
#include "host/IOKit/VHostIORegistry.h"

#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

// Creates the missing parent folders first, since ofstream doesn't.
void writeFile(const std::string& path, const std::string& contents)
{
    std::string folder = path.substr(0, path.rfind('/'));
    // For the folder "/a/b" this makes "/a" and then "/a/b". A folder that exists already just
    // makes mkdir fail, which is ignored.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/')
            mkdir(folder.substr(0, at).c_str(), 0755);
    }
    std::ofstream(path) << contents;
}

}

// The machine's registry read from a sysfs-shaped copy of a machine.
TEST(IORegistryLinux, DisksFromSysfsAndUdev)
{
    // Under the test's own host root, which goes with the test binary.
    std::string root = hostPath("/tmp/machine");
    writeFile(root + "/sys/block/sda/size", "1000\n");
    writeFile(root + "/sys/block/sda/dev", "8:0\n");
    writeFile(root + "/sys/block/sda/device/vendor", "ATA     \n");
    writeFile(root + "/sys/block/sda/device/model", "QQ SSD 120\n");
    writeFile(root + "/sys/block/sda/device/rev", "FW01\n");
    // The udev record is tied to the disk by its device number: "8:0" in the dev file matches
    // "b8:0" here. It is the only source of the serial number SN42 checked below.
    writeFile(root + "/run/udev/data/b8:0", "S:disk/by-id/x\nE:ID_SERIAL_SHORT=SN42\nE:ID_BUS=ata\n");
    writeFile(root + "/sys/block/sdb/size", "2000\n");
    writeFile(root + "/sys/block/sdb/dev", "8:16\n");
    writeFile(root + "/sys/block/sdb/device/vendor", "Generic\n");
    writeFile(root + "/sys/block/sdb/device/model", "Flash Disk\n");
    // A loop device of size 0 has nothing attached and must not be listed yet.
    writeFile(root + "/sys/block/loop7/size", "0\n");
    // Left out in spite of its size, unlike a loop device.
    writeFile(root + "/sys/block/ram0/size", "10\n");
    // Must come before the registry is created, so that it reads the copy.
    VHostSettings::setMachineRootForTesting(root);
    std::unique_ptr<VHostIORegistry> registry = VHostIORegistry::createMachineRegistry();

    std::vector<VHostIOHandle> disks = registry->matching("IOBlockStorageDevice");
    ASSERT_EQ(disks.size(), 2u);
    VHostIOHandle sda = registry->entryFromPath("IOService:/sda");
    // Pins the order as well: sda comes before sdb.
    ASSERT_EQ(sda, disks[0]);
    std::string path;
    ASSERT_TRUE(registry->path(sda, "IOService", &path));
    EXPECT_EQ(path, "IOService:/sda");
    VHostIOValue characteristics;
    ASSERT_TRUE(registry->property(sda, "Device Characteristics", &characteristics));
    ASSERT_TRUE(characteristics.find("Product Name"));
    EXPECT_EQ(characteristics.find("Product Name")->stringValue(), "QQ SSD 120");
    EXPECT_EQ(characteristics.find("Product Revision Level")->stringValue(), "FW01");
    EXPECT_EQ(characteristics.find("Serial Number")->stringValue(), "SN42");
    VHostIOValue capable;
    // The copy has no device to ask for its IDENTIFY data.
    EXPECT_FALSE(registry->property(sda, "SMART Capable", &capable));
    EXPECT_TRUE(registry->smartInterface(sda));
    VHostIOHandle sdb = registry->entryFromPath("IOService:/sdb");
    // sdb has the vendor "Generic" and no udev record, and gets no SMART interface.
    EXPECT_FALSE(registry->smartInterface(sdb));
    std::vector<VHostIOHandle> media = registry->children(sda, "IOService");
    ASSERT_EQ(media.size(), 1u);
    EXPECT_TRUE(registry->conformsTo(media[0], "IOMedia"));
    EXPECT_EQ(registry->parent(media[0], "IOService"), sda);
    VHostIOValue bsdName;
    ASSERT_TRUE(registry->property(media[0], "BSD Name", &bsdName));
    // The disk and its medium are separate entries; the device name is on the medium.
    EXPECT_EQ(bsdName.stringValue(), "sda");
    EXPECT_EQ(registry->entryFromPath("IOService:/loop7"), 0u);
    EXPECT_EQ(registry->entryFromPath("IOService:/ram0"), 0u);

    // A loop device attached later joins the registry; earlier handles stay.
    writeFile(root + "/sys/block/loop7/size", "64\n");
    EXPECT_NE(registry->entryFromPath("IOService:/loop7"), 0u);
    EXPECT_EQ(registry->entryFromPath("IOService:/sda"), sda);
    EXPECT_EQ(registry->matching("IOBlockStorageDevice").size(), 3u);
    // The setting is shared by the process, so later tests need it cleared.
    VHostSettings::setMachineRootForTesting("");
}

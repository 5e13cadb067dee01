/*
 * Answers the disk and volume queries on Linux by joining several sources. A path is first matched
 * to a mount, which gives the device node; the node's number leads to sysfs and udev, the node
 * itself to libblkid, and the path to statvfs and stat. Nothing is kept between queries, so each
 * one reads the mounts again. The accessor at the end hands out either this implementation or the
 * table that a test has installed.
 */
#include "host/DiskArbitration/VHostDiskArbitration.h"

#include "host/base/VHostSettings.h"

#include <blkid/blkid.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// A missing file, an unreadable one and a blank first line all give "", which callers take as "not
// known".
std::string readLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return "";
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

std::string readMountInfo()
{
    std::ifstream file(VHostSettings::machinePath("/proc/self/mountinfo"));
    std::stringstream text;
    // Copies up to the end of the file, since procfs reports a size of 0 and no buffer could be
    // sized beforehand.
    text << file.rdbuf();
    return text.str();
}

// The values that libblkid finds in a device's superblock ("UUID", "LABEL",
// "TYPE"); libudev's "ID_FS_..." properties when the device cannot be read.
struct Probe {
    std::string uuid;
    std::string label;
    std::string type;
};

Probe probeDevice(const std::string& node, udev_device* device)
{
    Probe probe;
    // Opening the node needs read permission on the device; without it the pointer is null and
    // only udev's values remain.
    if (blkid_probe pr = blkid_new_probe_from_filename(node.c_str())) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
        // Nonzero means nothing was found, the result was ambiguous or reading failed; the fields
        // then stay empty for udev to fill.
        if (blkid_do_safeprobe(pr) == 0) {
            const char* value = nullptr;
            // The value belongs to the probe, so it is copied into a string before the probe is
            // freed.
            if (blkid_probe_lookup_value(pr, "UUID", &value, nullptr) == 0 && value)
                probe.uuid = value;
            if (blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0 && value)
                probe.label = value;
            if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0 && value)
                probe.type = value;
        }
        blkid_free_probe(pr);
    }
    if (device) {
        auto fill = [&](std::string& field, const char* key) {
            // Only gaps are filled: what the superblock says wins over udev's database.
            if (field.empty()) {
                if (const char* value = udev_device_get_property_value(device, key))
                    field = value;
            }
        };
        fill(probe.uuid, "ID_FS_UUID");
        fill(probe.label, "ID_FS_LABEL");
        fill(probe.type, "ID_FS_TYPE");
    }
    return probe;
}

// Goes by the type's name alone; the volume's own journal settings are not looked at.
bool journaled(const std::string& type)
{
    return type == "ext3" || type == "ext4" || type == "xfs" || type == "jfs" || type == "reiserfs";
}

bool caseInsensitive(const std::string& type)
{
    // Both "ntfs" and "ntfs3" are listed because the type may come from the superblock or, failing
    // that, from the mount, where the kernel driver's name stands.
    return type == "vfat" || type == "exfat" || type == "ntfs" || type == "ntfs3" || type == "hfsplus";
}

class LinuxDiskArbitration : public VHostDiskArbitration {
public:
    std::vector<VHostMountedVolume> mountedVolumes() override { return parseMountInfo(readMountInfo()); }

    bool diskForVolumePath(const std::string& path, VHostDiskDescription* description) override
    {
        VHostMountedVolume volume;
        if (!findVolume(path, &volume))
            return false;
        struct stat info;
        if (::stat(volume.deviceNode.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
            return false;
        // st_rdev is the device that the node stands for; st_dev would be the file system that
        // holds the node.
        std::string numbers = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
        char resolved[PATH_MAX];
        std::string link = VHostSettings::machinePath("/sys/dev/block/" + numbers);
        // The entry is a link such as "8:1" whose target ends in "sda/sda1", so the resolved path
        // gives both the volume's name and its drive's.
        if (!::realpath(link.c_str(), resolved))
            return false;
        std::string folder = resolved;
        std::string name = folder.substr(folder.rfind('/') + 1);
        std::string diskFolder = folder;
        // Only a partition has this file in sysfs; its drive is the parent folder, sda for sda1. A
        // whole device such as loop0 is its own drive.
        if (!readLine(folder + "/partition").empty())
            diskFolder = folder.substr(0, folder.rfind('/'));
        std::string disk = diskFolder.substr(diskFolder.rfind('/') + 1);

        VHostDiskDescription result;
        result.bsdName = name;
        result.devicePath = "IOService:/" + disk;
        std::string removable = readLine(diskFolder + "/removable");
        // Without the file both values stay empty, which differs from a known false.
        if (!removable.empty()) {
            result.mediaRemovable = removable == "1";
            result.mediaEjectable = removable == "1";
        }
        result.deviceModel = readLine(diskFolder + "/device/model");
        udev* context = udev_new();
        udev_device* device = context ? udev_device_new_from_devnum(context, 'b', info.st_rdev) : nullptr;
        if (device) {
            if (result.deviceModel.empty()) {
                if (const char* value = udev_device_get_property_value(device, "ID_MODEL"))
                    result.deviceModel = value;
            }
            if (const char* value = udev_device_get_property_value(device, "ID_BUS"))
                result.deviceProtocol = value;
        }
        // Must come before the device is released below, because the probe reads properties
        // through it.
        Probe probe = probeDevice(volume.deviceNode, device);
        if (device)
            udev_device_unref(device);
        if (context)
            udev_unref(context);
        std::string uuid = probe.uuid;
        // The parameter is unsigned char because toupper is undefined for negative values.
        std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        result.volumeUUID = uuid;
        *description = result;
        return true;
    }

    VHostVolumeInfo volumeInfo(const std::string& path) override
    {
        VHostVolumeInfo info;
        VHostMountedVolume volume;
        if (!findVolume(path, &volume))
            return info;
        struct stat node;
        udev* context = nullptr;
        udev_device* device = nullptr;
        // When this fails the device stays null and the query goes on with what libblkid and the
        // mount can tell.
        if (::stat(volume.deviceNode.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) {
            context = udev_new();
            device = context ? udev_device_new_from_devnum(context, 'b', node.st_rdev) : nullptr;
        }
        Probe probe = probeDevice(volume.deviceNode, device);
        if (device)
            udev_device_unref(device);
        if (context)
            udev_unref(context);
        if (!probe.label.empty())
            info.localizedName = probe.label;
        // The superblock's type wins; the mount's type is the fallback.
        std::string type = probe.type.empty() ? volume.fileSystem : probe.type;
        info.formatDescription = type;
        struct statvfs space;
        if (::statvfs(path.c_str(), &space) == 0) {
            // f_blocks counts units of f_frsize, not f_bsize: 1000 blocks of 4096 are 4096000
            // bytes. The casts come first so that the product is made in 64 bits.
            info.totalCapacity = int64_t(space.f_blocks) * int64_t(space.f_frsize);
            // f_bavail leaves out the blocks reserved for root, so this is what ordinary users can
            // still fill.
            info.availableCapacity = int64_t(space.f_bavail) * int64_t(space.f_frsize);
            info.readOnly = (space.f_flag & ST_RDONLY) != 0;
        }
        info.supportsJournaling = journaled(type);
        info.isJournaling = journaled(type);
        info.caseSensitive = !caseInsensitive(type);
        info.casePreserving = true;
        // The prefix covers ext2, ext3 and ext4 but not exfat, whose third letter differs.
        info.extendedSecurity = type.compare(0, 3, "ext") == 0 || type == "xfs" || type == "btrfs";
        struct stat root;
        if (::stat(path.c_str(), &root) == 0) {
            // The type bits are kept, so strmode can print the leading "d".
            info.mode = root.st_mode;
            info.owner = root.st_uid;
            info.group = root.st_gid;
        }
        return info;
    }

private:
    bool findVolume(const std::string& path, VHostMountedVolume* found)
    {
        for (const VHostMountedVolume& volume : mountedVolumes()) {
            // The path must be the mount point itself, letter for letter: a folder inside the
            // volume or a trailing slash finds nothing. As each device is listed once, a second
            // mount of the same device is not found either.
            if (volume.mountPoint == path) {
                *found = volume;
                return true;
            }
        }
        return false;
    }
};

// Guards the installed pointer only, not the calls made on the table afterwards.
std::mutex gSharedMutex;
VHostDiskArbitration* gInstalled = nullptr;

}

VHostDiskArbitration* VHostDiskArbitration::shared()
{
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (gInstalled)
        return gInstalled;
    // Never deleted, so pointers handed out earlier stay valid while the process exits.
    static LinuxDiskArbitration* machine = new LinuxDiskArbitration;
    return machine;
}

void VHostDiskArbitration::setSharedForTesting(VHostDiskArbitration* table)
{
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // Callers that already hold the former pointer keep using it, so a table must outlive them and
    // not just its installation.
    gInstalled = table;
}

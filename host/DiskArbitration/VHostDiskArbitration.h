#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One mounted volume: its mount point and the block device behind it.
struct VHostMountedVolume {
    std::string mountPoint;
    std::string deviceNode; // "/dev/sda1"
    std::string fileSystem; // "ext4"
    bool readOnly = false;
};

// A disk's description: the keys of kDADiskDescription... that the product
// reads; an empty text is a missing key.
struct VHostDiskDescription {
    std::string devicePath; // the drive's registry path ("IOService:/sda")
    std::string deviceModel;
    std::string deviceProtocol;
    std::string bsdName; // "sda1"
    std::string volumeUUID; // upper-case 8-4-4-4-12
    std::optional<bool> mediaRemovable;
    std::optional<bool> mediaEjectable;
};

// A volume's resource values; a missing value leaves its optional empty.
struct VHostVolumeInfo {
    std::optional<std::string> localizedName;
    std::optional<std::string> formatDescription;
    std::optional<int64_t> totalCapacity;
    std::optional<int64_t> availableCapacity;
    std::optional<bool> supportsJournaling;
    std::optional<bool> isJournaling;
    std::optional<bool> caseSensitive;
    std::optional<bool> casePreserving;
    std::optional<bool> extendedSecurity;
    std::optional<bool> readOnly;
    std::optional<uint32_t> mode; // st_mode of the mount point
    std::optional<uint32_t> owner;
    std::optional<uint32_t> group;
    std::optional<uint32_t> fileCount;
    std::optional<uint32_t> folderCount;
};

// The volumes and disks as DiskArbitration and the volume resource values
// give them. On Linux: the block-backed mounts of procfs self/mountinfo
// (each device once), descriptions from sysfs, libblkid and libudev, values
// from statvfs and stat; file and folder counts are not known there. Tests
// install a fake table instead. Any thread.
class VHostDiskArbitration {
public:
    virtual ~VHostDiskArbitration() = default;

    static VHostDiskArbitration* shared();
    // Installs a table (not owned; null goes back to the machine's).
    static void setSharedForTesting(VHostDiskArbitration* table);

    virtual std::vector<VHostMountedVolume> mountedVolumes() = 0;
    // The description of the disk mounted at a volume path; false when no
    // disk is behind it.
    virtual bool diskForVolumePath(const std::string& path, VHostDiskDescription* description) = 0;
    virtual VHostVolumeInfo volumeInfo(const std::string& path) = 0;

    // BSD's mode text: the type letter, nine permission letters (with s, S,
    // t and T) and a blank, 11 characters.
    static std::string strmode(uint32_t mode);

    // The block-backed mounts of mountinfo text, each device once (the first
    // mount of it); lines longer than kMaximumLine or malformed are skipped,
    // at most kMaximumMounts are read.
    static constexpr size_t kMaximumLine = 16384;
    static constexpr size_t kMaximumMounts = 4096;
    static std::vector<VHostMountedVolume> parseMountInfo(const std::string& text);
};

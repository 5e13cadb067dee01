/*
 * Replaces the machine's disks with a public vector that a test fills and then installs with
 * setSharedForTesting, which does not take ownership.
 */
#pragma once

#include "host/DiskArbitration/VHostDiskArbitration.h"

// A table of volumes that tests fill.
class VHostDiskArbitrationFake : public VHostDiskArbitration {
public:
    struct Volume {
        VHostMountedVolume mount;
        // False makes diskForVolumePath fail for a volume that is still listed.
        bool hasDisk = true;
        VHostDiskDescription description;
        VHostVolumeInfo info;
    };
    std::vector<Volume> volumes;

    std::vector<VHostMountedVolume> mountedVolumes() override;
    bool diskForVolumePath(const std::string& path, VHostDiskDescription* description) override;
    VHostVolumeInfo volumeInfo(const std::string& path) override;
};

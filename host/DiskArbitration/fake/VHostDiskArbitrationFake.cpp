/*
 * Answers the disk queries from the table in memory. The first entry whose mount point equals the
 * path exactly decides, and an unknown path gives false or an info with no values.
 */
#include "host/DiskArbitration/fake/VHostDiskArbitrationFake.h"

std::vector<VHostMountedVolume> VHostDiskArbitrationFake::mountedVolumes()
{
    std::vector<VHostMountedVolume> result;
    for (const Volume& volume : volumes)
        result.push_back(volume.mount);
    return result;
}

bool VHostDiskArbitrationFake::diskForVolumePath(const std::string& path, VHostDiskDescription* description)
{
    for (const Volume& volume : volumes) {
        if (volume.mount.mountPoint == path) {
            // The volume stays listed but has no disk; the caller's description is left untouched.
            if (!volume.hasDisk)
                return false;
            *description = volume.description;
            return true;
        }
    }
    return false;
}

VHostVolumeInfo VHostDiskArbitrationFake::volumeInfo(const std::string& path)
{
    for (const Volume& volume : volumes) {
        if (volume.mount.mountPoint == path)
            return volume.info;
    }
    return VHostVolumeInfo();
}

/*
 * Checks how mounted volumes are turned into drive dictionaries, using a fake disk table in place
 * of the machine's own. Two volumes point at real temporary folders, one at the root and one at a
 * folder that does not exist, so the readable and writable flags depend on both the table and the
 * file system. The list has to keep the order of the table, since results are compared by index.
 */
#include "foundation/io/MFileManagerDriveInfo.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileManager.h"
#include "foundation/text/VString.h"
#include "host/DiskArbitration/fake/VHostDiskArbitrationFake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(VFileManagerDriveInfo, DrivesOfTheDiskTable)
{
    MFileManagerDriveInfo* drives = vCast<MFileManagerDriveInfo>(VFileManager::defaultManager().get());
    ASSERT_TRUE(drives);
    // An unset variable and an empty one both fall back to /tmp.
    const char* base = getenv("KT_HOST_ROOT");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/drives-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::string data = folder + "/Data";
    std::string disc = folder + "/disc";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(disc.c_str(), 0755), 0);
    VHostDiskArbitrationFake table;
    table.volumes.push_back({ { "/", "/dev/sda1", "ext4", false }, true, {}, {} });
    table.volumes.push_back({ { data, "/dev/sdb1", "ext4", false }, true, {}, {} });
    table.volumes.push_back({ { disc, "/dev/sr0", "iso9660", true }, true, {}, {} });
    // This folder is never created, which is why its drive is expected to be neither readable nor
    // writable.
    table.volumes.push_back({ { folder + "/gone", "/dev/sdc1", "ext4", false }, true, {}, {} });
    VHostDiskArbitration::setSharedForTesting(&table);
    VSmartPtr<VArray> list = drives->mountedDrives();
    // The table lives on this test's stack, so it is taken out before the next ASSERT, which could
    // return early and leave the shared pointer dangling.
    VHostDiskArbitration::setSharedForTesting(nullptr);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 4);
    struct Expected {
        std::string path;
        std::string name;
        bool readable;
        bool writable;
    };
    // The name is the last part of the path and is empty for the root. Whether the root is
    // writable depends on the user running the test, so access is asked instead of assuming an
    // answer. The disc folder itself could be written to; its read-only flag in the table is what
    // rules that out.
    const Expected expected[] = {
        { "/", "", true, access("/", W_OK) == 0 },
        { data, "Data", true, true },
        { disc, "disc", true, false },
        { folder + "/gone", "gone", false, false },
    };
    for (int64_t i = 0; i < list->count(); ++i) {
        VDictionary* drive = vCast<VDictionary>(list->rawObjectAtIndex(i));
        ASSERT_TRUE(drive);
        EXPECT_STREQ(drive->objectForKeyAsString(kVDrivePath)->UTF8String(), expected[i].path.c_str());
        EXPECT_STREQ(drive->objectForKeyAsString(kVDriveName)->UTF8String(), expected[i].name.c_str());
        EXPECT_EQ(drive->boolForKey(kVDriveIsReadCapable), expected[i].readable) << expected[i].path;
        EXPECT_EQ(drive->boolForKey(kVDriveIsWriteCapable), expected[i].writable) << expected[i].path;
    }
    rmdir(data.c_str());
    rmdir(disc.c_str());
    rmdir(folder.c_str());
}

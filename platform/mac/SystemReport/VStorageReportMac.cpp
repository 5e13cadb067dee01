/*
 * Lists the drives behind the mounted volumes, each with its volumes nested inside. report() walks
 * the volumes, asks disk arbitration for the disk of each, and groups them by the device's
 * registry path. hardDiskInfo gathers the drive's facts, including S.M.A.R.T. and Time Machine,
 * and logicalDiskInfo those of the volume. Both return an empty dictionary when they cannot
 * identify their subject, and report() then leaves that entry out. Facts that are unknown have no
 * key.
 */
#include "platform/mac/SystemReport/VStorageReportMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/text/VString.h"
#include "foundation/system/VDate.h"
#include "host/DiskArbitration/VHostDiskArbitration.h"
#include "host/Foundation/NSObject.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/SystemReport/VIORegistryEntry.h"
#include "platform/mac/SystemReport/VSmart.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>

namespace {

VSmartPtr<VString> stringOf(const std::string& text)
{
    return VString::stringWithBytes(text.data(), text.size(), kVStringEncodingUTF8);
}

void setText(VMutableDictionary* dictionary, const std::string& text, const VString* key)
{
    // Empty text means unknown here and leaves the key out.
    if (text.empty())
        return;
    if (VSmartPtr<VString> value = stringOf(text))
        dictionary->setObjectForKey(value, const_cast<VString*>(key));
}

void setBool(VMutableDictionary* dictionary, const std::optional<bool>& value, const VString* key)
{
    // Keeps unknown apart from false: an unset value adds no key.
    if (value)
        dictionary->setBoolForKey(*value, const_cast<VString*>(key));
}

// The user or group name of an id, or empty.
std::string userName(uint32_t uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // A return of 0 only means that the lookup ran; an id without an account leaves found null.
    // The name points into the local buffer, so it has to be copied into the returned string.
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return "";
    return found->pw_name;
}

std::string groupName(uint32_t gid)
{
    struct group entry;
    struct group* found = nullptr;
    char buffer[4096];
    // Works as in userName: both the return code and found have to be checked.
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return "";
    return found->gr_name;
}

}

VSmartPtr<VObject> VStorageReportMac::report()
{
    VSmartPtr<VMutableArray> drives = VMutableArray::array();
    VSmartPtr<VMutableDictionary> byPath = VMutableDictionary::dictionary();
    VHostDiskArbitration* arbitration = VHostDiskArbitration::shared();
    for (const VHostMountedVolume& volume : arbitration->mountedVolumes()) {
        VHostDiskDescription description;
        if (!arbitration->diskForVolumePath(volume.mountPoint, &description))
            continue;
        VSmartPtr<VMutableDictionary> drive = hardDiskInfo(description);
        if (drive->count() == 0)
            continue;
        VSmartPtr<VString> path = drive->objectForKeyAs<VString>(VSTR("drive_io_path"));
        // Volumes of one device share a single entry: with "/" and a second volume on the same
        // path, the second finds the first's dictionary and only adds its logical disk to it. The
        // drive facts just gathered for the second volume are dropped, so those of the first one
        // stay.
        if (VSmartPtr<VMutableDictionary> existing = byPath->objectForKeyAs<VMutableDictionary>(path.get())) {
            drive = existing;
        } else {
            drives->addObject(drive.get());
            byPath->setObjectForKey(drive, path);
        }
        VSmartPtr<VString> volumePath = stringOf(volume.mountPoint);
        VSmartPtr<VMutableDictionary> logical = logicalDiskInfo(volumePath.get(), description);
        if (logical->count() > 0) {
            VSmartPtr<VMutableArray> volumes
                = drive->objectForKeyAs<VMutableArray>(VSTR("kVSystemReportStoragePartitionLogicalDisks"));
            if (volumes)
                volumes->addObject(logical.get());
        }
    }
    return drives;
}

VSmartPtr<VMutableDictionary> VStorageReportMac::hardDiskInfo(const VHostDiskDescription& description)
{
    VSmartPtr<VMutableDictionary> drive = VMutableDictionary::dictionary();
    VSmartPtr<VString> path = description.devicePath.empty() ? nullptr : stringOf(description.devicePath);
    VSmartPtr<VString> uid = reportUIDForString(path.get());
    // The path is the key by which report() groups volumes and the uid identifies the entry, so
    // without either the dictionary stays empty.
    if (!path || !uid)
        return drive;
    drive->setObjectForKey(path, VSTR("drive_io_path"));
    drive->setObjectForKey(uid, VSTR("uid"));
    // Has to exist from the start, even if empty, because report() appends volumes to it and does
    // not create it.
    drive->setObjectForKey(VMutableArray::array(), VSTR("kVSystemReportStoragePartitionLogicalDisks"));
    setText(drive.get(), description.deviceModel, VSTR("kVSystemReportStorageHardDiskModel"));
    setText(drive.get(), description.deviceProtocol, VSTR("kVSystemReportStorageHardDiskInterface"));
    setBool(drive.get(), description.mediaRemovable, VSTR("kVSystemReportStorageHardDiskIsRemovable"));
    setBool(drive.get(), description.mediaEjectable, VSTR("kVSystemReportStorageHardDiskIsDetachable"));
    // The registry adds the serial number and S.M.A.R.T. state. If the path leads to no entry, the
    // drive is reported with the disk arbitration facts alone.
    if (VSmartPtr<VIORegistryEntry> entry = VIORegistryEntry::entryFromPath(path.get())) {
        if (VSmartPtr<VDictionary> characteristics = entry->dictionaryProperty(VSTR("Device Characteristics"))) {
            if (VSmartPtr<VString> serial = characteristics->objectForKeyAs<VString>(VSTR("Serial Number")))
                drive->setObjectForKey(serial, VSTR("kVSystemReportStorageHardDiskSerial"));
        }
        // S.M.A.R.T. is read from the block storage device, which may be an ancestor of the entry
        // the path names.
        if (VSmartPtr<VIORegistryEntry> device = blockStorageDeviceFor(entry.get()))
            smartInfo(device.get(), drive.get());
    }
    timeMachineInfo(description, drive.get());
    return drive;
}

// Climbs from the entry itself through its parents and returns the first block storage device, or
// null when the top or the bound is reached.
VSmartPtr<VIORegistryEntry> VStorageReportMac::blockStorageDeviceFor(VIORegistryEntry* entry)
{
    VSmartPtr<VIORegistryEntry> current(entry);
    // The service plane is a tree; the bound only guards against a cycle.
    for (int depth = 0; current && depth < 256; ++depth) {
        if (current->conformsTo(VSTR("IOBlockStorageDevice")))
            return current;
        current = current->parentInPlane(VSTR("IOService"));
    }
    return nullptr;
}

void VStorageReportMac::smartInfo(VIORegistryEntry* device, VMutableDictionary* drive)
{
    bool capable = isSmartCapable(device);
    // Stored for false as well, so a drive without S.M.A.R.T. can be told from one whose device
    // was not found, which has no such key.
    drive->setBoolForKey(capable, VSTR("kVSystemReportStorageHardDiskSMARTCapable"));
    if (capable)
        readSmartStatus(device, drive);
}

// Adds backup facts only if the described volume is itself a listed Time Machine destination. They
// go into the drive's dictionary, not the volume's.
void VStorageReportMac::timeMachineInfo(const VHostDiskDescription& description, VMutableDictionary* drive)
{
    if (description.volumeUUID.empty())
        return;
    VSmartPtr<VString> volumeUUID = stringOf(description.volumeUUID);
    VSmartPtr<VString> file = stringOf(hostPath("/Library/Preferences/com.apple.TimeMachine.plist"));
    VSmartPtr<VObject> preferences = VPropertyList::propertyListWithContentsOfFile(file);
    // Preferences that cannot be loaded are reported as lacking full disk access. This is reached
    // only for a volume with a UUID, as others return before the file is read.
    if (!preferences) {
        drive->setBoolForKey(true, VSTR("kVSystemReportStorageLogicalDiskErrorNoFullAccess"));
        return;
    }
    const VDictionary* root = vCast<VDictionary>(preferences.get());
    if (!root)
        return;
    VSmartPtr<VArray> destinations = root->objectForKeyAs<VArray>(VSTR("Destinations"));
    if (!destinations)
        return;
    // Picks the first destination whose root volume UUID equals that of this volume; entries of
    // another type are passed over.
    const VDictionary* destination = nullptr;
    for (int64_t i = 0; i < destinations->count(); ++i) {
        const VDictionary* candidate = vCast<VDictionary>(destinations->rawObjectAtIndex(i));
        if (!candidate)
            continue;
        VSmartPtr<VString> rootUUID = candidate->objectForKeyAs<VString>(VSTR("RootVolumeUUID"));
        if (rootUUID && rootUUID->isEqual(volumeUUID.get())) {
            destination = candidate;
            break;
        }
    }
    if (!destination)
        return;
    // This setting belongs to the preferences as a whole, not to one destination, yet it is stored
    // only after a destination has matched.
    if (VSmartPtr<VNumber> autoBackup = root->objectForKeyAs<VNumber>(VSTR("AutoBackup")))
        drive->setObjectForKey(autoBackup, VSTR("kVSystemReportStorageLogicalDiskAutoBackupEnabled"));
    VSmartPtr<VArray> snapshots = destination->objectForKeyAs<VArray>(VSTR("SnapshotDates"));
    if (!snapshots)
        return;
    VSmartPtr<VDate> oldest;
    VSmartPtr<VDate> latest;
    for (int64_t i = 0; i < snapshots->count(); ++i) {
        VDate* date = vCast<VDate>(snapshots->rawObjectAtIndex(i));
        if (!date)
            continue;
        // The first date seeds both ends, so neither is null in the comparisons below. The list
        // need not be sorted: days 5, 2 and 9 give 2 as oldest and 9 as latest, and a single date
        // serves as both.
        if (!oldest) {
            oldest = date;
            latest = date;
            continue;
        }
        if (VDate::compare(date, oldest.get()) < 0)
            oldest = date;
        if (VDate::compare(date, latest.get()) > 0)
            latest = date;
    }
    // Both dates are set together, so testing one is enough. A list without dates adds neither
    // key.
    if (oldest) {
        drive->setObjectForKey(oldest, VSTR("kVSystemReportStorageLogicalDiskOldestBackupDate"));
        drive->setObjectForKey(latest, VSTR("kVSystemReportStorageLogicalDiskLatestBackupDate"));
    }
}

VSmartPtr<VMutableDictionary> VStorageReportMac::logicalDiskInfo(const VString* volumePath,
    const VHostDiskDescription& description)
{
    VSmartPtr<VMutableDictionary> volume = VMutableDictionary::dictionary();
    VSmartPtr<VString> bsdName = description.bsdName.empty() ? nullptr : stringOf(description.bsdName);
    VSmartPtr<VString> uid = reportUIDForString(bsdName.get());
    // The empty dictionary tells report() not to list this volume.
    if (!bsdName || !uid || !volumePath)
        return volume;
    volume->setObjectForKey(bsdName, VSTR("kVSystemReportStorageLogicalDiskBSDName"));
    volume->setObjectForKey(uid, VSTR("uid"));
    // The startup volume is recognised by its mount point, the root path.
    bool startup = strcasecmp(volumePath->UTF8String(), "/") == 0;
    volume->setBoolForKey(startup, VSTR("kVSystemReportStorageLogicalDiskIsStartup"));
    VHostVolumeInfo info = VHostDiskArbitration::shared()->volumeInfo(volumePath->UTF8String());
    if (info.localizedName)
        setText(volume.get(), *info.localizedName, VSTR("kVSystemReportStorageLogicalDiskLabel"));
    if (info.formatDescription)
        setText(volume.get(), *info.formatDescription, VSTR("kVSystemReportStorageLogicalDiskFileSystem"));
    // Tests whether a value is present, not whether it is nonzero, so a full volume still reports
    // 0 bytes free.
    if (info.totalCapacity)
        volume->setObjectForKey(VNumber::numberWithLongLong(*info.totalCapacity), VSTR("kVSystemReportStorageLogicalDiskSpaceTotal"));
    if (info.availableCapacity)
        volume->setObjectForKey(VNumber::numberWithLongLong(*info.availableCapacity), VSTR("kVSystemReportStorageLogicalDiskSpaceFree"));
    setBool(volume.get(), info.supportsJournaling, VSTR("kVSystemReportStorageLogicalDiskSupportJournaling"));
    setBool(volume.get(), info.isJournaling, VSTR("kVSystemReportStorageLogicalDiskIsJournaling"));
    setBool(volume.get(), info.caseSensitive, VSTR("kVSystemReportStorageLogicalDiskCaseSensitive"));
    setBool(volume.get(), info.casePreserving, VSTR("kVSystemReportStorageLogicalDiskDoesPreserveCase"));
    setBool(volume.get(), info.extendedSecurity, VSTR("kVSystemReportStorageLogicalDiskExtendedSecurity"));
    setBool(volume.get(), info.readOnly, VSTR("kVSystemReportStorageLogicalDiskIsReadOnly"));
    // The mode is stored as text in the style of a file listing, such as "drwxr-xr-x".
    if (info.mode)
        setText(volume.get(), VHostDiskArbitration::strmode(*info.mode), VSTR("kVSystemReportStorageLogicalDiskPermissionsMode"));
    // An id without an account gives an empty name, which setText drops, so the key is missing and
    // no bare number appears.
    if (info.owner)
        setText(volume.get(), userName(*info.owner), VSTR("kVSystemReportStorageLogicalDiskOwner"));
    if (info.group)
        setText(volume.get(), groupName(*info.group), VSTR("kVSystemReportStorageLogicalDiskGroup"));
    if (info.fileCount)
        volume->setObjectForKey(VNumber::numberWithUnsignedInt(*info.fileCount), VSTR("kVSystemReportStorageLogicalDiskFileCount"));
    if (info.folderCount)
        volume->setObjectForKey(VNumber::numberWithUnsignedInt(*info.folderCount), VSTR("kVSystemReportStorageLogicalDiskFolderCount"));
    return volume;
}

// Registered at load time inside an autorelease pool, as every area is.
namespace {
[[maybe_unused]] const bool gRegisteredStorageReport = [] {
    // Declared first so that it is still in place during the registration and is drained when the
    // lambda returns. The variable exists only to make the lambda run at load time.
    NSAutoreleasePool pool;
    return VClassFactory::registerImplementationAtStart(VStorageReportMac::kClassName, VStorageReport::kClassName,
        []() -> VObject* { return new VStorageReportMac; }, 1);
}();
}

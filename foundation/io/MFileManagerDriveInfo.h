#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VArray;

// Keys of a drive's dictionary.
#define kVDrivePath VSTR("kVDrivePath")
#define kVDriveName VSTR("kVDriveName")
#define kVDriveIsReadCapable VSTR("kVDriveIsReadCapable")
#define kVDriveIsWriteCapable VSTR("kVDriveIsWriteCapable")

// The mounted drives as a file manager knows them: one dictionary per drive,
// in the system's order, with its mount path (kVDrivePath, a string), its
// name (kVDriveName, a string, empty when it has none) and whether the
// calling process can read and write there (kVDriveIsReadCapable,
// kVDriveIsWriteCapable, booleans). Any thread.
class MFileManagerDriveInfo : public MObject {
    V_INTERFACE(MFileManagerDriveInfo, MObject)
public:
    virtual VSmartPtr<VArray> mountedDrives() = 0;
};

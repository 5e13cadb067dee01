#pragma once

#include "foundation/io/MFileManagerDriveInfo.h"
#include "foundation/io/VFileManager.h"

// The file manager on the POSIX file-system calls, with the birth time and
// extended attributes of the BSD host layer. What this system does not have
// (catalog and Finder information, security-scoped bookmarks) is left out of
// attribute dictionaries and answers as absent; dates other than the content
// modification date cannot be set here and answer -7 "Not implemented".
// The drives are the volumes of the host layer's disk table (block-backed
// mounts, pseudo file systems left out), with read and write capability
// from statvfs and access.
class VFileManagerPosix : public VFileManager, public MFileManagerDriveInfo {
    V_OBJECT(VFileManagerPosix, VFileManager, MFileManagerDriveInfo)
public:
    VFileManagerPosix() = default;
    ~VFileManagerPosix() override = default;

    VResult createDirectoryAtPath(const VSmartPtr<VString>& path, bool withIntermediates,
        const VSmartPtr<VDictionary>& attributes) override;
    bool fileExistsAtPathTraversing(const VSmartPtr<VString>& path, bool traverseLink, bool* isDirectory) override;
    bool isSymbolicLinkAtPath(const VSmartPtr<VString>& path) override;
    VSmartPtr<VMutableDictionary> attributesOfItemAtPath(const VSmartPtr<VString>& path, VSmartPtr<VError>* error) override;
    VResult setAttributesOfItemAtPath(const VSmartPtr<VDictionary>& attributes, const VSmartPtr<VString>& path) override;
    // A folder is walked by descriptors: a link inside it is removed, never
    // entered, even one that takes a folder's place while the walk runs.
    VResult removeItemAtPath(const VSmartPtr<VString>& path) override;
    VSmartPtr<VMutableArray> contentsOfDirectoryAtPath(const VSmartPtr<VString>& path, VSmartPtr<VError>* error) override;
    VResult createEnumeratorAtPath(const VSmartPtr<VString>& path, VSmartPtr<VDirectoryEnumerator>& enumerator) override;
    // Data, mode, owner, dates and extended attributes (access control lists
    // among them), folders with everything in them; links are copied as
    // links. Both trees are walked by descriptors, never through a link,
    // even one that takes a folder's place while the copy runs; files are
    // made new, so an item already at a file's place fails the copy.
    VResult copyItemAtPath(const VSmartPtr<VString>& source, const VSmartPtr<VString>& destination) override;
    VResult moveItemAtPath(const VSmartPtr<VString>& source, const VSmartPtr<VString>& destination) override;
    VResult createSymbolicLinkAtPath(const VSmartPtr<VString>& path, const VSmartPtr<VString>& destination) override;
    VResult destinationOfSymbolicLinkAtPath(const VSmartPtr<VString>& path, VSmartPtr<VString>& destination) override;
    VResult clearNodeFlagsAtPath(const VSmartPtr<VString>& path) override;

    VSmartPtr<VArray> mountedDrives() override;
};

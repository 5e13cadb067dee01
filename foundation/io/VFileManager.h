#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VData;
class VDictionary;
class VDirectoryEnumerator;
class VError;
class VFileHandle;
class VMutableArray;
class VMutableDictionary;

// Keys of the attribute dictionaries (each a VString).
#define kVFileManagerFileType VSTR("kVFileManagerFileType")
#define kVFileManagerFileSize VSTR("kVFileManagerFileSize")
#define kVFileManagerFileCreationDate VSTR("kVFileManagerFileCreationDate")
#define kVFileManagerAttributeModificationDate VSTR("kVFileManagerAttributeModificationDate")
#define kVFileManagerFileModificationDate VSTR("kVFileManagerFileModificationDate")
#define kVFileManagerAccessDate VSTR("kVFileManagerAccessDate")
#define kVFileOwnerAccountID VSTR("kVFileOwnerAccountID")
#define kVFileGroupOwnerAccountID VSTR("kVFileGroupOwnerAccountID")
#define kVFilePosixPermissions VSTR("kVFilePosixPermissions")
#define kVFileManagerMacOSXFinderInfo VSTR("kVFileManagerMacOSXFinderInfo")
#define kVFileManagerMacOSXFinderXInfo VSTR("kVFileManagerMacOSXFinderXInfo")
#define kVFileManagerMacOSXTextEncodingHint VSTR("kVFileManagerMacOSXTextEncodingHint")
#define kVFileManagerHidden VSTR("kVFileManagerHidden")
// Only for setAttributesOfItemAtPath: a dictionary with "key" (the attribute's
// name) and "value" (its text), both strings.
#define kVFileManagerMacOSXExtendedAttribute VSTR("kVFileManagerMacOSXExtendedAttribute")

// The values of kVFileManagerFileType.
#define kVFileManagerFileTypeFIFO VSTR("kVFileManagerFileTypeFIFO")
#define kVFileManagerFileTypeCharacterSpecial VSTR("kVFileManagerFileTypeCharacterSpecial")
#define kVFileManagerFileTypeDirectory VSTR("kVFileManagerFileTypeDirectory")
#define kVFileManagerFileTypeBlockSpecial VSTR("kVFileManagerFileTypeBlockSpecial")
#define kVFileManagerFileTypeRegular VSTR("kVFileManagerFileTypeRegular")
#define kVFileManagerFileTypeSymbolicLink VSTR("kVFileManagerFileTypeSymbolicLink")
#define kVFileManagerFileTypeSocket VSTR("kVFileManagerFileTypeSocket")
#define kVFileManagerFileTypeUnknown VSTR("kVFileManagerFileTypeUnknown")

// The file-system service: whole files, folders and trees, listings,
// attributes, copies, moves and links. The process-wide instance is the class
// registry's singleton of this interface (defaultManager); the manager keeps
// no state and may be used from any thread, each operation as atomic as the
// system calls under it. A path is invalid when it is null or empty. Failures
// are result codes, and most are logged under the module "FileManagerPosix".
//
// Paths are the system's own: absolute macOS paths that the product names are
// mapped onto the host root where they are named, not here.
class VFileManager : public VObject {
    V_OBJECT(VFileManager, VObject)
public:
    static VSmartPtr<VFileManager> defaultManager();

    // The whole file; an empty data object for an empty file; empty when it
    // cannot be opened or read, or holds 2,147,483,647 bytes or more.
    virtual VSmartPtr<VData> contentsAtPath(const VSmartPtr<VString>& path);
    // Creates or truncates the file (mode 0644) and writes the data: 0 or -1.
    virtual VResult createFileAtPath(const VSmartPtr<VString>& path, const VSmartPtr<VData>& data);
    // The mode is kVFilePosixPermissions of the attributes, else 0777.
    virtual VResult createDirectoryAtPath(const VSmartPtr<VString>& path, bool withIntermediates,
        const VSmartPtr<VDictionary>& attributes) = 0;
    virtual bool fileExistsAtPath(const VSmartPtr<VString>& path, bool* isDirectory);
    virtual bool fileExistsAtPathTraversing(const VSmartPtr<VString>& path, bool traverseLink, bool* isDirectory) = 0;
    virtual bool isSymbolicLinkAtPath(const VSmartPtr<VString>& path);
    // The item itself (links are not followed); on failure empty, with the
    // error stored when a holder is given.
    virtual VSmartPtr<VMutableDictionary> attributesOfItemAtPath(const VSmartPtr<VString>& path, VSmartPtr<VError>* error) = 0;
    virtual VResult setAttributesOfItemAtPath(const VSmartPtr<VDictionary>& attributes, const VSmartPtr<VString>& path);
    // A folder goes with everything in it.
    virtual VResult removeItemAtPath(const VSmartPtr<VString>& path) = 0;
    // The names, without "." and "..", in the order the system gives them.
    virtual VSmartPtr<VMutableArray> contentsOfDirectoryAtPath(const VSmartPtr<VString>& path, VSmartPtr<VError>* error) = 0;
    virtual VSmartPtr<VDirectoryEnumerator> enumeratorAtPath(const VSmartPtr<VString>& path);
    virtual VResult createEnumeratorAtPath(const VSmartPtr<VString>& path, VSmartPtr<VDirectoryEnumerator>& enumerator) = 0;
    virtual VResult copyItemAtPath(const VSmartPtr<VString>& source, const VSmartPtr<VString>& destination);
    virtual VResult moveItemAtPath(const VSmartPtr<VString>& source, const VSmartPtr<VString>& destination);
    virtual VResult createSymbolicLinkAtPath(const VSmartPtr<VString>& path, const VSmartPtr<VString>& destination);
    virtual VResult destinationOfSymbolicLinkAtPath(const VSmartPtr<VString>& path, VSmartPtr<VString>& destination);
    // Unlocks a locked item.
    virtual VResult clearNodeFlagsAtPath(const VSmartPtr<VString>& path);
    virtual VResult createFileHandleForReadingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle);
    virtual VResult createFileHandleForWritingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle);
    virtual VResult createFileHandleForAppendingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle);
    // Security-scoped bookmarks: -1 where the system has none.
    virtual VResult startAccessingSecurityScopedBookmark(const VSmartPtr<VData>& bookmark, VSmartPtr<VString>& path);
    virtual VResult stopAccessingSecurityScopedBookmark(const VSmartPtr<VData>& bookmark);
    virtual VResult resolveBookmark(const VSmartPtr<VData>& bookmark, VSmartPtr<VString>& path);
    virtual VResult createSecurityScopedBookmark(const VSmartPtr<VString>& path, VSmartPtr<VData>& bookmark);

protected:
    VFileManager() = default;
    ~VFileManager() override = default;
};

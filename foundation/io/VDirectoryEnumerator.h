#pragma once

#include "foundation/base/VEnumerator.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>
#include <dirent.h>

class VFileManager;
class VMutableDictionary;
class VString;

// The names of one folder, one at a time (not a tree), with the size, type
// and attributes of the current one. The folder stays open until the
// enumerator goes. One user at a time.
class VDirectoryEnumerator : public VEnumerator {
    V_OBJECT(VDirectoryEnumerator, VEnumerator)
public:
    // The next name (a VString), empty at the end.
    VSmartPtr<VObject> nextObject() override = 0;
    // The current item's size (links not followed), -1 when it cannot be told.
    virtual int64_t fileSize() = 0;
    // One of the kVFileManagerFileType values.
    virtual VSmartPtr<VString> fileType() = 0;
    virtual VSmartPtr<VMutableDictionary> fileAttributes() = 0;

protected:
    VDirectoryEnumerator() = default;
    ~VDirectoryEnumerator() override = default;
};

class VDirectoryEnumeratorPosix : public VDirectoryEnumerator {
    V_OBJECT(VDirectoryEnumeratorPosix, VDirectoryEnumerator)
public:
    VDirectoryEnumeratorPosix(const VSmartPtr<VString>& path, VFileManager* manager);
    ~VDirectoryEnumeratorPosix() override;

    // Opens the folder: 0 or the system's failure.
    VResult open();

    VSmartPtr<VObject> nextObject() override;
    int64_t fileSize() override;
    VSmartPtr<VString> fileType() override;
    VSmartPtr<VMutableDictionary> fileAttributes() override;

private:
    VSmartPtr<VString> itemPath();

    VSmartPtr<VString> m_path;
    VSmartPtr<VFileManager> m_manager;
    DIR* m_directory = nullptr;
    struct dirent* m_entry = nullptr;
    VSmartPtr<VString> m_name;
    VSmartPtr<VMutableDictionary> m_attributes;
    int64_t m_size = -1;
};

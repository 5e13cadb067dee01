#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <string>

class KTPFileServerShare;
class VDirectoryEnumerator;
class VFileHandle;

// A file opened on the file channel: its resolved path, its handle and the
// share it lies in. Dropping the entry drops the handle, which closes the
// file. Owned by the module's table of open files, used under the module
// lock.
class KTPFileServerFileEntry : public VObject {
    V_OBJECT(KTPFileServerFileEntry, VObject)
public:
    KTPFileServerFileEntry(const std::string& path, const VSmartPtr<VFileHandle>& handle,
        const VSmartPtr<KTPFileServerShare>& share);
    ~KTPFileServerFileEntry() override;

    const std::string& path() const { return m_path; }
    const VSmartPtr<VFileHandle>& handle() const { return m_handle; }
    const VSmartPtr<KTPFileServerShare>& share() const { return m_share; }

    // Gives the file to its share's owner, when the share names one.
    void applyShareOwner();

private:
    std::string m_path;
    VSmartPtr<VFileHandle> m_handle;
    VSmartPtr<KTPFileServerShare> m_share;
};

// A folder opened on the file channel: its resolved path and the file
// manager's enumerator of it, which keeps its place between listing
// requests. An entry taken from the enumerator that did not fit into a
// reply waits here for the next one. Owned by the module's table of open
// folders, used under the module lock.
class KTPFileServerDirEnum : public VObject {
    V_OBJECT(KTPFileServerDirEnum, VObject)
public:
    KTPFileServerDirEnum(const std::string& path, const VSmartPtr<VDirectoryEnumerator>& enumerator);
    ~KTPFileServerDirEnum() override;

    const std::string& path() const { return m_path; }
    const VSmartPtr<VDirectoryEnumerator>& enumerator() const { return m_enumerator; }

    std::string pendingEntry;
    bool hasPendingEntry = false;

private:
    std::string m_path;
    VSmartPtr<VDirectoryEnumerator> m_enumerator;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <string>
#include <vector>

class VDictionary;
class VFileHandle;

// One receive session of the file channel: the client sends a tree and the
// module builds it below a destination folder. The session keeps an open
// descriptor of every folder from the destination down to the current one,
// and every item is made relative to the current folder's descriptor with
// the name alone, so no link met on the way (or planted meanwhile) leads a
// received item out of the destination. Owned by the module's table of
// receive sessions; its handlers run on the channel's data thread under the
// module lock, its fields under its own lock.
class KTPFileServerSession : public VObject {
    V_OBJECT(KTPFileServerSession, VObject)
public:
    // Folders below the destination a session may enter.
    static constexpr int64_t kMaximumDepth = 256;

    explicit KTPFileServerSession(int64_t number);
    ~KTPFileServerSession() override;

    // Opens the destination folder itself (not a link to it).
    VResult openDestination(const std::string& path);

    int64_t number() const { return m_number; }
    std::string currentFolder();
    int64_t depth();
    // The descriptor of the current folder.
    int currentFolderDescriptor();

    // Replaces the current file (the old handle goes, which closes it) and
    // sets written to 0; a null handle clears it. The dates of the item's
    // attributes are set again when the file is closed, as writing it moved
    // them.
    void setCurrentFile(const VSmartPtr<VFileHandle>& handle, const std::string& name, int64_t expected,
        const VSmartPtr<VDictionary>& attributes = nullptr);
    VSmartPtr<VFileHandle> currentFile();
    std::string currentFilePath();
    int64_t written();
    int64_t expected();
    void addWritten(int64_t count);
    // Removes the current file from its folder after clearing it: for a file
    // left incomplete by a cancel.
    VResult removeCurrentFile();

    // Enters the folder of that name below the current one: -1 past the
    // depth limit, else 0 or the failure of opening it.
    // The folder's dates are set again when it is left, as the items made in
    // it moved them.
    VResult enterFolder(const std::string& name, const VSmartPtr<VDictionary>& attributes = nullptr);
    void leaveFolder();

    bool isCancelled();
    void setCancelled();

    // The resolved path of the share the session writes into; links it
    // creates may point only inside it. Set before the session is shared.
    void setShareRoot(const std::string& root) { m_shareRoot = root; }
    const std::string& shareRoot() const { return m_shareRoot; }

private:
    std::string m_shareRoot;
    VMutexInlineRec m_lock;
    const int64_t m_number;
    std::vector<std::string> m_folders;
    std::vector<int> m_descriptors;
    std::vector<VSmartPtr<VDictionary>> m_folderAttributes;
    VSmartPtr<VFileHandle> m_currentFile;
    VSmartPtr<VDictionary> m_currentFileAttributes;
    std::string m_currentFileName;
    std::string m_currentFilePath;
    // The folder descriptor the current file was made in.
    int m_currentFileFolder = -1;
    int64_t m_written = 0;
    int64_t m_expected = 0;
    bool m_cancelled = false;
};

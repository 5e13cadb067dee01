/*
 * Keeps an opened file or folder alive between requests. The constructors only store what they are
 * given and open or check nothing, so a caller passes in a handle or enumerator that is already
 * open. Changing a file's owner is a separate step on that handle.
 */
#include "Engine/KTP/FT/KTPFileServerFileEntry.h"

#include "Engine/KTP/FT/KTPFTUtils.h"
#include "Engine/KTP/FT/KTPFileServerShare.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/io/VDirectoryEnumerator.h"
#include "foundation/io/VFileHandle.h"

KTPFileServerFileEntry::KTPFileServerFileEntry(const std::string& path, const VSmartPtr<VFileHandle>& handle,
    const VSmartPtr<KTPFileServerShare>& share)
    : m_path(path)
    , m_handle(handle)
    , m_share(share)
{
}

KTPFileServerFileEntry::~KTPFileServerFileEntry() = default;

void KTPFileServerFileEntry::applyShareOwner()
{
    if (!m_share || m_share->owner().empty())
        return;
    // The open file itself: its path may lead somewhere else by now.
    VResult result = m_handle ? KTPFTUtils::setOwnerAt(m_handle->fileDescriptor(), std::string(), m_share->owner())
                              : VResult(kVResultFail);
    // A missing handle ends up here as a failure too. The caller gets no result, so the log line
    // is the only trace.
    if (result.isFailure())
        logMessage("KTPFileServerFileEntry", this, 1, "failed to set file owner, err %d", int(result.code()));
}

KTPFileServerDirEnum::KTPFileServerDirEnum(const std::string& path, const VSmartPtr<VDirectoryEnumerator>& enumerator)
    : m_path(path)
    , m_enumerator(enumerator)
{
}

KTPFileServerDirEnum::~KTPFileServerDirEnum() = default;

/*
 * Walks one folder with readdir and answers questions about the entry it stopped at. open must
 * succeed before nextObject gives anything. Each nextObject call drops what was known of the
 * previous entry and then sets the name and the entry together, and the size, type and attribute
 * methods work from these. They go back to the file system only when asked.
 */
#include "foundation/io/VDirectoryEnumerator.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VResult.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VFileManager.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VResultPosix.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

VString* typeOfEntry(unsigned char type)
{
    switch (type) {
    case DT_FIFO:
        return kVFileManagerFileTypeFIFO;
    case DT_CHR:
        return kVFileManagerFileTypeCharacterSpecial;
    case DT_DIR:
        return kVFileManagerFileTypeDirectory;
    case DT_BLK:
        return kVFileManagerFileTypeBlockSpecial;
    case DT_REG:
        return kVFileManagerFileTypeRegular;
    case DT_LNK:
        return kVFileManagerFileTypeSymbolicLink;
    case DT_SOCK:
        return kVFileManagerFileTypeSocket;
    default:
        return kVFileManagerFileTypeUnknown;
    }
}

// Turns the type bits of a mode into the DT_ value that a listing would have given, so that both
// sources end in typeOfEntry.
unsigned char entryTypeOfMode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return DT_FIFO;
    case S_IFCHR:
        return DT_CHR;
    case S_IFDIR:
        return DT_DIR;
    case S_IFBLK:
        return DT_BLK;
    case S_IFREG:
        return DT_REG;
    case S_IFLNK:
        return DT_LNK;
    case S_IFSOCK:
        return DT_SOCK;
    default:
        return DT_UNKNOWN;
    }
}

}

VDirectoryEnumeratorPosix::VDirectoryEnumeratorPosix(const VSmartPtr<VString>& path, VFileManager* manager)
    : m_path(path), m_manager(manager)
{
}

VDirectoryEnumeratorPosix::~VDirectoryEnumeratorPosix()
{
    if (m_directory && closedir(m_directory) != 0) {
        logMessage("VDirectoryEnumeratorPosix", this, 1, "closedir() error: %s.",
            resultCodeName(VResultPosix::lastError().m_code));
    }
}

VResult VDirectoryEnumeratorPosix::open()
{
    const char* text = m_path && m_path->length() ? m_path->fileSystemRepresentation() : nullptr;
    if (!text || !*text)
        return kVResultFileNoSuchFile;
    m_directory = opendir(text);
    if (!m_directory)
        return VResultPosix::lastError();
    return 0;
}

// Needs a current name, so callers check m_name or m_entry first.
VSmartPtr<VString> VDirectoryEnumeratorPosix::itemPath()
{
    return m_path->stringByAppendingPathComponent(m_name);
}

VSmartPtr<VObject> VDirectoryEnumeratorPosix::nextObject()
{
    // Cleared before reading on, so that after the last entry the other methods answer -1 or null
    // instead of the last item's values.
    m_attributes.reset();
    m_name.reset();
    m_size = -1;
    m_entry = nullptr;
    if (!m_directory)
        return nullptr;
    // The entry belongs to the directory stream and the next readdir may overwrite it, so m_entry
    // is good for the current item only.
    while (struct dirent* entry = readdir(m_directory)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        VSmartPtr<VString> name = VString::stringWithCString(entry->d_name, kVStringEncodingUTF8);
        // A name that is not text cannot be named back to the system.
        if (!name)
            continue;
        m_entry = entry;
        m_name = name;
        return name;
    }
    return nullptr;
}

int64_t VDirectoryEnumeratorPosix::fileSize()
{
    // A size once found is reused; a failed lstat leaves -1, so the next call tries again.
    if (m_size >= 0 || !m_name)
        return m_size;
    VSmartPtr<VString> path = itemPath();
    const char* text = path ? path->fileSystemRepresentation() : nullptr;
    struct stat status;
    if (text && lstat(text, &status) == 0)
        m_size = int64_t(status.st_size);
    return m_size;
}

VSmartPtr<VString> VDirectoryEnumeratorPosix::fileType()
{
    if (!m_entry)
        return nullptr;
    unsigned char type = m_entry->d_type;
    // Some file systems leave the type out of their listings.
    if (type == DT_UNKNOWN) {
        VSmartPtr<VString> path = itemPath();
        const char* text = path ? path->fileSystemRepresentation() : nullptr;
        struct stat status;
        // If lstat fails as well, the type stays DT_UNKNOWN and the unknown type is answered.
        if (text && lstat(text, &status) == 0)
            type = entryTypeOfMode(status.st_mode);
    }
    return typeOfEntry(type);
}

VSmartPtr<VMutableDictionary> VDirectoryEnumeratorPosix::fileAttributes()
{
    // Fetched once per item, but a null answer is not remembered and is asked for again.
    if (!m_attributes && m_name && m_manager)
        m_attributes = m_manager->attributesOfItemAtPath(itemPath(), nullptr);
    return m_attributes;
}

#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VFileManager;
class VFileOutputStream;
class VString;

// The output stream under a program's log file. It appends to the file and,
// once the file has grown past the size limit, renames it to the path
// followed by ".1", shifts the older copies one number up (".1" is the
// newest, ".maxCopies" the oldest, which is dropped) and starts a new file.
// The limit is tested after each write, so a file may pass it by the size of
// its last entry. Every file it opens is made mode 0600: a log tells who
// connected from where.
//
// Writes come from every thread that logs; the recursive mutex serialises
// writing, counting and rotating. A file that cannot be opened costs a
// console line per write and the entry; the next write tries again.
class VOutputStreamFileRotate : public VOutputStream {
    V_OBJECT(VOutputStreamFileRotate, VOutputStream)
public:
    static constexpr int64_t kDefaultMaxSize = 0x100000;
    static constexpr int64_t kDefaultMaxCopies = 5;

    VOutputStreamFileRotate();
    ~VOutputStreamFileRotate() override;

    // Keeps the three values and opens the file: 0 or -1.
    [[nodiscard]] VResult openFile(const VSmartPtr<VString>& path, int64_t maxSize, int64_t maxCopies);

    VResult write(const void* bytes, uint64_t length) override;
    void close() override;

private:
    VResult open();
    VResult writeLocked(const void* bytes, uint64_t length);
    VResult rotateIfNeeded();
    VResult shiftCopies(int64_t number);
    VSmartPtr<VString> copyPath(int64_t number) const;

    VMutexInlineRec m_rotateMutex;
    VSmartPtr<VString> m_path;
    int64_t m_maxSize = kDefaultMaxSize;
    int64_t m_maxCopies = kDefaultMaxCopies;
    VSmartPtr<VFileOutputStream> m_stream;
    int64_t m_currentSize = 0;
    bool m_writing = false;
    VSmartPtr<VFileManager> m_fileManager;
};

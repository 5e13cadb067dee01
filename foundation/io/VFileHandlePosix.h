#pragma once

#include "foundation/io/VFileHandle.h"
#include "foundation/threads/VMutex.h"

// The file handle on a POSIX descriptor (see VFileHandle). Descriptors that
// it opens itself are not inherited by child processes.
class VFileHandlePosix : public VFileHandle {
    V_OBJECT(VFileHandlePosix, VFileHandle)
public:
    VFileHandlePosix(int32_t descriptor, bool closeOnRelease);
    ~VFileHandlePosix() override;

    VResult waitForData(double seconds) override;
    VResult read(void* buffer, uint64_t size, int64_t* count) override;
    VResult write(const void* bytes, uint64_t length, int64_t* count) override;
    int64_t seekToEndOfFile() override;
    VResult seekToFileOffset(uint64_t offset) override;
    int64_t offsetInFile() override;
    VResult unsupportedOperation() override;
    VSmartPtr<VMutableData> readDataToEndOfFile() override;
    VResult synchronizeFile() override;
    VResult closeFile() override;
    int32_t fileDescriptor() override;

    // open(2) with the close-on-exec flag added; retried when interrupted.
    static int32_t openDescriptor(const char* path, int flags, int mode);
    // The result code of the calling thread's errno.
    static VResult lastErrorCode();

private:
    VMutexInlineRec m_mutex;
    bool m_closeOnRelease;
    int32_t m_fd;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/MRunLoopSource.h"

#include <cstdint>

class VMutableData;
class VString;

// An open file descriptor with result-coded operations: files, pipes and the
// standard descriptors. A run loop can watch it through its
// MRunLoopSourceNative interface, which reports the descriptor.
//
// Every operation of the POSIX handle runs under the handle's mutex, except
// that waitForData lets go of it while it waits, so that closeFile from
// another thread ends the wait (with -3) within half a second. The descriptor
// is closed by closeFile or, unless the handle wraps a descriptor it must not
// close, when the last reference goes.
//
// Paths are handed to the system as their file-system representation. The
// makers answer an empty holder (or the errno result code) when the file
// cannot be opened; a file created for writing gets mode 0644.
class VFileHandle : public VObject, public MRunLoopSourceNative {
    V_OBJECT(VFileHandle, VObject, MRunLoopSourceNative)
public:
    // 0 readable, -102 nothing within the time, -103 hang-up, -3 closed
    // meanwhile, -120 no descriptor; a negative time waits without limit.
    virtual VResult waitForData(double seconds) = 0;
    // Reads at most size bytes once; count receives the system's answer (also
    // when negative). -103 for 0 bytes.
    virtual VResult read(void* buffer, uint64_t size, int64_t* count) = 0;
    // Writes once; count receives the bytes written, which may be fewer.
    virtual VResult write(const void* bytes, uint64_t length, int64_t* count) = 0;
    // The new offset, or -1.
    virtual int64_t seekToEndOfFile() = 0;
    virtual VResult seekToFileOffset(uint64_t offset) = 0;
    virtual int64_t offsetInFile() = 0;
    virtual VResult unsupportedOperation() = 0;
    // What is left from the offset to the end of the file, read once; empty
    // on any failure and when nothing is left.
    virtual VSmartPtr<VMutableData> readDataToEndOfFile();
    virtual VResult synchronizeFile() = 0;
    virtual VResult closeFile() = 0;
    // -1 once closed.
    virtual int32_t fileDescriptor() = 0;

    int32_t nativeHandle() override { return fileDescriptor(); }

    static VSmartPtr<VFileHandle> fileHandleForReadingAtPath(const VSmartPtr<VString>& path);
    static VSmartPtr<VFileHandle> fileHandleForWritingAtPath(const VSmartPtr<VString>& path);
    // The file must exist.
    static VSmartPtr<VFileHandle> fileHandleForAppendingAtPath(const VSmartPtr<VString>& path);
    static VSmartPtr<VFileHandle> fileHandleWithFileDescriptor(int32_t descriptor, bool closeOnRelease);
    static VSmartPtr<VFileHandle> fileHandleWithStandardInput();
    static VSmartPtr<VFileHandle> fileHandleWithStandardOutput();
    static VSmartPtr<VFileHandle> fileHandleWithStandardError();

    static VResult createFileHandleForReadingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle);
    static VResult createFileForWritingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle);
    static VResult createFileHandleForAppendingAtPath(const VSmartPtr<VString>& path, VSmartPtr<VFileHandle>& handle);
    static VResult createWithFileDescriptor(int32_t descriptor, bool closeOnRelease, VSmartPtr<VFileHandle>& handle);

protected:
    VFileHandle() = default;
    ~VFileHandle() override = default;
};

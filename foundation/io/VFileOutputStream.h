#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/MOutputStreamFlush.h"
#include "foundation/io/VOutputStream.h"

class VFileHandle;
class VString;

// An output stream over a file handle: log files, the console's standard
// output, property-list files and the standard input of child processes.
// write forwards to the handle once; a short write is -103 and is not
// retried. close only marks the stream closed: the descriptor goes with the
// handle. The written count is not kept.
class VFileOutputStream : public VOutputStream, public MOutputStreamFlush {
    V_OBJECT(VFileOutputStream, VOutputStream, MOutputStreamFlush)
public:
    VFileOutputStream();
    ~VFileOutputStream() override;

    static VSmartPtr<VFileOutputStream> outputStreamWithFileHandle(const VSmartPtr<VFileHandle>& handle);
    // Over descriptor 1, which the stream never closes.
    static VSmartPtr<VFileOutputStream> outputStreamWithStandardOutput();
    static VSmartPtr<VFileOutputStream> outputStream();
    // Creates or truncates the file (mode 0644).
    static VSmartPtr<VFileOutputStream> outputStreamToPath(const VSmartPtr<VString>& path);
    static VResult openOutputStreamToPath(const VSmartPtr<VString>& path, VSmartPtr<VFileOutputStream>& stream);

    VResult write(const void* bytes, uint64_t length) override;

    VResult setFileHandle(const VSmartPtr<VFileHandle>& handle);
    VResult openForWriting(const VSmartPtr<VString>& path);
    VResult flush() override;
    VResult seekToOffset(int64_t offset);
    int64_t offset();
    int64_t seekToEnd();

    VSmartPtr<VFileHandle> fileHandle();

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VFileHandle> m_handle;
};

#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/MStreamSeeking.h"
#include "foundation/io/VInputStream.h"

class VFileHandle;
class VString;

// An input stream over a file handle: files, and the pipes through which the
// output of child processes arrives. Every operation forwards to the handle.
// read never blocks: it first asks the handle whether bytes (or the end) are
// there, so a reader on an idle pipe waits in waitReadable, where cancel
// (which closes the handle) reaches it within half a second.
class VFileInputStream : public VInputStream, public MStreamSeeking {
    V_OBJECT(VFileInputStream, VInputStream, MStreamSeeking)
public:
    VFileInputStream();
    ~VFileInputStream() override;

    static VSmartPtr<VFileInputStream> createWithFileHandle(const VSmartPtr<VFileHandle>& handle);
    static VSmartPtr<VFileInputStream> inputStreamWithFileHandle(const VSmartPtr<VFileHandle>& handle);
    static VSmartPtr<VFileInputStream> inputStreamWithPath(const VSmartPtr<VString>& path);
    static VResult openInputStreamWithPath(const VSmartPtr<VString>& path, VSmartPtr<VFileInputStream>& stream);
    static VSmartPtr<VFileInputStream> inputStream();

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    void cancel() override;
    VSmartPtr<MRunLoopSource> runLoopSource() override;

    VResult setFileHandle(const VSmartPtr<VFileHandle>& handle);
    VResult openForReading(const VSmartPtr<VString>& path);

    VResult seekToOffset(int64_t offset) override;
    int64_t offset() override;
    int64_t seekToEnd() override;

    VSmartPtr<VFileHandle> fileHandle();

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VFileHandle> m_handle;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class MDownloadQueueDelegate;
class VData;
class VFileHandle;
class VHTTPResponse;
class VMutableData;
class VString;

// One download of the queue: the URL, what its creator attached, the
// response and the body so far, kept in memory or written to a file. Used on
// the queue's thread only.
class VDownloadQueueItem : public VObject {
    V_OBJECT(VDownloadQueueItem, VObject)
public:
    VDownloadQueueItem();
    ~VDownloadQueueItem() override;

    // An item that keeps its body in a new, empty buffer.
    static VSmartPtr<VDownloadQueueItem> initWithURL(const VSmartPtr<VString>& url, const VSmartPtr<VObject>& userInfo);
    // An item that writes its body to the path (created or truncated, 0644).
    static VSmartPtr<VDownloadQueueItem> initWithURLAndPath(const VSmartPtr<VString>& url,
        const VSmartPtr<VString>& destinationPath, const VSmartPtr<VObject>& userInfo);

    VSmartPtr<VString> url() const { return m_url; }
    VSmartPtr<VObject> userInfo() const { return m_userInfo; }
    VSmartPtr<VHTTPResponse> response() const;
    void setResponse(const VSmartPtr<VHTTPResponse>& response);
    MDownloadQueueDelegate* delegate() const { return m_delegate; }
    void setDelegate(MDownloadQueueDelegate* delegate) { m_delegate = delegate; }
    int64_t receivedLength() const { return m_receivedLength; }
    VSmartPtr<VString> destinationPath() const { return m_destinationPath; }
    // The body, for items without a destination path.
    VSmartPtr<VMutableData> buffer() const;

    // The response's "content-length" as a decimal, or -1.
    int64_t expectedContentLength() const;
    // Stores the data in the file or the buffer: 0, the file's error, or -1 for
    // a short write.
    [[nodiscard]] VResult appendData(const VSmartPtr<VData>& data);
    void closeFile();
    // Closes the file and removes it.
    void discardFile();

private:
    VSmartPtr<VString> m_url;
    VSmartPtr<VObject> m_userInfo;
    VSmartPtr<VHTTPResponse> m_response;
    // Not retained: the delegate outlives its items.
    MDownloadQueueDelegate* m_delegate = nullptr;
    int64_t m_receivedLength = 0;
    VSmartPtr<VString> m_destinationPath;
    VSmartPtr<VFileHandle> m_fileHandle;
    VSmartPtr<VMutableData> m_buffer;
};

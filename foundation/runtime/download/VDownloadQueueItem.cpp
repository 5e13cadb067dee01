/*
 * Holds the state of one download and stores its body, in memory or in a file depending on which
 * of the two factory methods made it. The queue passes each piece to appendData, then ends a
 * finished download with closeFile and a cancelled one with discardFile. The file is created by
 * the first piece, not with the item.
 */
#include "foundation/runtime/download/VDownloadQueueItem.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileManager.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/text/VString.h"

VDownloadQueueItem::VDownloadQueueItem() = default;

VDownloadQueueItem::~VDownloadQueueItem()
{
    closeFile();
}

VSmartPtr<VDownloadQueueItem> VDownloadQueueItem::initWithURL(const VSmartPtr<VString>& url,
    const VSmartPtr<VObject>& userInfo)
{
    VSmartPtr<VDownloadQueueItem> item = newObject<VDownloadQueueItem>();
    item->m_url = url;
    item->m_userInfo = userInfo;
    item->m_buffer = VMutableData::data();
    return item;
}

VSmartPtr<VDownloadQueueItem> VDownloadQueueItem::initWithURLAndPath(const VSmartPtr<VString>& url,
    const VSmartPtr<VString>& destinationPath, const VSmartPtr<VObject>& userInfo)
{
    VSmartPtr<VDownloadQueueItem> item = newObject<VDownloadQueueItem>();
    item->m_url = url;
    item->m_userInfo = userInfo;
    // No buffer is made here, so buffer() returns null for such an item.
    item->m_destinationPath = destinationPath;
    return item;
}

VSmartPtr<VHTTPResponse> VDownloadQueueItem::response() const
{
    return m_response;
}

void VDownloadQueueItem::setResponse(const VSmartPtr<VHTTPResponse>& response)
{
    m_response = response;
}

VSmartPtr<VMutableData> VDownloadQueueItem::buffer() const
{
    return m_buffer;
}

int64_t VDownloadQueueItem::expectedContentLength() const
{
    if (!m_response || !m_response->header())
        return -1;
    VSmartPtr<VString> value = m_response->header()->valueForName(VSTR("content-length"));
    int64_t length = 0;
    // A missing or unreadable value gives -1, just like a missing response, while 0 is a real
    // length.
    if (!value || value->getLongLongValue(&length, 10) != 0)
        return -1;
    return length;
}

VResult VDownloadQueueItem::appendData(const VSmartPtr<VData>& data)
{
    uint64_t length = data ? data->length() : 0;
    if (m_destinationPath) {
        // The handle stays open between pieces. Once closeFile has emptied it, a further piece
        // would create the file anew, so nothing may be appended after closing.
        if (!m_fileHandle) {
            VSmartPtr<VFileHandle> handle;
            VResult result = VFileHandle::createFileForWritingAtPath(m_destinationPath, handle);
            if (result != 0)
                return result;
            m_fileHandle = handle;
        }
        if (length) {
            int64_t written = 0;
            VResult result = m_fileHandle->write(data->bytes(), length, &written);
            if (result != 0)
                return result;
            if (written != int64_t(length))
                return kVResultFail;
        }
    } else if (m_buffer) {
        m_buffer->appendData(data.get());
    }
    // Not reached when a write fails or falls short: after 100 stored bytes, a failed piece of 50
    // leaves the count at 100.
    m_receivedLength += int64_t(length);
    return 0;
}

void VDownloadQueueItem::closeFile()
{
    // Moving the handle out makes a second call, such as the destructor's, do nothing.
    if (VSmartPtr<VFileHandle> handle = std::move(m_fileHandle))
        (void)handle->closeFile();
}

void VDownloadQueueItem::discardFile()
{
    closeFile();
    if (m_destinationPath)
        (void)VFileManager::defaultManager()->removeItemAtPath(m_destinationPath);
}

V_REGISTER_CLASS(VDownloadQueueItem)

/*
 * Runs one HTTP download at a time and feeds its body to the item at the head of the list, which
 * stays there until the download has ended. startNext opens a connection for that item, and the
 * connection's signals come back through the handler methods. A finish or a failure removes the
 * item, lets the connection go, tells the delegate and calls startNext again. The busy flag and
 * the current connection together decide whether a signal still counts, so both must change in
 * step with the list.
 */
#include "foundation/runtime/download/VDownloadQueue.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VError.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPConnection.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

namespace {

const char* const kModule = "DownloadQueueItem";

bool isHTTPS(const VHTTPRequest* request)
{
    VSmartPtr<VURL> url = request ? request->url() : nullptr;
    VSmartPtr<VString> scheme = url ? url->scheme() : nullptr;
    return scheme && scheme->compareWithOptions(VSTR("https"), kVStringCompareCaseInsensitive) == 0;
}

}

VDownloadQueue::VDownloadQueue()
    : m_items(VMutableArray::array())
{
}

VDownloadQueue::~VDownloadQueue()
{
    // The listeners and the redirect handler are bound to this object, so they are taken off
    // before it goes away.
    dropConnection();
}

VSmartPtr<VDownloadQueue> VDownloadQueue::init()
{
    return newObject<VDownloadQueue>();
}

void VDownloadQueue::setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager)
{
    m_cookieManager = manager;
}

int64_t VDownloadQueue::count() const
{
    return m_items->count();
}

void VDownloadQueue::addItem(const VSmartPtr<VDownloadQueueItem>& item, MDownloadQueueDelegate* delegate)
{
    if (!item)
        return;
    item->setDelegate(delegate);
    m_items->addObject(item);
    startNext();
}

void VDownloadQueue::dropConnection()
{
    // The member is emptied before cancel, so a signal raised during the cancelling no longer
    // matches in currentItem and is ignored; a second call finds null and returns.
    VSmartPtr<VHTTPConnection> connection = std::move(m_connection);
    if (!connection)
        return;
    connection->cancel();
    connection->setRedirectHandler(nullptr);
    connection->responseReceived().removeTarget(this);
    connection->dataReceived().removeTarget(this);
    connection->finished().removeTarget(this);
    connection->failed().removeTarget(this);
}

void VDownloadQueue::startNext()
{
    // A delegate may release the last outside reference to the queue in its callback, and the loop
    // still uses the members afterwards.
    VSmartPtr<VDownloadQueue> protectedThis(this);
    while (m_items->count() > 0 && !m_busy) {
        VSmartPtr<VDownloadQueueItem> item(vCast<VDownloadQueueItem>(m_items->rawObjectAtIndex(0)));
        logMessage(kModule, this, 3, "starting [%N].", item->url().get());
        VSmartPtr<VURL> url = item->url() ? VURL::URLWithString(item->url()) : nullptr;
        VSmartPtr<VHTTPRequest> request
            = url ? VHTTPRequest::requestWithURL(url, nullptr) : nullptr;
        VSmartPtr<VHTTPConnection> connection = request ? VHTTPConnection::connectionWithRequest(request, 0) : nullptr;
        if (!connection) {
            // Removed before the delegate is told, so the callback may add items: its nested
            // startNext can begin one, and the busy flag then ends this loop.
            m_items->removeObjectAtIndex(0);
            if (MDownloadQueueDelegate* delegate = item->delegate())
                delegate->downloadQueueDidFail(this, item.get(), kResultBadResponse);
            continue;
        }
        dropConnection();
        m_connection = connection;
        // The refusal belongs to one connection; left set, it would turn a later item's ordinary
        // failure into -600.
        m_redirectRefused = false;
        connection->responseReceived().addMemberListener(this, &VDownloadQueue::onResponse);
        connection->dataReceived().addMemberListener(this, &VDownloadQueue::onData);
        connection->finished().addMemberListener(this, &VDownloadQueue::onFinished);
        connection->failed().addMemberListener(this, &VDownloadQueue::onFailed);
        connection->setRedirectHandler(VHTTPRedirectHandler::handlerWithMember(this, &VDownloadQueue::onRedirect));
        connection->setCookieManager(m_cookieManager);
        // Set before start, because currentItem turns away signals while the queue is not busy,
        // including those raised inside start.
        m_busy = true;
        connection->start();
        return;
    }
}

VSmartPtr<VDownloadQueueItem> VDownloadQueue::currentItem(VHTTPConnection* connection) const
{
    if (m_items->count() == 0 || !m_busy || connection != m_connection.get())
        return nullptr;
    return VSmartPtr<VDownloadQueueItem>(vCast<VDownloadQueueItem>(m_items->rawObjectAtIndex(0)));
}

void VDownloadQueue::failCurrent(const VSmartPtr<VDownloadQueueItem>& item, VResult code)
{
    m_items->removeObjectAtIndex(0);
    // The connection may still be delivering the body: it is stopped before
    // the next item starts, so nothing of it reaches that item.
    dropConnection();
    // From here an addItem in the delegate's callback can start the next download itself; the
    // startNext below then finds the queue busy and does nothing.
    m_busy = false;
    if (MDownloadQueueDelegate* delegate = item->delegate())
        delegate->downloadQueueDidFail(this, item.get(), code);
    startNext();
}

void VDownloadQueue::onResponse(VHTTPConnection* connection, VSmartPtr<VHTTPResponse> response)
{
    VSmartPtr<VDownloadQueueItem> item = currentItem(connection);
    if (!item)
        return;
    VSmartPtr<VDownloadQueue> protectedThis(this);
    // Stored before the check, so the delegate of a rejected item can still read the status. A
    // missing response counts as status 0 and fails; 200 and 206 pass, 304 and 404 do not.
    item->setResponse(response);
    int32_t status = response ? response->statusCode() : 0;
    if (status < 200 || status > 206)
        failCurrent(item, kResultBadResponse);
}

void VDownloadQueue::onData(VHTTPConnection* connection, VSmartPtr<VData> data)
{
    VSmartPtr<VDownloadQueueItem> item = currentItem(connection);
    if (!item)
        return;
    VSmartPtr<VDownloadQueue> protectedThis(this);
    VResult result = item->appendData(data);
    if (result != 0) {
        logMessage(kModule, this, 3, "failed to write %N, error %s.", item->url().get(), resultCodeName(result));
        failCurrent(item, kResultStoreFailed);
        return;
    }
    if (MDownloadQueueDelegate* delegate = item->delegate())
        delegate->downloadQueueDidReceiveData(this, item.get());
}

void VDownloadQueue::onFinished(VHTTPConnection* connection)
{
    VSmartPtr<VDownloadQueueItem> item = currentItem(connection);
    if (!item)
        return;
    VSmartPtr<VDownloadQueue> protectedThis(this);
    m_items->removeObjectAtIndex(0);
    // Closed before the delegate is told, so the callback can open or move the file.
    item->closeFile();
    dropConnection();
    m_busy = false;
    if (MDownloadQueueDelegate* delegate = item->delegate())
        delegate->downloadQueueDidFinish(this, item.get());
    startNext();
}

void VDownloadQueue::onFailed(VHTTPConnection* connection, VSmartPtr<VError> error)
{
    VSmartPtr<VDownloadQueueItem> item = currentItem(connection);
    if (!item)
        return;
    VSmartPtr<VDownloadQueue> protectedThis(this);
    VResult code = error ? error->code() : kVResultFail;
    // A failure after a refused redirect is reported as -600, whatever error the connection gives.
    if (m_redirectRefused)
        code = kResultBadResponse;
    logMessage(kModule, this, 3, "failed to download %N, error %s.", item->url().get(), resultCodeName(code));
    failCurrent(item, code);
}

VSmartPtr<VHTTPRequest> VDownloadQueue::onRedirect(VHTTPConnection* connection,
    const VSmartPtr<VHTTPRequest>& proposed, const VSmartPtr<VHTTPResponse>&)
{
    // The updater trusts what it fetches over https: a redirect may not take
    // it to a plain connection.
    VSmartPtr<VHTTPRequest> current = connection ? connection->currentRequest() : nullptr;
    // Compared with the connection's current request, not the item's URL. From https to http is
    // refused; http to http or to https passes unchanged, as does a null proposal.
    if (proposed && isHTTPS(current.get()) && !isHTTPS(proposed.get())) {
        logMessage(kModule, this, 3, "redirect from https to %N refused.", proposed->url().get());
        m_redirectRefused = true;
        return nullptr;
    }
    return proposed;
}

void VDownloadQueue::cancelAll()
{
    // The connection goes first: data arriving after discardFile would make appendData create the
    // file again.
    dropConnection();
    for (int64_t index = 0; index < m_items->count(); ++index) {
        if (VDownloadQueueItem* item = vCast<VDownloadQueueItem>(m_items->rawObjectAtIndex(index)))
            item->discardFile();
    }
    m_items->removeAllObjects();
    m_busy = false;
}

void VDownloadQueue::close()
{
    cancelAll();
}

V_REGISTER_CLASS(VDownloadQueue)

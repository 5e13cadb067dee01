#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/runtime/download/VDownloadQueueItem.h"

class VData;
class VDownloadQueue;
class VError;
class VHTTPConnection;
class VHTTPCookieManager;
class VHTTPRequest;
class VHTTPResponse;
class VMutableArray;

// What an item's delegate hears, on the queue's thread.
class MDownloadQueueDelegate : public MObject {
    V_INTERFACE(MDownloadQueueDelegate, MObject)
public:
    // New data were stored; the length and the buffer or file have grown.
    virtual void downloadQueueDidReceiveData(VDownloadQueue* queue, VDownloadQueueItem* item) = 0;
    // The body is complete; the item's file, if any, is closed.
    virtual void downloadQueueDidFinish(VDownloadQueue* queue, VDownloadQueueItem* item) = 0;
    // The download failed (the item has left the queue): -600 for a URL that
    // does not parse, a status outside 200-206 or a redirect from https to
    // another scheme; -500 when data could not be stored; else the
    // connection's failure.
    virtual void downloadQueueDidFail(VDownloadQueue* queue, VDownloadQueueItem* item, VResult code) = 0;
};

// Downloads its items one after the other over HTTP (GET, keep-alive, the
// system's proxies, certificates checked); the next starts when the current
// one has ended, whatever the outcome, and nothing is retried.
//
// The queue runs on the thread that emits its connections' signals (the main
// thread for the generic connection); items are added and cancelled on that
// thread. A connection whose item has ended early (rejected status, data that
// could not be stored) is cancelled and let go before the next item starts,
// so its late signals never reach another item. cancelAll or close drops
// the connection's callbacks; a queue that is no longer needed is closed.
class VDownloadQueue : public VObject {
    V_OBJECT(VDownloadQueue, VObject)
public:
    static constexpr VResult kResultBadResponse = -600;
    static constexpr VResult kResultStoreFailed = -500;

    VDownloadQueue();
    ~VDownloadQueue() override;

    static VSmartPtr<VDownloadQueue> init();

    void setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager);
    // Stores the delegate in the item, queues it and starts it when the queue
    // is idle (an item whose URL does not parse fails at once then).
    void addItem(const VSmartPtr<VDownloadQueueItem>& item, MDownloadQueueDelegate* delegate);
    void startNext();
    // Cancels the running download, removes every item's partial file and
    // empties the queue; no delegate is told.
    void cancelAll();
    // cancelAll.
    void close();

    bool busy() const { return m_busy; }
    int64_t count() const;

    virtual void onResponse(VHTTPConnection* connection, VSmartPtr<VHTTPResponse> response);
    virtual void onData(VHTTPConnection* connection, VSmartPtr<VData> data);
    virtual void onFinished(VHTTPConnection* connection);
    virtual void onFailed(VHTTPConnection* connection, VSmartPtr<VError> error);
    virtual VSmartPtr<VHTTPRequest> onRedirect(VHTTPConnection* connection, const VSmartPtr<VHTTPRequest>& proposed,
        const VSmartPtr<VHTTPResponse>& response);

private:
    // The first item, when the signal comes from the running connection.
    VSmartPtr<VDownloadQueueItem> currentItem(VHTTPConnection* connection) const;
    void dropConnection();
    // Removes the first item, tells its delegate of the failure and goes on.
    void failCurrent(const VSmartPtr<VDownloadQueueItem>& item, VResult code);

    VSmartPtr<VMutableArray> m_items;
    VSmartPtr<VHTTPCookieManager> m_cookieManager;
    VSmartPtr<VHTTPConnection> m_connection;
    bool m_busy = false;
    bool m_redirectRefused = false;
};

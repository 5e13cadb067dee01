#pragma once

#include "Engine/KTP/Modules/Clipboard/MKTClipboardProvider.h"
#include "Engine/KTP/Server/KTPServerModule.h"

#include <cstdint>

class KTClipboard;
class KTPClipboardMessage;
class VBinaryEncoder;
class VDictionary;
class VMutableData;
class VRunLoop;

// The channel module of "CLIPBOARD" in the agent application. It answers the
// viewer's ClientCaps with ServerCaps and then keeps the two clipboards in
// step: with the viewer's "autoSyncAvailable", every local change goes out as
// Promises and the viewer's Promises are promised on the pasteboard (a paste
// asks the viewer with DataRequest); otherwise the viewer pushes with Data and
// fetches with DataRequest. A view-only viewer's Promises and pushes are
// refused.
//
// Messages are handled on the transport's reader thread under the module
// lock; the provider's events are posted to the session's run loop and take
// the lock there; requestPromisedData comes on the pasteboard's thread and
// holds the lock only while it sends. The provider holds the module as its
// data source while promises stand; stop drops both directions.
class KTPClipboardServer : public KTPServerModule, public MKTClipboardPromiseKeeperDataSource {
    V_OBJECT(KTPClipboardServer, KTPServerModule, MKTClipboardPromiseKeeperDataSource)
public:
    KTPClipboardServer();
    ~KTPClipboardServer() override;

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override;
    bool requiresAuth() override { return true; }
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    void start(const VSmartPtr<KTPChannelParams>& params) override;
    void stop() override;

    VResult requestPromisedData(const VSmartPtr<VString>& type, bool isLast, bool notifyUser) override;
    VResult promiseKeepingCanceled() override;

    void onClipboardChanged();
    void onProviderStatusChanged();
    // The provider's listeners: they post the work to the module's run loop.
    void postClipboardChanged();
    void postStatusChanged();

private:
    VResult sendClipboardMessage(KTPClipboardMessage* message);
    VResult sendStatus(uint32_t transaction, uint8_t code);
    VResult sendServerCaps();
    void setClientCaps(const VSmartPtr<VDictionary>& caps);
    bool autoSync();
    bool clientHandlesFiles();
    VResult handleDataRequest(uint32_t transaction, const VSmartPtr<KTClipboard>& clipboard);
    void postToRunLoop(void (KTPClipboardServer::*method)());

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VMutableData> m_messageBuffer;
    VSmartPtr<VBinaryEncoder> m_encoder;
    VSmartPtr<VObject> m_providerObject;
    MKTClipboardProvider* m_provider = nullptr;
    VSmartPtr<VDictionary> m_clientCaps;
    uint32_t m_promiseCounter = 0;
    uint32_t m_pendingTransaction = 0;
    bool m_isLast = true;
    bool m_notifyUser = false;
    bool m_ignoreMissingData = false;
    bool m_observeMode = false;
    bool m_started = false;
};

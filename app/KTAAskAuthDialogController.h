#pragma once

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

class KTAAskAuthDialogController;

// Told once, after the dialog has answered and its window has closed.
class KTAAskAuthDialogDelegate {
public:
    virtual ~KTAAskAuthDialogDelegate() = default;
    virtual void askAuthDialogControllerDidFinish(KTAAskAuthDialogController* controller) = 0;
};

// The dialog that asks the local user whether a connecting party may go on;
// one per request, kept by the application delegate until it reports that it
// has finished. The answer goes to the waiting protocol server. Main thread
// only.
class KTAAskAuthDialogController : public NSWindowController {
public:
    static constexpr const char* kNibName = "AskAuthDialog";

    KTAAskAuthDialogController(KTAAskAuthDialogDelegate* delegate, const VSmartPtr<KTPServer>& ktpServer,
        const VSmartPtr<KTPServerAuthCredentials>& credentials);
    ~KTAAskAuthDialogController() override;

    KTAAskAuthDialogDelegate* delegate() const { return m_delegate; }
    KTPServer* ktpServer() const { return m_ktpServer.get(); }
    KTPServerAuthCredentials* credentials() const { return m_credentials.get(); }

private:
    KTAAskAuthDialogDelegate* m_delegate;
    VSmartPtr<KTPServer> m_ktpServer;
    VSmartPtr<KTPServerAuthCredentials> m_credentials;
};

#pragma once

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

#include <string>

class KTAAskAuthDialogController;
class NSButton;
class NSTextField;

// Told once, after the dialog has answered and its window has closed.
class KTAAskAuthDialogDelegate {
public:
    virtual ~KTAAskAuthDialogDelegate() = default;
    virtual void askAuthDialogControllerDidFinish(KTAAskAuthDialogController* controller) = 0;
};

// The dialog that asks the local user whether a connecting party may go on;
// one per request, kept by the application delegate until it reports that it
// has finished. It names the party by what the party claims (its e-mail or
// machine UID, which the protocol carries unverified), says what it wants,
// and sends the answer of Allow (0) or Deny (-5) to the waiting protocol
// server, exactly once. Its window has no close button, so the server never
// waits on a dialog that went away. Main thread only.
class KTAAskAuthDialogController : public NSWindowController {
public:
    static constexpr const char* kNibName = "AskAuthDialog";
    static constexpr int32_t kAnswerAllow = 0;
    static constexpr int32_t kAnswerDeny = -5;

    KTAAskAuthDialogController(KTAAskAuthDialogDelegate* delegate, const VSmartPtr<KTPServer>& ktpServer,
        const VSmartPtr<KTPServerAuthCredentials>& credentials);
    ~KTAAskAuthDialogController() override;

    KTPServer* ktpServer() const { return m_ktpServer.get(); }
    KTPServerAuthCredentials* credentials() const { return m_credentials.get(); }

    // The buttons' actions. The delegate may release the controller when it
    // hears that the dialog finished, so nothing runs after that.
    void allowAction(NSButton* sender);
    void denyAction(NSButton* sender);

    // The party's name as the dialog shows it.
    std::string partyName() const;

protected:
    void windowDidLoad() override;

private:
    void answer(int32_t result);

    KTAAskAuthDialogDelegate* m_delegate;
    VSmartPtr<KTPServer> m_ktpServer;
    VSmartPtr<KTPServerAuthCredentials> m_credentials;
    NSTextField* m_titleLabel = nullptr;
    NSTextField* m_messageLabel = nullptr;
    NSButton* m_allowButton = nullptr;
    NSButton* m_denyButton = nullptr;
    bool m_answered = false;
};

#include "app/KTAAskAuthDialogController.h"

KTAAskAuthDialogController::KTAAskAuthDialogController(KTAAskAuthDialogDelegate* delegate,
    const VSmartPtr<KTPServer>& ktpServer, const VSmartPtr<KTPServerAuthCredentials>& credentials)
    : NSWindowController(kNibName)
    , m_delegate(delegate)
    , m_ktpServer(ktpServer)
    , m_credentials(credentials)
{
}

KTAAskAuthDialogController::~KTAAskAuthDialogController() = default;

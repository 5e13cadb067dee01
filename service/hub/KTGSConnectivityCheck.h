#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <cstdint>

class KTGSConnection;

// Whether a hub gateway would accept this Mac: registers with a private hub
// connection (never the shared one) and reports, once, the first state that
// connection reaches after Connecting; the connection is then disconnected,
// so no reconnect follows. Releasing the check cancels its request. Main
// thread.
class KTGSConnectivityCheck : public VObject {
    V_OBJECT(KTGSConnectivityCheck, VObject)
public:
    using CompletedSignal = VCallback<int32_t>;

    KTGSConnectivityCheck();
    ~KTGSConnectivityCheck() override;

    // Replaces the private connection by a new one; its configure result
    // (0, or -1 for a URL it does not take).
    int32_t configure(const VSmartPtr<VURL>& gatewayURL, const VSmartPtr<VString>& productID,
        const VSmartPtr<VString>& clientName, const VSmartPtr<VString>& productVersion, int32_t identityMode,
        const VSmartPtr<VDictionary>& extraRegisterFields);
    void start();

    CompletedSignal& completed() { return m_completed; }
    VSmartPtr<KTGSConnection> connection() const { return m_connection; }

private:
    void onStateChanged(KTGSConnection* connection);
    void dropConnection();

    VSmartPtr<KTGSConnection> m_connection;
    CompletedSignal m_completed;
};

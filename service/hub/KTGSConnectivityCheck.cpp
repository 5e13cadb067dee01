#include "service/hub/KTGSConnectivityCheck.h"

#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"

KTGSConnectivityCheck::KTGSConnectivityCheck() = default;

KTGSConnectivityCheck::~KTGSConnectivityCheck()
{
    dropConnection();
}

void KTGSConnectivityCheck::dropConnection()
{
    if (!m_connection)
        return;
    m_connection->stateChanged().removeTarget(this);
    m_connection->disconnect();
    m_connection = nullptr;
}

int32_t KTGSConnectivityCheck::configure(const VSmartPtr<VURL>& gatewayURL, const VSmartPtr<VString>& productID,
    const VSmartPtr<VString>& clientName, const VSmartPtr<VString>& productVersion, int32_t identityMode,
    const VSmartPtr<VDictionary>& extraRegisterFields)
{
    dropConnection();
    m_connection = newObject<KTGSConnection>();
    return m_connection->configure(gatewayURL, productID, clientName, productVersion, identityMode,
        extraRegisterFields);
}

void KTGSConnectivityCheck::start()
{
    if (!m_connection)
        return;
    // Listening first, so that a failure inside connect is reported too.
    m_connection->stateChanged().addMemberListener(this, &KTGSConnectivityCheck::onStateChanged);
    m_connection->connect();
}

void KTGSConnectivityCheck::onStateChanged(KTGSConnection* connection)
{
    int32_t state = connection->state();
    if (state == KTGSConnection::kStateConnecting)
        return;
    VSmartPtr<KTGSConnectivityCheck> protectedThis(this);
    // Not started any more, so no reconnect is scheduled; disconnect does
    // not report a state, so the check completes once.
    connection->disconnect();
    m_completed.invoke(state);
}

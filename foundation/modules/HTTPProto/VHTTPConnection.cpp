/*
 * Chooses a connection implementation through the class factory, configures it, and supplies the
 * do-nothing defaults that implementations override. connectionWithRequest hands over the request,
 * turns the option bits into setter calls and leaves starting to the caller. The redirect handler
 * is a thin object around a stored function.
 */
#include "foundation/modules/HTTPProto/VHTTPConnection.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VProxySettings.h"

VHTTPRedirectHandler::~VHTTPRedirectHandler() = default;

VSmartPtr<VHTTPRedirectHandler> VHTTPRedirectHandler::handlerWithFunction(Function function)
{
    VSmartPtr<VHTTPRedirectHandler> handler = newObject<VHTTPRedirectHandler>();
    handler->m_function = std::move(function);
    return handler;
}

VSmartPtr<VHTTPRequest> VHTTPRedirectHandler::redirectRequest(VHTTPConnection* connection,
    const VSmartPtr<VHTTPRequest>& proposed, const VSmartPtr<VHTTPResponse>& response)
{
    // Without a function the answer is null, which refuses the redirect.
    return m_function ? m_function(connection, proposed, response) : VSmartPtr<VHTTPRequest>();
}

VHTTPConnection::VHTTPConnection() = default;

VHTTPConnection::~VHTTPConnection() = default;

VSmartPtr<VHTTPConnection> VHTTPConnection::connectionWithRequest(const VSmartPtr<VHTTPRequest>& request,
    uint32_t options)
{
    // Stays false when the proxy is switched off. Otherwise the proxy settings decide, and without
    // settings the system implementation is wanted.
    bool wantSystem = false;
    if (!(options & kVHTTPConnectionOptionNoProxy)) {
        VSmartPtr<VProxySettings> settings = VProxySettings::currentSettings();
        wantSystem = settings ? settings->usesSystemSettings() : true;
    }

    VSmartPtr<VClassFactory> factory = VClassFactory::sharedFactory();
    int32_t count = factory->countImplementations(true, VHTTPConnection::kClassName);
    VSmartPtr<VHTTPConnection> connection;
    // A lone implementation is taken whatever its kind; wantSystem only chooses among several.
    if (count == 1) {
        connection = factory->createImplementation(true, VHTTPConnection::kClassName, 0).cast<VHTTPConnection>();
    } else {
        // Candidates are created in the factory's order until one matches. The others are released
        // as they leave scope, and if none matches the caller gets null.
        for (int32_t n = 0; n < count && !connection; ++n) {
            VSmartPtr<VHTTPConnection> candidate
                = factory->createImplementation(true, VHTTPConnection::kClassName, n).cast<VHTTPConnection>();
            if (candidate && candidate->isSystem() == wantSystem)
                connection = candidate;
        }
    }
    if (!connection)
        return nullptr;
    connection->setRequest(request);
    // The option bits switch things off, hence the negations: options 5 (1 and 4) gives no
    // keep-alive and no certificate check, but leaves the proxy on.
    connection->setKeepAlive(!(options & kVHTTPConnectionOptionNoKeepAlive));
    connection->setUsesProxy(!(options & kVHTTPConnectionOptionNoProxy));
    connection->setVerifiesServerCertificate(!(options & kVHTTPConnectionOptionNoCertificateCheck));
    return connection;
}

bool VHTTPConnection::isSystem() const
{
    return false;
}

void VHTTPConnection::setRequest(const VSmartPtr<VHTTPRequest>&) { }
void VHTTPConnection::setKeepAlive(bool) { }
void VHTTPConnection::setCookieManager(const VSmartPtr<VHTTPCookieManager>&) { }
void VHTTPConnection::setCredentialStorage(const VSmartPtr<VHTTPCredentialStorage>&) { }
void VHTTPConnection::setUsesProxy(bool) { }
void VHTTPConnection::setVerifiesServerCertificate(bool) { }
void VHTTPConnection::start() { }
void VHTTPConnection::cancel() { }
void VHTTPConnection::setTimeout(double) { }

VSmartPtr<VHTTPRequest> VHTTPConnection::currentRequest() const
{
    return nullptr;
}

void VHTTPConnection::close()
{
    // The call is virtual, so an implementation that overrides only cancel is closed properly too.
    cancel();
}

void VHTTPConnection::restart() { }
void VHTTPConnection::useCredential(const VSmartPtr<VHTTPCredential>&, const VSmartPtr<VHTTPAuthChallenge>&) { }

V_REGISTER_CLASS(VHTTPRedirectHandler)

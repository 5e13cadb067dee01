/*
 * Connects the application object's abstract RPC server to the real one. Calls go down to the
 * wrapped server, while its change signal comes back up through a listener object that passes the
 * agent to the application's callback. The printer agent shares the same server for as long as it
 * serves. Stopping cuts the upward path first and the server last.
 */
#include "service/app/KTAgentServiceRPCServer.h"

#include "service/app/KTAgentServiceApp.h"
#include "agent/KTAgentKickstarter.h"
#include "service/rpc/KTServicePrinterAgent.h"

// Forwards the server's settingsChanged to the application object.
class KTAgentServiceRPCServer::Listener final : public VObject {
    // A separate object receives the signal, because the signal's target here is a VObject and the
    // outer class is not one.
    V_OBJECT(Listener, VObject)
public:
    explicit Listener(SettingsChanged changed) : m_changed(std::move(changed)) { }
    void settingsChanged(VSmartPtr<KTAgentRPCServer>, VSmartPtr<MKTAgent> agent)
    {
        if (m_changed && !m_stopped)
            m_changed(agent);
    }
    // Set by the outer class and never cleared: after a stop this listener stays silent for good.
    bool m_stopped = false;

private:
    SettingsChanged m_changed;
};

KTAgentServiceRPCServer::KTAgentServiceRPCServer(const Parameters& parameters, SettingsChanged settingsChanged)
    : m_listener(newObject<Listener>(std::move(settingsChanged)))
{
    m_server = newObject<KTAgentRPCServer>(parameters.socket, parameters.productID, parameters.clientName,
        parameters.version, parameters.defaults);
    m_server->settingsChangedSignal().addMemberListener(m_listener.get(), &Listener::settingsChanged);
    // The sessions the service serves itself count their printer with the
    // agents' requests.
    KTServicePrinterAgent::shared()->setServer(m_server);
}

KTAgentServiceRPCServer::~KTAgentServiceRPCServer()
{
    // Repeats the detaching steps of the stop, so that an object destroyed without one leaves
    // neither a signal target nor a printer agent that refers to this server.
    m_listener->m_stopped = true;
    m_server->settingsChangedSignal().removeTarget(m_listener.get());
    KTServicePrinterAgent::shared()->setServer(nullptr);
    m_server = nullptr;
}

VSmartPtr<MKTAgent> KTAgentServiceRPCServer::agent()
{
    return m_server->agent();
}

void KTAgentServiceRPCServer::startAgent()
{
    m_server->startAgent();
}

void KTAgentServiceRPCServer::stop(bool notifyAgents)
{
    // No change is reported once the service stops.
    m_listener->m_stopped = true;
    // The printer agent lets go before the server stops, so it does not count against a server
    // that is shutting down.
    KTServicePrinterAgent::shared()->setServer(nullptr);
    m_server->stop(notifyAgents);
}

void KTAgentServiceRPCServer::install()
{
    // Stores only the factory; the server is made when the application object calls it with the
    // bound socket and the loaded defaults.
    KTAgentServiceApp::setRPCServerFactory([](const Parameters& parameters, SettingsChanged settingsChanged) {
        return std::unique_ptr<KTAgentServiceRPC>(new KTAgentServiceRPCServer(parameters, std::move(settingsChanged)));
    });
    KTAgentServiceApp::setKickstarterConfigurator([](const VSmartPtr<VString>& bundleID) {
        if (VSmartPtr<KTAgentKickstarter> starter = KTAgentKickstarter::instance())
            starter->setBundleID(bundleID);
    });
}

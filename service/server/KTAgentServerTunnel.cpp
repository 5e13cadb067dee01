// Hub-brokered connections: the peer connection set-up of each
// "tunnelconnect", its options from the settings, and what its success or
// failure does.
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VProxySettings.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"
#include "service/hyper/KTHyperClock.h"
#include "service/hyper/KTHyperConnection.h"
#include "service/hyper/KTHyperSettings.h"

#include <cmath>

namespace {
const char* const kModule = "KTAgentServer";

// The ports of a port-list setting, in order. Elements that are no integer
// 1-65535 would bind some other port once cut to 16 bits: they are left out.
std::vector<int64_t> portsFromSetting(const VArray* list, const char* key)
{
    // A null list, the case of a setting that is absent, gives an empty result. The settings
    // reader below tells "absent" from "empty" itself, before it calls here.
    std::vector<int64_t> ports;
    for (int64_t i = 0; list && i < list->count(); ++i) {
        VNumber* number = vCast<VNumber>(list->rawObjectAtIndex(i));
        // An element that is no VNumber makes number null, so it fails here and counts as 0 below.
        // Whole values held as doubles pass: a list of 7070.0, 80.5, 0 and 65535 gives 7070 and
        // 65535.
        bool integral = number && (number->isInteger() || std::floor(number->doubleValue()) == number->doubleValue());
        double value = number ? number->doubleValue() : 0;
        // The range is checked on the double, before the cast further down, because casting a
        // double that does not fit int64_t is undefined. An infinite value equals its own floor
        // and is stopped only here.
        if (!integral || value < 1 || value > 65535) {
            logMessage(kModule, nullptr, 2, "%s: element %lld is no port, skipping", key, static_cast<long long>(i));
            continue;
        }
        ports.push_back(static_cast<int64_t>(value));
    }
    return ports;
}

std::vector<int64_t> defaultPorts()
{
    std::vector<int64_t> ports;
    // Both ends are included.
    for (int64_t port = KTAgentServer::kFirstDefaultHyperPort; port <= KTAgentServer::kLastDefaultHyperPort; ++port)
        ports.push_back(port);
    return ports;
}
}

VSmartPtr<KTHyperSettings> KTAgentServer::hyperSettings(const KTAgentSettings* settings, KTPServerParams* params)
{
    // Both arguments may be null. Without settings, UDP and local TCP are on and the default ports
    // apply; without params, the key and method stay as KTHyperSettings made them.
    VSmartPtr<KTHyperSettings> options = newObject<KTHyperSettings>();
    // The tunnel kinds stay on; the set-up owns what they switch.
    options->tcpTunnelsAllowed = true;
    options->webSocketTunnelsAllowed = true;
    options->udpPorts.clear();
    options->tcpPorts.clear();
    options->additionalCandidates = nullptr;
    if (params) {
        options->cryptKey = params->key();
        options->cryptMethod = params->cryptMethod();
    }
    options->proxySettings = VProxySettings::currentSettings();
    // The settings are switches to turn something off, hence the negation: a missing settings
    // object leaves the transport enabled.
    options->udpEnabled = !(settings && settings->boolForKey(kKTAgentKey_disable_udp));
    options->localTCPEnabled = !(settings && settings->boolForKey(kKTAgentKey_disable_local_tcp));
    if (VSmartPtr<VArray> candidates = settings ? settings->arrayForKey(kKTAgentKey_additional_candidates) : nullptr)
        options->additionalCandidates = VMutableArray::arrayWithArray(candidates.get());
    // The defaults are used only when the setting holds no array. A list that is present but
    // empty, or whose elements are all rejected, leaves udpPorts empty with udpPortsFromSettings
    // set, and no default port is added.
    if (VSmartPtr<VArray> list = settings ? settings->arrayForKey(kKTAgentKey_listen_udp_ports) : nullptr) {
        options->udpPorts = portsFromSetting(list.get(), "listen_udp_ports");
        options->udpPortsFromSettings = true;
    } else {
        options->udpPorts = defaultPorts();
    }
    // Decided apart from the UDP list, so one kind may use configured ports while the other uses
    // the defaults.
    if (VSmartPtr<VArray> list = settings ? settings->arrayForKey(kKTAgentKey_listen_tcp_ports) : nullptr) {
        options->tcpPorts = portsFromSetting(list.get(), "listen_tcp_ports");
        options->tcpPortsFromSettings = true;
    } else {
        options->tcpPorts = defaultPorts();
    }
    return options;
}

void KTAgentServer::connectTunnel(const VSmartPtr<VString>& token, const VSmartPtr<VArray>& tunnels,
    const VSmartPtr<VString>& hubSessionID, const VSmartPtr<KTPServerParams>& params)
{
    VMutexLocker locker(m_mutex);
    disableAppNap();
    VSmartPtr<KTHyperSettings> options = hyperSettings(m_settings.get(), params.get());
    // The params travel with the connection object and are read back from it in
    // onHyperConnectionEstablished, so nothing else has to remember which request this set-up
    // belongs to.
    VSmartPtr<KTHyperConnection> hyper = newObject<KTHyperConnection>(token, tunnels, hubSessionID,
        params ? params->ownMachineID() : VSmartPtr<VString>(), nullptr, options, params);
    // Must come before the start is posted: startHyperConnection ignores a connection that is not
    // on this list.
    m_hyperConnections->addObject(hyper);
    // Without a run loop nothing is posted, but the connection stays on the list and counts in
    // hyperConnectionCount().
    if (!m_runLoop) {
        logMessage(kModule, this, 2, "not running, the set-up waits for a start");
        return;
    }
    m_runLoop->performSelector(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTAgentServer::startHyperConnection, hyper)),
        false);
}

void KTAgentServer::startHyperConnection(VSmartPtr<KTHyperConnection> hyper)
{
    VMutexLocker locker(m_mutex);
    // Time passes between the posting and this call, so both conditions are checked again. Taking
    // a connection off the list in between is enough to cancel its start.
    if (!hyper || !m_hyperConnections->containsObject(hyper.get()) || !m_runLoop)
        return;
    // The listeners go on before start(), so a result signalled during the start is not missed.
    // Both handlers take both of them off again.
    hyper->establishedSignal().addMemberListener(this, &KTAgentServer::onHyperConnectionEstablished);
    hyper->failedSignal().addMemberListener(this, &KTAgentServer::onHyperFailed);
    // Has to be set before start(). Without a test clock the connection keeps the one it has.
    if (m_hyperClock)
        hyper->setClock(m_hyperClock);
    // onHyperFailed takes m_mutex again while this method still holds it, so the mutex must let
    // the same thread enter twice. The -1 only reaches the log.
    if (hyper->start(m_runLoop) < 0) {
        // Nothing was started (no tunnel to reach): the same as a failure.
        onHyperFailed(hyper.get(), -1);
    }
}

void KTAgentServer::onHyperConnectionEstablished(KTHyperConnection* hyper, VSmartPtr<VInputStream> input,
    VSmartPtr<VOutputStream> output)
{
    VMutexLocker locker(m_mutex);
    // The list may hold the last other reference, and hyper is still read after removeObject, so
    // this reference keeps it alive to the end of the method.
    VSmartPtr<KTHyperConnection> held(hyper);
    // Both listeners are removed, not just the one that fired, so a connection that has succeeded
    // cannot later be handled as failed as well.
    hyper->establishedSignal().removeTarget(this);
    hyper->failedSignal().removeTarget(this);
    m_hyperConnections->removeObject(hyper);
    // Null when the connection was made without params or carries another type. An empty object
    // then stands in, so onHyperEstablished is given an object in either case.
    VSmartPtr<KTPServerParams> params(vCast<KTPServerParams>(hyper->params().get()));
    if (!params)
        params = newObject<KTPServerParams>();
    (void)onHyperEstablished(params, hyper->modeDisplayName(), input, output, hyper->establishedSocket());
}

void KTAgentServer::onHyperFailed(KTHyperConnection* hyper, int32_t result)
{
    VMutexLocker locker(m_mutex);
    // Keeps hyper alive past its removal from the list, as in the success handler.
    VSmartPtr<KTHyperConnection> held(hyper);
    logMessage(kModule, this, 3, "hyper %p failed", static_cast<void*>(hyper));
    logMessage(kModule, this, 3, "hyper result %d", static_cast<int>(result));
    hyper->establishedSignal().removeTarget(this);
    hyper->failedSignal().removeTarget(this);
    // Removed first, so that the two calls after it run when this set-up is no longer on the list.
    m_hyperConnections->removeObject(hyper);
    updateConnInfo();
    enableAppNapIfIdle();
}

size_t KTAgentServer::hyperConnectionCount()
{
    VMutexLocker locker(m_mutex);
    return size_t(m_hyperConnections->count());
}

VSmartPtr<VArray> KTAgentServer::hyperConnections()
{
    VMutexLocker locker(m_mutex);
    // The caller gets an array made under the lock instead of m_hyperConnections itself, which
    // other threads may change. The connections in it are the live ones.
    return VMutableArray::arrayWithArray(m_hyperConnections.get());
}

void KTAgentServer::setHyperClockForTesting(const VSmartPtr<KTHyperClock>& clock)
{
    VMutexLocker locker(m_mutex);
    // Read when a connection starts, so set-ups that have already started are not affected.
    m_hyperClock = clock;
}

void KTAgentServer::setHubConnectionForTesting(const VSmartPtr<KTGSConnection>& connection)
{
    VMutexLocker locker(m_mutex);
    m_hubConnectionForTesting = connection;
}

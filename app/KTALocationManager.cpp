/*
 * Connects the system's location service with the agent: fixes and failures come in as signals and
 * go out as status codes, and a notice tells listeners to read the state again. Two fields carry
 * that state, whether tracking is on and the last error code. The status text, icon and security
 * button are worked out from the error code and the system switch each time they are asked for. A
 * failure other than a momentary loss of the fix stops the service and turns tracking off.
 */
#include "app/KTALocationManager.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "agent/MKTAgent.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "platform/mac/Location/VLocationManager.h"

namespace {

// Authorisation not yet asked of the user.
constexpr int32_t kAuthorizationNotDetermined = 0;

// Falls back to the key itself, so the status text is readable even without a translation.
std::string loc(const char* key)
{
    VSmartPtr<VString> text = VString::localizedString(key);
    return text && text->UTF8String() ? text->UTF8String() : std::string(key);
}

}

KTALocationManager::KTALocationManager(MKTAgent* agent, bool silentMode)
    : m_agent(agent)
    , m_isSilentMode(silentMode)
{
    // The listeners are added before tracking can start below, so the first fix or failure is not
    // missed.
    m_locationManager = VLocationManager::create();
    if (m_locationManager) {
        m_locationManager->locations().addDirectSelectorListener(
            this, V_COCOA_SELECTOR(KTALocationManager, locationManagerDidUpdateLocations));
        m_locationManager->failure().addDirectSelectorListener(
            this, V_COCOA_SELECTOR(KTALocationManager, locationManagerDidFail));
    }
    VSmartPtr<KTAgentSettings> settings = m_agent ? m_agent->settings() : nullptr;
    m_isEnabled = settings && settings->boolForKey(kKTAgentLocationReporting);
    // A failed start leaves the wish standing: the user still sees tracking
    // as wanted and the status tells why it does not run.
    if (m_isEnabled)
        (void)startLocationTracking();
}

// Leaves both signals, so that neither can call into a destroyed object.
KTALocationManager::~KTALocationManager()
{
    if (m_locationManager) {
        m_locationManager->locations().removeTarget(static_cast<NSObject*>(this));
        m_locationManager->failure().removeTarget(static_cast<NSObject*>(this));
    }
}

bool KTALocationManager::startLocationTracking()
{
    if (!m_locationManager) {
        sendStatus(kStatusNoService, nullptr);
        return false;
    }
    // Starting now would make the system ask the user, which silent mode rules out. The error code
    // is set to -13001, so the sheet shows the missing permission, while the service is sent
    // -10057 for not started.
    if (m_isSilentMode && m_locationManager->authorizationStatus() == kAuthorizationNotDetermined) {
        logMessage(kModule, this, 3, "silent mode and locMan authStatus not determined, suppressing system alert.");
        m_locationErrorCode = kStatusNotAuthorized;
        sendStatus(kStatusNotStarted, nullptr);
        return false;
    }
    // Cleared before the start, so an earlier refusal no longer shows and a failure reported from
    // here on is kept.
    m_locationErrorCode = 0;
    if (m_locationManager->startUpdating() < 0) {
        sendStatus(kStatusNotStarted, nullptr);
        return false;
    }
    return true;
}

void KTALocationManager::stopLocationTracking()
{
    if (m_locationManager)
        m_locationManager->stopUpdating();
    postStateChanged();
}

// Does nothing when the value is unchanged. If a start fails, value stays false and equals the old
// m_isEnabled, so tracking remains off.
void KTALocationManager::setEnabled(bool enabled)
{
    if (enabled == m_isEnabled)
        return;
    logMessage(kModule, this, 3, "trying to change isEnabled to %d.", int(enabled));
    bool value = false;
    if (enabled) {
        value = startLocationTracking();
        if (!value)
            logMessage(kModule, this, 3, "location start tracking failed");
    } else {
        stopLocationTracking();
    }
    if (value != m_isEnabled) {
        m_isEnabled = value;
        logMessage(kModule, this, 3, "isEnabled changed to %d.", int(value));
    }
}

bool KTALocationManager::servicesSwitchedOff() const
{
    return !m_locationManager || !m_locationManager->locationServicesEnabled();
}

// The system switch is tested before the permission, so it wins when both apply. statusIconName
// tests in the same order; keep the two alike, or text and icon will disagree.
std::string KTALocationManager::statusString() const
{
    if (servicesSwitchedOff())
        return loc("Location services are disabled");
    if (m_locationErrorCode == kStatusNotAuthorized)
        return loc("You did not authorize the use of location services");
    return loc("Location services are ready");
}

std::string KTALocationManager::statusIconName() const
{
    if (servicesSwitchedOff())
        return kIconRed;
    if (m_locationErrorCode == kStatusNotAuthorized)
        return kIconYellow;
    return kIconGreen;
}

bool KTALocationManager::shouldShowSecurityButton() const
{
    // With services off, the button shows only if a location service object exists.
    if (servicesSwitchedOff())
        return bool(m_locationManager);
    return m_locationErrorCode == kStatusNotAuthorized;
}

void KTALocationManager::locationManagerDidUpdateLocations(VLocationManager*, VArray* locations)
{
    sendStatus(kStatusFixes, VSmartPtr<VArray>(locations));
    postStateChanged();
}

void KTALocationManager::locationManagerDidFail(VLocationManager*, int32_t code)
{
    logMessage(kModule, this, 3, "locationManager: fail %d", int(code));
    // A momentary loss of the fix; the service keeps trying.
    if (code == kStatusLocationUnknown)
        return;
    // The fields are settled before the notice at the end, so listeners read the final state. The
    // service is stopped directly, because stopLocationTracking would post a notice while
    // m_isEnabled is still true.
    m_locationErrorCode = code;
    sendStatus(code, nullptr);
    if (m_locationManager)
        m_locationManager->stopUpdating();
    logMessage(kModule, this, 3, "setting isEnabled to 0.");
    m_isEnabled = false;
    postStateChanged();
}

void KTALocationManager::sendStatus(int32_t status, const VSmartPtr<VArray>& locations)
{
    // Without an agent the status is dropped.
    if (m_agent)
        m_agent->setLocations(status, locations);
}

void KTALocationManager::postStateChanged()
{
    // Carries no data; listeners ask the manager for its current state.
    NSNotificationCenter::defaultCenter()->postNotificationName(kStateChangedNotification, nullptr, nullptr);
}

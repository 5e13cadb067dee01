#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <string>

class MKTAgent;
class VLocationManager;

// Follows the Mac's location while the hub may know it and hands every fix
// to the service through the agent ("setLocations" with status 0); a failure
// goes the same way with its code instead of fixes. It also tells the hub
// permissions sheet what to show: a status text, the name of a status icon
// and whether the user needs the button to the system's privacy settings.
//
// The main window makes one with the agent and keeps it; the hub permissions
// sheet switches it on and off. It keeps the agent without owning it (the
// owner keeps the agent alive) and leaves the location service's signals
// before it goes. Every state change the status can show is posted as
// kStateChangedNotification (default centre, no object, no user info).
//
// Main thread only: made and called by windows there, and the location
// service reports on the thread that made it.
class KTALocationManager : public NSObject {
public:
    static constexpr const char* kModule = "LocationManager";
    static constexpr const char* kStateChangedNotification = "locManStateChanged";

    // Status codes sent to the service and kept as the last failure.
    static constexpr int32_t kStatusFixes = 0;
    static constexpr int32_t kStatusNoService = -10056;
    static constexpr int32_t kStatusNotStarted = -10057;
    static constexpr int32_t kStatusLocationUnknown = -13000;
    static constexpr int32_t kStatusNotAuthorized = -13001;

    static constexpr const char* kIconRed = "Marker_red";
    static constexpr const char* kIconYellow = "Marker_yellow";
    static constexpr const char* kIconGreen = "Marker_green";

    // Starts tracking at once when the agent's settings allow location
    // reports. In silent mode the system is never made to ask the user.
    KTALocationManager(MKTAgent* agent, bool silentMode);

    bool startLocationTracking();
    void stopLocationTracking();

    // Whether tracking is meant to be on. Setting it starts or stops
    // tracking; a start that fails leaves it off. The setting itself is the
    // caller's to change.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_isEnabled; }

    // What the hub permissions sheet shows.
    std::string statusString() const;
    std::string statusIconName() const;
    bool shouldShowSecurityButton() const;

    // The location service's signals.
    void locationManagerDidUpdateLocations(VLocationManager* manager, VArray* locations);
    void locationManagerDidFail(VLocationManager* manager, int32_t code);

    int32_t locationErrorCode() const { return m_locationErrorCode; }

protected:
    ~KTALocationManager() override;

private:
    // Location services switched off in the system.
    bool servicesSwitchedOff() const;
    void sendStatus(int32_t status, const VSmartPtr<VArray>& locations);
    void postStateChanged();

    MKTAgent* m_agent;
    bool m_isSilentMode;
    VSmartPtr<VLocationManager> m_locationManager;
    int32_t m_locationErrorCode = 0;
    bool m_isEnabled = false;
};

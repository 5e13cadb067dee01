#pragma once

#include "host/CoreLocation/VHostLocation.h"

#include <mutex>

// Location services that tests script: whether they are on, the status the
// platform reports (any number, 4 included), and fixes or errors delivered,
// on the calling thread, to the delegates of the managers that are
// updating. It records the distance filter and how often managers started
// and stopped, and how many times a start would have made the system ask
// the user for permission (a start while the status is 0, not determined).
// moveTo reports a new position as the system does: to each updating
// manager only when it lies further than the distance filter from the last
// one that manager reported. Install it with
// VHostLocationProvider::setForTesting.
class VHostLocationFake : public VHostLocationProvider, public std::enable_shared_from_this<VHostLocationFake> {
public:
    void setServicesEnabled(bool enabled);
    void setAuthorizationStatus(int32_t status);

    // Deliveries to every updating manager's delegate; answer how many got it.
    int deliverFixes(const std::vector<VHostLocationFix>& fixes);
    int deliverError(int64_t code);
    int deliverAuthorizationStatus(int32_t status);
    int moveTo(const VHostLocationFix& fix);

    int startCount();
    int stopCount();
    int promptCount();
    int liveManagers();
    double lastDistanceFilter();

    bool servicesEnabled() override;
    int32_t authorizationStatus() override;
    std::unique_ptr<VHostLocationManager> makeManager() override;

private:
    class Manager;
    friend class Manager;
    std::vector<VHostLocationDelegate*> updatingDelegates();

    std::mutex m_mutex;
    bool m_enabled = true;
    int32_t m_status = 3;
    int m_starts = 0;
    int m_stops = 0;
    int m_prompts = 0;
    double m_distanceFilter = VHostLocationManager::kDistanceFilterNone;
    std::vector<Manager*> m_managers;
};

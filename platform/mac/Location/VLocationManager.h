#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"

#include <cstdint>
#include <memory>

class VHostLocationManager;
class VLocationManagerDelegate;

// A source of position fixes. Callers make one through the class registry
// (create), subscribe to its signals and start it; locations fires with the
// manager and an array of VLocation, failure with the manager and a result
// code. Bound to the thread that made it (the main thread in the agent
// application): its signals fire there.
class VLocationManager : public VObject {
    V_OBJECT(VLocationManager, VObject)
public:
    // Error codes of the failure signal.
    static constexpr int32_t kVResultLocationUnknown = -13000;
    static constexpr int32_t kVResultLocationDenied = -13001;

    // A new manager of the first registered implementation, or none.
    static VSmartPtr<VLocationManager> create();

    virtual bool locationServicesEnabled() = 0;
    // 1, 2 or 3 as the system reports it; 0 for anything else.
    virtual int32_t authorizationStatus() = 0;
    // -1 when location services are off.
    [[nodiscard]] virtual VResult startUpdating() = 0;
    virtual void stopUpdating() = 0;

    VCallback<VSmartPtr<VLocationManager>, VSmartPtr<VArray>>& locations() { return m_locations; }
    VCallback<VSmartPtr<VLocationManager>, int32_t>& failure() { return m_failure; }

protected:
    VCallback<VSmartPtr<VLocationManager>, VSmartPtr<VArray>> m_locations;
    VCallback<VSmartPtr<VLocationManager>, int32_t> m_failure;
};

// The manager over the system's location services. Its delegate holds a
// plain pointer back to it; the system manager's delegate is cleared before
// either goes away.
class VLocationManagerApple : public VLocationManager {
    V_OBJECT(VLocationManagerApple, VLocationManager)
public:
    static constexpr double kDistanceFilter = 5.0;

    VLocationManagerApple();
    ~VLocationManagerApple() override;

    bool locationServicesEnabled() override;
    int32_t authorizationStatus() override;
    [[nodiscard]] VResult startUpdating() override;
    void stopUpdating() override;

private:
    friend class VLocationManagerDelegate;
    void fireLocations(const VSmartPtr<VArray>& locations);
    void fireFailure(int32_t code);

    std::unique_ptr<VLocationManagerDelegate> m_delegate;
    std::unique_ptr<VHostLocationManager> m_manager;
};

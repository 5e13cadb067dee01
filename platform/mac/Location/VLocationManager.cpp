/*
 * Connects the system's location manager to the signals of the location manager class. The
 * constructor creates a delegate and a system manager and joins them; after startUpdating, fixes
 * and errors reach the delegate, which converts them and calls back into its owner to fire the
 * matching signal. The destructor undoes the connection in the opposite order.
 */
#include "platform/mac/Location/VLocationManager.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VTime.h"
#include "host/CoreLocation/VHostLocation.h"
#include "platform/mac/Location/VLocation.h"

namespace {

constexpr char kLog[] = "VLocationManagerApple";

}

// The system manager's delegate: turns fixes into VLocation objects and
// errors into result codes, and fires the manager's signals.
class VLocationManagerDelegate final : public VHostLocationDelegate {
public:
    // Runs while the owner is still being constructed, so the pointer may only be stored here.
    explicit VLocationManagerDelegate(VLocationManagerApple* instance) : m_instance(instance) { }

    void didUpdateLocations(const std::vector<VHostLocationFix>& fixes) override
    {
        logMessage(kLog, m_instance, 3, "didUpdateLocations");
        VSmartPtr<VMutableArray> locations = VMutableArray::array();
        // The time is when the fix arrived here, not the fix's own stamp.
        double now = currentTimeSince1970();
        // All fixes of one call go into one array with the same time: two fixes give one signal
        // with two entries in the same order.
        for (const VHostLocationFix& fix : fixes) {
            VSmartPtr<VLocation> location = VLocation::location();
            location->latitude = fix.latitude;
            location->longitude = fix.longitude;
            location->altitude = fix.altitude;
            location->horizontalAccuracy = fix.horizontalAccuracy;
            location->verticalAccuracy = fix.verticalAccuracy;
            location->speed = fix.speed;
            location->course = fix.course;
            location->time = now;
            locations->addObject(location);
        }
        m_instance->fireLocations(locations);
    }

    void didFailWithError(int64_t code) override
    {
        logMessage(kLog, m_instance, 1, "didFailWithError: error %lld.", static_cast<long long>(code));
        // Code 0 becomes -13000 and 1 becomes -13001; any other code, negative ones included,
        // becomes the general failure.
        int32_t result = code == 0 ? VLocationManager::kVResultLocationUnknown
            : code == 1            ? VLocationManager::kVResultLocationDenied
                                   : int32_t(kVResultFail);
        m_instance->fireFailure(result);
    }

    void didChangeAuthorizationStatus(int32_t) override { }

private:
    VLocationManagerApple* m_instance;
};

VSmartPtr<VLocationManager> VLocationManager::create()
{
    return VClassFactory::create<VLocationManager>();
}

// The delegate is declared before the manager in the class, so it already exists when the manager
// is created and joined to it.
VLocationManagerApple::VLocationManagerApple()
    : m_delegate(std::make_unique<VLocationManagerDelegate>(this))
    , m_manager(VHostLocationManager::create())
{
    m_manager->setDelegate(m_delegate.get());
    m_manager->setDistanceFilter(kDistanceFilter);
}

// Defined here because the header only forward-declares the two owned types, and unique_ptr needs
// them complete to delete them.
VLocationManagerApple::~VLocationManagerApple()
{
    m_manager->setDelegate(nullptr);
    m_manager.reset();
    m_delegate.reset();
}

bool VLocationManagerApple::locationServicesEnabled()
{
    return VHostLocationManager::locationServicesEnabled();
}

int32_t VLocationManagerApple::authorizationStatus()
{
    int32_t status = VHostLocationManager::authorizationStatus();
    // For example, 3 passes through while 4 and -1 both become 0.
    return status >= 1 && status <= 3 ? status : 0;
}

VResult VLocationManagerApple::startUpdating()
{
    // With services off the system manager is not started and no failure signal fires; the return
    // value is the only notice.
    if (!locationServicesEnabled()) {
        logMessage(kLog, this, 1, "location services disabled");
        return kVResultFail;
    }
    logMessage(kLog, this, 2, "location services enabled, starting update locations");
    m_manager->startUpdatingLocation();
    return kVResultOK;
}

void VLocationManagerApple::stopUpdating()
{
    m_manager->stopUpdatingLocation();
}

void VLocationManagerApple::fireLocations(const VSmartPtr<VArray>& locations)
{
    // Keeps the manager alive until invoke returns, even if a listener drops the last outside
    // reference.
    VSmartPtr<VLocationManager> protectedThis(this);
    m_locations.invoke(protectedThis, locations);
}

void VLocationManagerApple::fireFailure(int32_t code)
{
    VSmartPtr<VLocationManager> protectedThis(this);
    m_failure.invoke(protectedThis, code);
}

V_REGISTER_IMPLEMENTATION(VLocationManagerApple, VLocationManager, 1)

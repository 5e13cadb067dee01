/*
 * Turns a settings file into a location source by reading it again at a fixed interval. The static
 * entry points ask the current provider, which makes the managers; starting a manager queues a
 * check on the main thread, and each check reads the file, reports a move or a loss to the
 * delegate and queues the next one. Manager and checks share one state object that the checks hold
 * only weakly, and a generation number tells a live chain of checks from an old one. Only the
 * provider pointer has a mutex; the manager state has none and relies on staying on the main
 * thread.
 */
#include "host/CoreLocation/VHostLocation.h"

#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {

constexpr size_t kMaxFileSize = 16 * 1024;
constexpr double kEarthRadius = 6371008.8;
// How often a started manager looks at the settings file again.
constexpr double kCheckInterval = 1.0;

std::string trimmed(const std::string& text)
{
    // The carriage return is in the set because getline leaves it at the end of lines that finish
    // with CR LF.
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool parseNumber(const std::string& text, double* value)
{
    // Needed because strtod reads an empty string as 0 with end at the terminator, so "Latitude ="
    // would otherwise count as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "north" or "2 m" leaves end before the terminator. strtod
    // does accept "nan" and "inf", which isfinite turns away.
    if (!end || *end != '\0' || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

// The state a manager shares with its pending checks, so that a check that
// runs after the manager went away does nothing.
struct ManagerState {
    VHostLocationDelegate* delegate = nullptr;
    double distanceFilter = VHostLocationManager::kDistanceFilterNone;
    bool updating = false;
    // Changes on each effective start and each stop. A start gives 1, a stop 2 and the next start
    // 3, so a check still queued from the first start carries 1 and ends without doing anything.
    uint64_t generation = 0;
    bool hasLast = false;
    // Set once the loss of the fix has been reported, so that a missing file gives one error and
    // not one per check.
    bool reportedUnknown = false;
    VHostLocationFix last;
};

class VHostLocationManagerLinux final : public VHostLocationManager {
public:
    VHostLocationManagerLinux() : m_state(std::make_shared<ManagerState>()) { }
    // A check running right now holds the state alive, so clearing the flag is what keeps it from
    // queueing another when its delegate destroys the manager.
    ~VHostLocationManagerLinux() override { m_state->updating = false; }

    void setDelegate(VHostLocationDelegate* delegate) override { m_state->delegate = delegate; }
    void setDistanceFilter(double metres) override { m_state->distanceFilter = metres; }
    void startUpdatingLocation() override
    {
        // A second start while running must not begin a second chain of checks.
        if (m_state->updating)
            return;
        m_state->updating = true;
        // Forgetting the last fix makes the first check after a restart report the position even
        // if it has not changed.
        m_state->hasLast = false;
        m_state->reportedUnknown = false;
        uint64_t generation = ++m_state->generation;
        std::weak_ptr<ManagerState> weak = m_state;
        VHostMainThread::perform([weak, generation] { check(weak, generation); });
    }
    void stopUpdatingLocation() override
    {
        m_state->updating = false;
        ++m_state->generation;
    }

private:
    static void check(const std::weak_ptr<ManagerState>& weak, uint64_t generation)
    {
        // The strong reference keeps the state valid through the delegate call, even if the
        // delegate destroys the manager.
        std::shared_ptr<ManagerState> state = weak.lock();
        if (!state || !state->updating || state->generation != generation)
            return;
        VHostLocationFix fix;
        if (VHostLocationSettings::readFix(&fix)) {
            // The comparison is with the last reported fix, not the last one read, so slow drift
            // adds up. The default filter of -1 becomes 0, which reports any change of latitude or
            // longitude but not an unchanged position; a change of altitude alone does not count.
            bool moved = !state->hasLast
                || VHostLocationSettings::distance(state->last, fix) > std::max(state->distanceFilter, 0.0);
            if (moved) {
                state->hasLast = true;
                state->last = fix;
                if (state->delegate)
                    state->delegate->didUpdateLocations({ fix });
            }
            state->reportedUnknown = false;
        } else if (!state->reportedUnknown) {
            // No fix, or the fix went away: the position is not known.
            state->reportedUnknown = true;
            // When the fix returns it is reported again, even at the same place.
            state->hasLast = false;
            if (state->delegate)
                state->delegate->didFailWithError(0);
        }
        // A delegate may have stopped or restarted the manager.
        if (state->updating && state->generation == generation)
            VHostMainThread::performAfterDelay([weak, generation] { check(weak, generation); }, kCheckInterval);
    }

    std::shared_ptr<ManagerState> m_state;
};

class VHostLocationProviderLinux final : public VHostLocationProvider {
public:
    bool servicesEnabled() override
    {
        VHostLocationFix fix;
        return VHostLocationSettings::readFix(&fix);
    }
    // The file is read on each call, so the answer follows it at once: 3 with a valid fix, 0
    // without.
    int32_t authorizationStatus() override { return servicesEnabled() ? 3 : 0; }
    std::unique_ptr<VHostLocationManager> makeManager() override
    {
        return std::make_unique<VHostLocationManagerLinux>();
    }
};

std::mutex gProviderMutex;
std::shared_ptr<VHostLocationProvider> gProvider;

}

std::shared_ptr<VHostLocationProvider> VHostLocationProvider::current()
{
    std::lock_guard<std::mutex> guard(gProviderMutex);
    if (!gProvider)
        gProvider = std::make_shared<VHostLocationProviderLinux>();
    return gProvider;
}

// Managers that already exist keep the back-end they came from; only later calls see the new
// provider.
void VHostLocationProvider::setForTesting(std::shared_ptr<VHostLocationProvider> provider)
{
    std::lock_guard<std::mutex> guard(gProviderMutex);
    gProvider = std::move(provider);
}

std::unique_ptr<VHostLocationManager> VHostLocationManager::create()
{
    return VHostLocationProvider::current()->makeManager();
}

bool VHostLocationManager::locationServicesEnabled()
{
    return VHostLocationProvider::current()->servicesEnabled();
}

int32_t VHostLocationManager::authorizationStatus()
{
    return VHostLocationProvider::current()->authorizationStatus();
}

std::string VHostLocationSettings::settingsFilePath()
{
    return hostPath("/Library/Preferences/com.kantoro.location.conf");
}

bool VHostLocationSettings::readFix(VHostLocationFix* fix)
{
    std::ifstream file(settingsFilePath(), std::ios::binary);
    if (!file)
        return false;
    // One byte more than the limit is requested, so a file of 16384 bytes passes while a larger
    // one fills 16385 and is refused without reading the rest.
    std::string contents(kMaxFileSize + 1, '\0');
    file.read(contents.data(), std::streamsize(contents.size()));
    contents.resize(size_t(file.gcount()));
    if (contents.size() > kMaxFileSize)
        return false;
    // A key given twice keeps its last value that parses; a line whose value does not parse leaves
    // an earlier one in place. Unknown keys are stored but never looked up.
    std::map<std::string, double> values;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        size_t comment = line.find('#');
        if (comment != std::string::npos)
            line.erase(comment);
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        double value = 0;
        if (parseNumber(trimmed(line.substr(equals + 1)), &value))
            values[trimmed(line.substr(0, equals))] = value;
    }
    auto latitude = values.find("Latitude");
    auto longitude = values.find("Longitude");
    if (latitude == values.end() || longitude == values.end() || std::fabs(latitude->second) > 90
        || std::fabs(longitude->second) > 180)
        return false;
    // Filled in a local first, so the caller's fix is untouched on failure. Optional keys that are
    // absent keep the struct's defaults, such as -1 for speed.
    VHostLocationFix read;
    read.latitude = latitude->second;
    read.longitude = longitude->second;
    auto take = [&](const char* key, double* field) {
        auto found = values.find(key);
        if (found != values.end())
            *field = found->second;
    };
    take("Altitude", &read.altitude);
    take("HorizontalAccuracy", &read.horizontalAccuracy);
    take("VerticalAccuracy", &read.verticalAccuracy);
    take("Speed", &read.speed);
    take("Course", &read.course);
    *fix = read;
    return true;
}

double VHostLocationSettings::distance(const VHostLocationFix& a, const VHostLocationFix& b)
{
    constexpr double kRadians = M_PI / 180.0;
    double dLatitude = (b.latitude - a.latitude) * kRadians;
    // No wrapping is needed at the 180 degree meridian: from 179 to -179 the difference is -358,
    // and the squared sine of its half equals that of 1 degree, giving the short way of 2 degrees.
    double dLongitude = (b.longitude - a.longitude) * kRadians;
    double h = std::sin(dLatitude / 2) * std::sin(dLatitude / 2)
        + std::cos(a.latitude * kRadians) * std::cos(b.latitude * kRadians) * std::sin(dLongitude / 2)
            * std::sin(dLongitude / 2);
    // Rounding can lift the root slightly above 1 for opposite points, where asin would return
    // NaN.
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

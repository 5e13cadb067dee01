/*
 * Plays the location system for tests: managers list themselves with the fake while they live, and
 * each delivery call walks that list and calls the delegates of the updating ones before it
 * returns. The fake's one mutex guards its counters, the list and the managers' own fields. It is
 * released before a delegate is called, so a delegate may start, stop or reconfigure a manager
 * from inside its callback.
 */
#include "host/CoreLocation/fake/VHostLocationFake.h"

#include <algorithm>

class VHostLocationFake::Manager final : public VHostLocationManager {
public:
    explicit Manager(std::shared_ptr<VHostLocationFake> owner) : m_owner(std::move(owner))
    {
        std::lock_guard<std::mutex> guard(m_owner->m_mutex);
        m_owner->m_managers.push_back(this);
    }
    // The guard unlocks before m_owner is destroyed, so the mutex still exists even when this
    // manager holds the last reference to the fake.
    ~Manager() override
    {
        std::lock_guard<std::mutex> guard(m_owner->m_mutex);
        auto& managers = m_owner->m_managers;
        managers.erase(std::remove(managers.begin(), managers.end(), this), managers.end());
    }
    void setDelegate(VHostLocationDelegate* delegate) override
    {
        std::lock_guard<std::mutex> guard(m_owner->m_mutex);
        m_delegate = delegate;
    }
    // Kept in the fake, not per manager: the value set last applies to all its managers in moveTo.
    void setDistanceFilter(double metres) override
    {
        std::lock_guard<std::mutex> guard(m_owner->m_mutex);
        m_owner->m_distanceFilter = metres;
    }
    // Each call counts, even on a manager that is already updating. Neither start nor stop clears
    // m_hasReported, so after a restart moveTo still measures from the position reported before.
    void startUpdatingLocation() override
    {
        std::lock_guard<std::mutex> guard(m_owner->m_mutex);
        ++m_owner->m_starts;
        if (m_owner->m_status == 0)
            ++m_owner->m_prompts;
        m_updating = true;
    }
    void stopUpdatingLocation() override
    {
        std::lock_guard<std::mutex> guard(m_owner->m_mutex);
        ++m_owner->m_stops;
        m_updating = false;
    }

    std::shared_ptr<VHostLocationFake> m_owner;
    VHostLocationDelegate* m_delegate = nullptr;
    bool m_updating = false;
    bool m_hasReported = false;
    VHostLocationFix m_lastReported;
};

void VHostLocationFake::setServicesEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_enabled = enabled;
}

void VHostLocationFake::setAuthorizationStatus(int32_t status)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_status = status;
}

// Takes the mutex itself, so a caller must not hold it. The result is a snapshot of raw pointers:
// a delegate has to live until the delivery ends, and one shared by two managers is called and
// counted twice.
std::vector<VHostLocationDelegate*> VHostLocationFake::updatingDelegates()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<VHostLocationDelegate*> delegates;
    for (Manager* manager : m_managers) {
        if (manager->m_updating && manager->m_delegate)
            delegates.push_back(manager->m_delegate);
    }
    return delegates;
}

int VHostLocationFake::deliverFixes(const std::vector<VHostLocationFix>& fixes)
{
    std::vector<VHostLocationDelegate*> delegates = updatingDelegates();
    for (VHostLocationDelegate* delegate : delegates)
        delegate->didUpdateLocations(fixes);
    return int(delegates.size());
}

int VHostLocationFake::deliverError(int64_t code)
{
    std::vector<VHostLocationDelegate*> delegates = updatingDelegates();
    for (VHostLocationDelegate* delegate : delegates)
        delegate->didFailWithError(code);
    return int(delegates.size());
}

// Only tells the delegates; what authorizationStatus() answers changes through
// setAuthorizationStatus alone.
int VHostLocationFake::deliverAuthorizationStatus(int32_t status)
{
    std::vector<VHostLocationDelegate*> delegates = updatingDelegates();
    for (VHostLocationDelegate* delegate : delegates)
        delegate->didChangeAuthorizationStatus(status);
    return int(delegates.size());
}

int VHostLocationFake::moveTo(const VHostLocationFix& fix)
{
    std::vector<VHostLocationDelegate*> delegates;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (Manager* manager : m_managers) {
            if (!manager->m_updating || !manager->m_delegate)
                continue;
            // With a filter of 5, a step of 3.3 m is held back and m_lastReported stays, so small
            // steps add up until they exceed 5. A filter of 0 or less lets even an unchanged
            // position through.
            if (manager->m_hasReported && m_distanceFilter > 0
                && VHostLocationSettings::distance(manager->m_lastReported, fix) <= m_distanceFilter)
                continue;
            manager->m_hasReported = true;
            manager->m_lastReported = fix;
            delegates.push_back(manager->m_delegate);
        }
    }
    for (VHostLocationDelegate* delegate : delegates)
        delegate->didUpdateLocations({ fix });
    return int(delegates.size());
}

int VHostLocationFake::promptCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_prompts;
}

int VHostLocationFake::startCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_starts;
}

int VHostLocationFake::stopCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stops;
}

int VHostLocationFake::liveManagers()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return int(m_managers.size());
}

double VHostLocationFake::lastDistanceFilter()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_distanceFilter;
}

bool VHostLocationFake::servicesEnabled()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_enabled;
}

int32_t VHostLocationFake::authorizationStatus()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_status;
}

std::unique_ptr<VHostLocationManager> VHostLocationFake::makeManager()
{
    // shared_from_this needs a fake that a shared_ptr owns, as make_shared gives.
    return std::make_unique<Manager>(shared_from_this());
}

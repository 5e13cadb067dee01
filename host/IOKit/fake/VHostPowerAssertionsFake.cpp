/*
 * Stands in for the machine's power assertions by keeping them in maps that a test can query. Both
 * calls that hand out an ID draw from one counter, but only created assertions are stored under
 * theirs. One lock covers the maps, the counter and the failure switch, so a count never sees a
 * half-made change.
 */
#include "host/IOKit/fake/VHostPowerAssertionsFake.h"

std::shared_ptr<VHostPowerAssertionsFake> VHostPowerAssertionsFake::install()
{
    auto fake = std::make_shared<VHostPowerAssertionsFake>();
    VHostPowerAssertionsBackend::setForTesting(fake);
    return fake;
}

void VHostPowerAssertionsFake::uninstall()
{
    VHostPowerAssertionsBackend::setForTesting(nullptr);
}

int32_t VHostPowerAssertionsFake::create(const std::string& type, uint32_t, const std::string& name,
    VHostIOPMAssertionID* assertion)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fail)
        return kVHostIOReturnError;
    *assertion = m_nextID++;
    // The pair is name first, then type, the reverse of the parameters; held compares in the same
    // order.
    m_held[*assertion] = { name, type };
    return kVHostIOReturnSuccess;
}

int32_t VHostPowerAssertionsFake::declareUserActivity(const std::string& name, uint32_t,
    VHostIOPMAssertionID* assertion)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fail)
        return kVHostIOReturnError;
    *assertion = m_nextID++;
    // The activity is not put in m_held, so releasing its ID reports kVHostIOReturnNotFound.
    ++m_activities[name];
    return kVHostIOReturnSuccess;
}

int32_t VHostPowerAssertionsFake::release(VHostIOPMAssertionID assertion)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A forced failure leaves the assertion held, and the counts still include it.
    if (m_fail)
        return kVHostIOReturnError;
    return m_held.erase(assertion) ? kVHostIOReturnSuccess : kVHostIOReturnNotFound;
}

int32_t VHostPowerAssertionsFake::held(const std::string& name, const std::string& type)
{
    std::lock_guard<std::mutex> guard(m_lock);
    int32_t count = 0;
    for (const auto& [id, entry] : m_held)
        count += entry.first == name && entry.second == type;
    return count;
}

int32_t VHostPowerAssertionsFake::heldTotal()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return int32_t(m_held.size());
}

int32_t VHostPowerAssertionsFake::userActivities(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_activities.find(name);
    return found == m_activities.end() ? 0 : found->second;
}

void VHostPowerAssertionsFake::setFail(bool fail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_fail = fail;
}

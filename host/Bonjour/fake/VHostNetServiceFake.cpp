/*
 * Keeps announcements in memory so that tests can read them back without a service-discovery
 * daemon. install makes VHostNetService::create build these objects, which enter themselves in one
 * process-wide state on construction and leave it on destruction. publish decides at once whether
 * the type is refused and marks the record, then reports through a zero-delay timer on the loop.
 * The state's mutex guards the list, the counters and each record's published mark.
 */
#include "host/Bonjour/fake/VHostNetServiceFake.h"

#include <algorithm>
#include <mutex>

namespace {

struct FakeState {
    std::mutex mutex;
    // Not owned: the constructor adds each service and the destructor takes it out, so no pointer
    // outlives its object. The order is that of creation.
    std::vector<VHostNetServiceFake*> live;
    std::string refusedType;
    int created = 0;
};

FakeState& state()
{
    static FakeState instance;
    return instance;
}

}

VHostNetServiceFake::VHostNetServiceFake(std::shared_ptr<VHostNetServiceLoop> loop, Record record)
    : m_loop(std::move(loop))
    , m_record(std::move(record))
{
    std::lock_guard<std::mutex> guard(state().mutex);
    state().live.push_back(this);
    ++state().created;
}

VHostNetServiceFake::~VHostNetServiceFake()
{
    // The timer's callback uses this object, so a pending one must not fire after it is gone.
    if (m_timer && m_loop)
        m_loop->stopTimer(m_timer);
    std::lock_guard<std::mutex> guard(state().mutex);
    auto& live = state().live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

void VHostNetServiceFake::install()
{
    {
        // The live list is not reset, so services that outlast an earlier install are still
        // listed.
        std::lock_guard<std::mutex> guard(state().mutex);
        state().created = 0;
        state().refusedType.clear();
    }
    VHostNetService::setFactoryForTesting([](std::shared_ptr<VHostNetServiceLoop> loop, const std::string& domain,
                                              const std::string& type, const std::string& name, int port,
                                              const std::vector<uint8_t>* txtRecord) -> std::unique_ptr<VHostNetService> {
        Record record;
        record.domain = domain;
        record.type = type;
        record.name = name;
        record.port = port;
        // Keeps a missing TXT record apart from an empty one.
        record.hasTXT = txtRecord != nullptr;
        if (txtRecord)
            record.txtRecord = *txtRecord;
        return std::make_unique<VHostNetServiceFake>(std::move(loop), std::move(record));
    });
}

void VHostNetServiceFake::uninstall()
{
    VHostNetService::setFactoryForTesting(nullptr);
}

std::vector<VHostNetServiceFake::Record> VHostNetServiceFake::published()
{
    std::lock_guard<std::mutex> guard(state().mutex);
    std::vector<Record> records;
    for (VHostNetServiceFake* service : state().live) {
        if (service->m_record.published)
            records.push_back(service->m_record);
    }
    return records;
}

void VHostNetServiceFake::refuseType(const std::string& type)
{
    std::lock_guard<std::mutex> guard(state().mutex);
    state().refusedType = type;
}

int VHostNetServiceFake::createdCount()
{
    std::lock_guard<std::mutex> guard(state().mutex);
    return state().created;
}

void VHostNetServiceFake::publish(std::function<void(int)> published)
{
    bool refused;
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        // Compared exactly as given, so a type with a trailing dot does not match the same type
        // without it.
        refused = !state().refusedType.empty() && state().refusedType == m_record.type;
        if (!refused)
            m_record.published = true;
    }
    if (!m_loop)
        return;
    m_timer = m_loop->startTimer(0.0, [this, refused, published] {
        // Cleared before the call because the timer is spent and the callback may destroy this
        // service.
        m_timer = 0;
        if (published)
            published(refused ? -1 : 0);
    });
}

std::string VHostNetServiceFake::registeredName() const
{
    std::lock_guard<std::mutex> guard(state().mutex);
    return m_record.published ? m_record.name : std::string();
}

/*
 * Announces a service through the Avahi daemon, or through a factory that a test has installed.
 * PollAdapter turns the watches and timeouts that the Avahi client asks for into those of the
 * owner's loop, so that loop drives Avahi. publish opens a client; once clientChanged sees it
 * running, addService fills and commits an entry group, and groupChanged then reports the outcome
 * or, on a name collision, picks another name and adds again. report passes on only the first
 * outcome. Avahi and the timers hold raw pointers to the service, so its destructor stops and
 * frees them.
 */
#include "host/Bonjour/VHostNetService.h"

#include "host/SystemConfiguration/VHostComputerName.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <cstdio>
#include <mutex>

// The poll that the Avahi client runs on: its watches and timeouts become
// the owner loop's watches and timers.
struct AvahiWatch {
    struct PollAdapter* adapter;
    uint64_t id;
    int descriptor;
    AvahiWatchEvent events;
    // What the loop last reported, kept for watchGetEvents.
    AvahiWatchEvent lastEvents;
    AvahiWatchCallback callback;
    void* userdata;
};

struct AvahiTimeout {
    struct PollAdapter* adapter;
    uint64_t id;
    // True while a timer is pending; only then does id name one that may be stopped.
    bool armed;
    AvahiTimeoutCallback callback;
    void* userdata;
};

namespace {

// Only reading and writing are asked of the loop; the error and end of stream bits have no
// counterpart here and appear only in what the loop reports.
int loopEvents(AvahiWatchEvent events)
{
    int result = 0;
    if (events & AVAHI_WATCH_IN)
        result |= 1;
    if (events & AVAHI_WATCH_OUT)
        result |= 2;
    return result;
}

// A report of 9, which is 1 and 8, becomes AVAHI_WATCH_IN together with AVAHI_WATCH_HUP.
AvahiWatchEvent avahiEvents(int events)
{
    int result = 0;
    if (events & 1)
        result |= AVAHI_WATCH_IN;
    if (events & 2)
        result |= AVAHI_WATCH_OUT;
    if (events & 4)
        result |= AVAHI_WATCH_ERR;
    if (events & 8)
        result |= AVAHI_WATCH_HUP;
    return AvahiWatchEvent(result);
}

}

// The client keeps the address of api, and each watch and timeout that of the adapter, so an
// adapter must not be copied or moved while a client uses it.
struct PollAdapter {
    AvahiPoll api {};
    std::shared_ptr<VHostNetServiceLoop> loop;

    explicit PollAdapter(std::shared_ptr<VHostNetServiceLoop> owner)
        : loop(std::move(owner))
    {
        api.userdata = this;
        api.watch_new = watchNew;
        api.watch_update = watchUpdate;
        api.watch_get_events = watchGetEvents;
        api.watch_free = watchFree;
        api.timeout_new = timeoutNew;
        api.timeout_update = timeoutUpdate;
        api.timeout_free = timeoutFree;
    }

    static AvahiWatch* watchNew(const AvahiPoll* api, int descriptor, AvahiWatchEvent events,
        AvahiWatchCallback callback, void* userdata)
    {
        auto* adapter = static_cast<PollAdapter*>(api->userdata);
        // Made before the loop is asked, since the loop's callback needs its address; watchFree
        // deletes it.
        auto* watch = new AvahiWatch { adapter, 0, descriptor, events, AvahiWatchEvent(0), callback, userdata };
        watch->id = adapter->loop->watchDescriptor(descriptor, loopEvents(events), [watch](int ready) {
            // Stored first because the callback may ask for it through watchGetEvents. The
            // callback may also free the watch, so nothing reads it after the call.
            watch->lastEvents = avahiEvents(ready);
            watch->callback(watch, watch->descriptor, watch->lastEvents, watch->userdata);
        });
        return watch;
    }

    static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events)
    {
        watch->events = events;
        watch->adapter->loop->changeWatch(watch->id, loopEvents(events));
    }

    static AvahiWatchEvent watchGetEvents(AvahiWatch* watch) { return watch->lastEvents; }

    static void watchFree(AvahiWatch* watch)
    {
        // The loop's callback holds the pointer, so the watch is removed before it is deleted.
        watch->adapter->loop->removeWatch(watch->id);
        delete watch;
    }

    // Sets the timeout anew: a pending timer is stopped first, and a null instant leaves it
    // disarmed.
    static void arm(AvahiTimeout* timeout, const struct timeval* when)
    {
        if (timeout->armed)
            timeout->adapter->loop->stopTimer(timeout->id);
        timeout->armed = false;
        if (!when)
            return;
        // Avahi names an instant of the wall clock; the loop wants a delay.
        AvahiUsec age = avahi_age(when);
        // avahi_age is the present less the instant, in microseconds: an instant 1.5 seconds ahead
        // gives -1500000 and a delay of 1.5, while one already past gets a delay of 0.
        double seconds = age >= 0 ? 0.0 : double(-age) / 1e6;
        timeout->armed = true;
        timeout->id = timeout->adapter->loop->startTimer(seconds, [timeout] {
            // Cleared first, as the timer is spent and the callback may arm the timeout again or
            // free it.
            timeout->armed = false;
            timeout->callback(timeout, timeout->userdata);
        });
    }

    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* when, AvahiTimeoutCallback callback,
        void* userdata)
    {
        auto* adapter = static_cast<PollAdapter*>(api->userdata);
        auto* timeout = new AvahiTimeout { adapter, 0, false, callback, userdata };
        arm(timeout, when);
        return timeout;
    }

    static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* when) { arm(timeout, when); }

    static void timeoutFree(AvahiTimeout* timeout)
    {
        if (timeout->armed)
            timeout->adapter->loop->stopTimer(timeout->id);
        delete timeout;
    }
};

namespace {

// The DNS wire form (length byte, bytes) as Avahi's string list; a string
// that runs past the end ends the list. NOTE: the list is built by
// prepending and Avahi writes it out from its last element, so adding in
// wire order keeps the order on the wire.
AvahiStringList* stringListFromWire(const std::vector<uint8_t>& wire)
{
    // The bytes 3, a, =, 1, 0 give the single string a=1: offset goes from 0 to 4, the zero length
    // is skipped and 5 ends the loop. With no string found the result is null; the caller frees
    // the list.
    AvahiStringList* list = nullptr;
    size_t offset = 0;
    while (offset < wire.size()) {
        size_t length = wire[offset];
        if (offset + 1 + length > wire.size())
            break;
        if (length > 0)
            list = avahi_string_list_add_arbitrary(list, wire.data() + offset + 1, length);
        offset += 1 + length;
    }
    return list;
}

class VHostNetServiceAvahi final : public VHostNetService {
public:
    VHostNetServiceAvahi(std::shared_ptr<VHostNetServiceLoop> loop, const std::string& domain,
        const std::string& type, const std::string& name, int port, const std::vector<uint8_t>* txtRecord)
        : m_adapter(std::move(loop))
        , m_domain(domain)
        , m_type(type)
        , m_name(name)
        , m_port(port)
        , m_hasTXT(txtRecord != nullptr)
    {
        // One trailing dot is dropped, so _http._tcp. is announced as _http._tcp.
        if (!m_type.empty() && m_type.back() == '.')
            m_type.pop_back();
        if (txtRecord)
            m_txt = *txtRecord;
    }

    ~VHostNetServiceAvahi() override
    {
        if (m_reportTimer)
            m_adapter.loop->stopTimer(m_reportTimer);
        // The group goes before the client, because freeing a client also frees its groups and
        // m_group would then dangle.
        if (m_group)
            avahi_entry_group_free(m_group);
        if (m_client)
            avahi_client_free(m_client);
    }

    void publish(std::function<void(int)> published) override
    {
        m_published = std::move(published);
        if (m_name.empty())
            m_name = VHostComputerName::computerName();
        int error = 0;
        // Without AVAHI_CLIENT_NO_FAIL a missing daemon is an error and not a wait. Avahi may call
        // clientChanged before this returns.
        m_client = avahi_client_new(&m_adapter.api, AvahiClientFlags(0), clientChanged, this, &error);
        if (!m_client) {
            std::fprintf(stderr, "host/Bonjour: no service-discovery daemon (%s)\n", avahi_strerror(error));
            reportLater(-1);
        }
    }

    std::string registeredName() const override { return m_registeredName; }

private:
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<VHostNetServiceAvahi*>(userdata);
        // During a call from inside avahi_client_new the member is not set yet, and addService
        // needs it.
        if (!self->m_client)
            self->m_client = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (!self->m_group)
                self->addService();
            break;
        case AVAHI_CLIENT_FAILURE:
            self->report(-1);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (self->m_group)
                avahi_entry_group_reset(self->m_group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
    {
        auto* self = static_cast<VHostNetServiceAvahi*>(userdata);
        // The first call can come from inside avahi_entry_group_new, before its result is stored.
        if (!self->m_group)
            self->m_group = group;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            // Taken only now, so registeredName never shows a name that was merely tried; after a
            // collision m_name is the alternative.
            self->m_registeredName = self->m_name;
            self->report(0);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Printer becomes Printer #2 and then Printer #3. The returned string is ours, and
            // m_name copies it before it is freed.
            char* alternative = avahi_alternative_service_name(self->m_name.c_str());
            self->m_name = alternative ? alternative : self->m_name + " #2";
            avahi_free(alternative);
            // Empties the group of the rejected entry, so that the same group can take the service
            // under its new name.
            avahi_entry_group_reset(group);
            self->addService();
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->report(-1);
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    // Needs m_client to be set. The group is made on the first call and used again after a
    // collision.
    void addService()
    {
        if (!m_group)
            m_group = avahi_entry_group_new(m_client, groupChanged, this);
        if (!m_group) {
            report(-1);
            return;
        }
        // Reached when the computer name was empty as well.
        if (m_name.empty()) {
            const char* host = avahi_client_get_host_name(m_client);
            m_name = host ? host : "";
        }
        AvahiStringList* txt = m_hasTXT ? stringListFromWire(m_txt) : nullptr;
        // The unspecified interface and protocol announce the service on all of them; a null
        // domain and a null host stand for Avahi's defaults.
        int added = avahi_entry_group_add_service_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
            AvahiPublishFlags(0), m_name.c_str(), m_type.c_str(), m_domain.empty() ? nullptr : m_domain.c_str(),
            nullptr, uint16_t(m_port), txt);
        // Adding does not take over the list, so it is freed here whether or not the call
        // succeeded.
        avahi_string_list_free(txt);
        // A name already taken on this host is refused here at once and not through the callback,
        // so it is sent down the same renaming path.
        if (added == AVAHI_ERR_COLLISION) {
            groupChanged(m_group, AVAHI_ENTRY_GROUP_COLLISION, this);
            return;
        }
        // A commit only starts the registration; its outcome arrives later in groupChanged. If
        // adding failed, nothing is committed.
        if (added < 0 || avahi_entry_group_commit(m_group) < 0) {
            std::fprintf(stderr, "host/Bonjour: cannot announce %s: %s\n", m_type.c_str(),
                avahi_strerror(avahi_client_errno(m_client)));
            report(-1);
        }
    }

    // Failures found inside publish reach the owner from the loop.
    void reportLater(int result)
    {
        m_reportTimer = m_adapter.loop->startTimer(0.0, [this, result] {
            m_reportTimer = 0;
            report(result);
        });
    }

    void report(int result)
    {
        // The group can change state again after its first outcome, for instance on a later
        // collision and rename; the owner is not told twice.
        if (m_reported)
            return;
        m_reported = true;
        if (m_published) {
            // A copy, so that the function being run stays alive even if it destroys this service.
            std::function<void(int)> published = m_published;
            published(result);
        }
    }

    PollAdapter m_adapter;
    std::string m_domain;
    std::string m_type;
    std::string m_name;
    int m_port;
    bool m_hasTXT;
    std::vector<uint8_t> m_txt;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    std::function<void(int)> m_published;
    bool m_reported = false;
    uint64_t m_reportTimer = 0;
    std::string m_registeredName;
};

std::mutex& factoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

VHostNetService::Factory& testFactory()
{
    static VHostNetService::Factory factory;
    return factory;
}

}

std::unique_ptr<VHostNetService> VHostNetService::create(std::shared_ptr<VHostNetServiceLoop> loop,
    const std::string& domain, const std::string& type, const std::string& name, int port,
    const std::vector<uint8_t>* txtRecord)
{
    Factory factory;
    {
        std::lock_guard<std::mutex> guard(factoryMutex());
        // Copied under the lock and called after its release, so a factory may itself call create
        // or setFactoryForTesting without a deadlock.
        factory = testFactory();
    }
    if (factory)
        return factory(std::move(loop), domain, type, name, port, txtRecord);
    // Checked after the factory, which is also asked when there is no loop; the Avahi announcement
    // cannot work without one.
    if (!loop)
        return nullptr;
    return std::make_unique<VHostNetServiceAvahi>(std::move(loop), domain, type, name, port, txtRecord);
}

void VHostNetService::setFactoryForTesting(Factory factory)
{
    std::lock_guard<std::mutex> guard(factoryMutex());
    testFactory() = std::move(factory);
}

/*
 * Publishes a service through the host's service discovery, driven by a run loop. A publish call
 * wraps the chosen loop in an adapter, through which the discovery client watches descriptors and
 * starts timers; the outcome comes back through the delegate to report, which invokes the
 * published callback. The loop must be chosen before publish, and the adapter's maps and the
 * delegate have no lock, so all of this belongs on that loop's thread.
 */
#include "platform/mac/Bonjour/VBonjourPublisherApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VNetListener.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VRunLoop.h"
#include "host/Bonjour/VHostNetService.h"

#include <map>
#include <string>
#include <vector>

namespace {

// A descriptor that the service-discovery client asked the loop to watch.
class BonjourWatch : public VObject, public MRunLoopSourceNative {
    V_OBJECT(BonjourWatch, VObject, MRunLoopSourceNative)
public:
    BonjourWatch(int descriptor, std::function<void(int)> ready)
        : m_descriptor(descriptor)
        , m_ready(std::move(ready))
    {
    }
    int32_t nativeHandle() override { return m_descriptor; }
    void sourceEvent(MObject*, int32_t events)
    {
        // The callback may remove this very watch, which drops the map's reference; this one keeps
        // the object alive until the call ends.
        VSmartPtr<BonjourWatch> protectedThis(this);
        // Runs a copy, because forget may clear the member while the callback is still executing.
        // After forget the copy is empty and a late event does nothing.
        std::function<void(int)> ready = m_ready;
        if (ready)
            ready(events);
    }
    void forget() { m_ready = nullptr; }

    // The events now registered with the run loop, which apply compares with the wanted ones.
    int32_t m_events = 0;

private:
    int m_descriptor;
    std::function<void(int)> m_ready;
};

// A timer that fires once: its callback is taken out before it runs, so a second firing finds
// nothing to call.
class BonjourTimer : public VObject {
    V_OBJECT(BonjourTimer, VObject)
public:
    explicit BonjourTimer(std::function<void()> fired) : m_fired(std::move(fired)) { }
    void timerFired(VRunLoop*, int32_t)
    {
        VSmartPtr<BonjourTimer> protectedThis(this);
        std::function<void()> fired = std::move(m_fired);
        // A moved-from function has no guaranteed state, so it is emptied explicitly.
        m_fired = nullptr;
        handle.invalidate();
        if (fired)
            fired();
    }
    void forget() { m_fired = nullptr; }

    VRunLoopTimer handle;

private:
    std::function<void()> m_fired;
};

// The run loop as the service-discovery client's event loop.
class RunLoopNetServiceLoop final : public VHostNetServiceLoop {
public:
    explicit RunLoopNetServiceLoop(const VSmartPtr<VRunLoop>& runLoop) : m_runLoop(runLoop) { }

    ~RunLoopNetServiceLoop() override
    {
        // The removal erases the entry, so the loop takes the first one until none is left. No
        // source or timer then stays behind in the run loop with a callback into the destroyed
        // client.
        while (!m_watches.empty())
            removeWatch(m_watches.begin()->first);
        while (!m_timers.empty())
            stopTimer(m_timers.begin()->first);
    }

    uint64_t watchDescriptor(int descriptor, int events, std::function<void(int)> ready) override
    {
        // Watches and timers draw from one counter that is raised before use, so the first id is 1
        // and 0 is never handed out.
        uint64_t id = ++m_nextID;
        VSmartPtr<BonjourWatch> watch = newObject<BonjourWatch>(descriptor, std::move(ready));
        m_watches[id] = watch;
        apply(watch.get(), events);
        return id;
    }

    void changeWatch(uint64_t id, int events) override
    {
        auto found = m_watches.find(id);
        if (found != m_watches.end())
            apply(found->second.get(), events);
    }

    void removeWatch(uint64_t id) override
    {
        auto found = m_watches.find(id);
        if (found == m_watches.end())
            return;
        // Keeps the watch alive after the erase, since it must still be taken off the run loop.
        VSmartPtr<BonjourWatch> watch = found->second;
        m_watches.erase(found);
        apply(watch.get(), 0);
        watch->forget();
    }

    uint64_t startTimer(double seconds, std::function<void()> fired) override
    {
        uint64_t id = ++m_nextID;
        VSmartPtr<BonjourTimer> timer = newObject<BonjourTimer>([this, id, fired] {
            // The entry goes before the callback runs, so a stopTimer with this id from inside it
            // finds nothing. The adapter is not touched after the callback.
            m_timers.erase(id);
            fired();
        });
        m_timers[id] = timer;
        timer->handle = m_runLoop->addTimer(
            vNetListener<VRunLoop*, int32_t>(timer.get(), &BonjourTimer::timerFired), seconds, false, "bonjour");
        return id;
    }

    void stopTimer(uint64_t id) override
    {
        auto found = m_timers.find(id);
        if (found == m_timers.end())
            return;
        VSmartPtr<BonjourTimer> timer = found->second;
        m_timers.erase(found);
        timer->handle.invalidate();
        timer->forget();
    }

private:
    void apply(BonjourWatch* watch, int events)
    {
        auto* source = static_cast<MRunLoopSource*>(static_cast<MRunLoopSourceNative*>(watch));
        // Only differences reach the run loop: going from read to read and write adds just write,
        // and going to 0 removes whatever is registered.
        for (int32_t event : { kVRunLoopEventRead, kVRunLoopEventWrite }) {
            bool wanted = (events & event) != 0;
            bool present = (watch->m_events & event) != 0;
            if (wanted && !present) {
                (void)m_runLoop->addSource(source,
                    vNetListener<MObject*, int32_t>(watch, &BonjourWatch::sourceEvent), event, "bonjour");
            } else if (!wanted && present) {
                (void)m_runLoop->removeSource(source, event);
            }
        }
        watch->m_events = events;
    }

    VSmartPtr<VRunLoop> m_runLoop;
    uint64_t m_nextID = 0;
    std::map<uint64_t, VSmartPtr<BonjourWatch>> m_watches;
    std::map<uint64_t, VSmartPtr<BonjourTimer>> m_timers;
};

// Null becomes an empty string, so a missing domain or name is passed on like an empty one.
std::string utf8(const VString* text)
{
    const char* bytes = text ? text->UTF8String() : nullptr;
    return bytes ? bytes : "";
}

}

VSmartPtr<VBonjourPublisherService> VBonjourPublisherApple::createService(const VSmartPtr<VString>& domain,
    const VSmartPtr<VString>& type, const VSmartPtr<VString>& name, int port, const VSmartPtr<VData>& txtRecord)
{
    return newObject<VBonjourPublisherServiceApple>(domain, type, name, port, txtRecord);
}

void BonjourPublisherDelegate::netServiceDidPublish()
{
    m_service->report(0);
}

void BonjourPublisherDelegate::netServiceDidNotPublish()
{
    m_service->report(-1);
}

// The delegate only stores the pointer to this unfinished object. The main run loop stays in use
// unless scheduleInRunLoop replaces it.
VBonjourPublisherServiceApple::VBonjourPublisherServiceApple(const VSmartPtr<VString>& domain,
    const VSmartPtr<VString>& type, const VSmartPtr<VString>& name, int port, const VSmartPtr<VData>& txtRecord)
    : m_serviceType(type)
    , m_delegate(std::make_unique<BonjourPublisherDelegate>(this))
    , m_domain(domain)
    , m_name(name)
    , m_port(port)
    , m_txtRecord(txtRecord)
    , m_runLoop(VRunLoop::mainRunLoop())
{
}

VBonjourPublisherServiceApple::~VBonjourPublisherServiceApple()
{
    // The system service goes first, so nothing reaches the delegate after.
    m_netService.reset();
    m_delegate.reset();
    m_serviceType = nullptr;
}

void VBonjourPublisherServiceApple::scheduleInRunLoop(const VSmartPtr<VRunLoop>& runLoop)
{
    // Once the system service exists it is bound to its loop, so a later change is ignored, as is
    // a null loop.
    if (runLoop && !m_netService)
        m_runLoop = runLoop;
}

VResult VBonjourPublisherServiceApple::publish()
{
    // A repeated call while the system service exists starts nothing new. After a failed creation
    // the member is still null, so another call tries again.
    if (m_netService)
        return kVResultOK;
    std::vector<uint8_t> txt;
    if (m_txtRecord)
        txt.assign(m_txtRecord->bytes(), m_txtRecord->bytes() + m_txtRecord->length());
    // A null record is passed as a null pointer, which keeps it distinct from a record of zero
    // bytes.
    m_netService = VHostNetService::create(std::make_shared<RunLoopNetServiceLoop>(m_runLoop), utf8(m_domain.get()),
        utf8(m_serviceType.get()), utf8(m_name.get()), m_port, m_txtRecord ? &txt : nullptr);
    // Here the listener hears -1 before publish returns, while the return value is still 0;
    // callers must add their listener first.
    if (!m_netService) {
        m_delegate->netServiceDidNotPublish();
        return kVResultOK;
    }
    m_delegate->netServiceWillPublish();
    // The callback holds a plain pointer, not a reference to this service, which would keep the
    // service alive and its announcement up after the caller let go. The destructor drops the
    // system service before the delegate, so the pointer outlasts its use.
    BonjourPublisherDelegate* delegate = m_delegate.get();
    m_netService->publish([delegate](int result) {
        // Any nonzero result reaches the listener as -1.
        if (result == 0)
            delegate->netServiceDidPublish();
        else
            delegate->netServiceDidNotPublish();
    });
    return kVResultOK;
}

VSmartPtr<VString> VBonjourPublisherServiceApple::registeredName()
{
    // Before publish, or while the system service has no name to give, the answer is a null
    // pointer and not an empty string.
    std::string name = m_netService ? m_netService->registeredName() : std::string();
    return name.empty() ? VSmartPtr<VString>() : VString::stringWithUTF8String(name.c_str());
}

void VBonjourPublisherServiceApple::report(int32_t result)
{
    // A listener may drop the caller's reference while it runs.
    VSmartPtr<VBonjourPublisherServiceApple> protectedThis(this);
    published.invoke(VSmartPtr<VBonjourPublisherService>(this), VResult(result));
}

V_REGISTER_IMPLEMENTATION(VBonjourPublisherApple, VBonjourPublisher, 1)

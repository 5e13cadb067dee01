/*
 * Passes tap events and cursor notifications from whichever thread raises them to callbacks on the
 * main thread, and forwards tap creation and cursor queries to the current back-end. A tap and its
 * run-loop source share one delivery object, whose active flag decides whether an event gets
 * through. Notification procedures sit in a list under a lock of its own, separate from the
 * back-end's, and are called with that lock released.
 */
#include "host/CoreGraphics/VHostCGEventTap.h"

#include "host/Foundation/VHostMainThread.h"

#include <mutex>
#include <vector>

namespace {

// Guards both back-end pointers below.
std::mutex gBackendLock;
std::shared_ptr<VHostCGEventTapBackend> gTestBackend;
std::shared_ptr<VHostCGEventTapBackend> gDefaultBackend;

struct NotifyProc {
    VHostCGSNotifyProc proc;
    int32_t type;
    void* context;
};

std::mutex gNotifyLock;
// The caller must hold gNotifyLock. The list is allocated once and never freed, so a notification
// that arrives during process exit still finds it intact.
std::vector<NotifyProc>& notifyProcs()
{
    static std::vector<NotifyProc>* procs = new std::vector<NotifyProc>;
    return *procs;
}

// Adding and removing only flip the delivery's flag, since the callbacks travel through
// VHostMainThread and not through a real run-loop source. Destroying the source switches delivery
// off too, so a tap whose source is gone stays silent.
class Source : public VHostCGRunLoopSource {
public:
    explicit Source(std::shared_ptr<VHostCGEventTapDelivery> delivery) : m_delivery(std::move(delivery)) { }
    bool addToMainRunLoop() override
    {
        m_delivery->active.store(true);
        return true;
    }
    void removeFromMainRunLoop() override { m_delivery->active.store(false); }

private:
    ~Source() override { m_delivery->active.store(false); }
    std::shared_ptr<VHostCGEventTapDelivery> m_delivery;
};

}

std::shared_ptr<VHostCGEventTapBackend> VHostCGEventTapBackend::current()
{
    std::lock_guard<std::mutex> guard(gBackendLock);
    if (gTestBackend)
        return gTestBackend;
    // Made under the lock so that threads racing on first use share one back-end. createDefault
    // must therefore not call current(), as the mutex is not recursive. The default is kept while
    // a test back-end is set and returns when that is cleared.
    if (!gDefaultBackend)
        gDefaultBackend = createDefault();
    return gDefaultBackend;
}

void VHostCGEventTapBackend::setForTesting(std::shared_ptr<VHostCGEventTapBackend> backend)
{
    std::lock_guard<std::mutex> guard(gBackendLock);
    gTestBackend = std::move(backend);
}

VHostCGEventTap* VHostCGEventTap::create(uint32_t, uint32_t, uint32_t, uint64_t eventsOfInterest,
    VHostCGEventTapCallback callback)
{
    // Every tap here listens only, at the session, ahead of the others.
    if (!callback)
        return nullptr;
    return VHostCGEventTapBackend::current()->createTap(eventsOfInterest, std::move(callback));
}

void VHostCGEventTapDeliver(const std::shared_ptr<VHostCGEventTapDelivery>& delivery, int32_t type,
    const VHostCGEvent* event)
{
    if (!delivery->active.load())
        return;
    bool hasEvent = event != nullptr;
    // The event is copied because the caller's pointer need not outlive this call, while the
    // callback runs later.
    VHostCGEvent copy = hasEvent ? *event : VHostCGEvent();
    VHostMainThread::perform([delivery, type, hasEvent, copy] {
        // Checked again because the source may have been removed between queueing and running.
        if (delivery->active.load())
            delivery->callback(type, hasEvent ? &copy : nullptr);
    });
}

VHostCGRunLoopSource* VHostCGEventTapCreateSource(const std::shared_ptr<VHostCGEventTapDelivery>& delivery)
{
    return new Source(delivery);
}

// The cursor data calls below refuse any other connection number.
int32_t VHostCGSMainConnectionID()
{
    return 1;
}

int32_t VHostCGSCurrentCursorSeed()
{
    return VHostCGEventTapBackend::current()->cursorSeed();
}

int32_t VHostCGSGetGlobalCursorDataSize(int32_t connection, int32_t* size)
{
    if (connection != VHostCGSMainConnectionID() || !size)
        return kVHostCGErrorIllegalArgument;
    return VHostCGEventTapBackend::current()->cursorDataSize(size);
}

int32_t VHostCGSGetGlobalCursorData(int32_t connection, void* data, int32_t* size, int32_t* rowBytes,
    VHostCGRect* rect, VHostCGPoint* hotspot)
{
    // On entry *size is the capacity of data, so it must be positive.
    if (connection != VHostCGSMainConnectionID() || !data || !size || *size <= 0 || !rowBytes || !rect || !hotspot)
        return kVHostCGErrorIllegalArgument;
    return VHostCGEventTapBackend::current()->cursorData(data, size, rowBytes, rect, hotspot);
}

int32_t VHostCGSRegisterNotifyProc(VHostCGSNotifyProc proc, int32_t type, void* context)
{
    if (!proc)
        return kVHostCGErrorIllegalArgument;
    std::lock_guard<std::mutex> guard(gNotifyLock);
    // Duplicates are kept: the same procedure, type and context registered twice is called twice
    // per notification, and each removal takes out one entry.
    notifyProcs().push_back({ proc, type, context });
    return kVHostCGErrorSuccess;
}

int32_t VHostCGSRemoveNotifyProc(VHostCGSNotifyProc proc, int32_t type, void* context)
{
    std::lock_guard<std::mutex> guard(gNotifyLock);
    std::vector<NotifyProc>& procs = notifyProcs();
    for (auto entry = procs.begin(); entry != procs.end(); ++entry) {
        if (entry->proc == proc && entry->type == type && entry->context == context) {
            procs.erase(entry);
            return kVHostCGErrorSuccess;
        }
    }
    return kVHostCGErrorIllegalArgument;
}

void VHostCGSDeliverNotification(int32_t type)
{
    VHostMainThread::perform([type] {
        // Working from a copy lets a procedure register or remove others without deadlocking on
        // gNotifyLock. One added during this pass waits for the next notification. If A and B both
        // match and A removes B's only registration, the check below skips B.
        std::vector<NotifyProc> matching;
        {
            std::lock_guard<std::mutex> guard(gNotifyLock);
            for (const NotifyProc& entry : notifyProcs()) {
                if (entry.type == type)
                    matching.push_back(entry);
            }
        }
        for (const NotifyProc& entry : matching) {
            // A procedure removed meanwhile is not called.
            bool registered = false;
            {
                std::lock_guard<std::mutex> guard(gNotifyLock);
                for (const NotifyProc& current : notifyProcs())
                    registered = registered
                        || (current.proc == entry.proc && current.type == type && current.context == entry.context);
            }
            if (registered)
                entry.proc(type, nullptr, 0, entry.context);
        }
    });
}

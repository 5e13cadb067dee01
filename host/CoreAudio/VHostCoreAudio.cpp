/*
 * Answers property calls on the system object, devices and streams, and delivers property change
 * notifications. Getters and setters check their arguments and hand the work to one shared
 * back-end, created on demand; size queries and value queries run through the same function, so
 * both follow the same cases. Listeners are kept in a process-wide notifier, whose own thread
 * takes queued notifications in order and calls the matching listeners with no lock held.
 */
#include "host/CoreAudio/VHostCoreAudio.h"

#include "host/CoreAudio/VHostCoreAudioPrivate.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

std::mutex gBackendMutex;
std::unique_ptr<VHostAudioBackend> gBackend;

// All six fields together identify a registration, while a notification selects by device and
// selector alone.
struct Listener {
    VHostAudioObjectID device;
    uint32_t channel;
    bool isInput;
    uint32_t selector;
    VHostAudioDevicePropertyListenerProc proc;
    void* context;
};

struct Notification {
    VHostAudioObjectID device;
    uint32_t selector;
    std::function<void()> done;
};

// The notification thread: started on first use, it lives as long as the
// process and calls listeners one notification at a time.
class Notifier {
public:
    static Notifier& shared()
    {
        // Never deleted, so the detached thread does not lose its mutex and queue during static
        // destruction.
        static Notifier* notifier = new Notifier;
        return *notifier;
    }

    void post(Notification notification)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(notification));
        // The notification is queued before the thread starts, so the wait condition in run
        // already holds and no wake-up can be missed.
        if (!m_started) {
            m_started = true;
            std::thread(&Notifier::run, this).detach();
        }
        m_condition.notify_all();
    }

    // Adding the same registration twice succeeds but keeps one entry, so one remove undoes both.
    int32_t add(const Listener& listener)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Listener& existing : m_listeners)
            if (same(existing, listener))
                return kVHostAudioNoError;
        m_listeners.push_back(listener);
        return kVHostAudioNoError;
    }

    // Does not wait for a call that run has already let through, so the listener's context must
    // outlive such a call.
    int32_t remove(const Listener& listener)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it)
            if (same(*it, listener)) {
                m_listeners.erase(it);
                return kVHostAudioNoError;
            }
        return kVHostAudioHardwareIllegalOperationError;
    }

    int32_t count(VHostAudioObjectID device, uint32_t selector)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int32_t found = 0;
        for (const Listener& existing : m_listeners)
            if (existing.device == device && existing.selector == selector)
                ++found;
        return found;
    }

private:
    static bool same(const Listener& a, const Listener& b)
    {
        return a.device == b.device && a.channel == b.channel && a.isInput == b.isInput && a.selector == b.selector
            && a.proc == b.proc && a.context == b.context;
    }

    // Handles one notification per turn. m_mutex is held while the queue and list are read and
    // released while listeners and done run, so these may post, add or remove without deadlock.
    // done runs even when no listener matched.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_condition.wait(lock, [this] { return !m_queue.empty(); });
            Notification notification = std::move(m_queue.front());
            m_queue.pop_front();
            // A copy, since listeners may change m_listeners while they run, which would
            // invalidate iteration over it. One added during the round waits for the next
            // notification.
            std::vector<Listener> matching;
            for (const Listener& listener : m_listeners)
                if (listener.device == notification.device && listener.selector == notification.selector)
                    matching.push_back(listener);
            lock.unlock();
            for (const Listener& listener : matching) {
                // A listener removed by an earlier one of this round is not called.
                {
                    // If the first of two matching listeners removes the second, the copy still
                    // holds it but this check skips it. The lock ends before the call below.
                    std::lock_guard<std::mutex> check(m_mutex);
                    bool present = false;
                    for (const Listener& existing : m_listeners)
                        present = present || same(existing, listener);
                    if (!present)
                        continue;
                }
                listener.proc(listener.device, listener.channel, listener.isInput, listener.selector, listener.context);
            }
            if (notification.done)
                notification.done();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Notification> m_queue;
    std::vector<Listener> m_listeners;
    bool m_started = false;
};

// Accepts a buffer larger than the value and reports the size used: a 4-byte value in an 8-byte
// buffer sets *ioSize to 4. A smaller buffer gets an error, not a truncated value.
template <class T> int32_t putValue(uint32_t* ioSize, void* data, const T& value)
{
    if (!ioSize || !data || *ioSize < sizeof(T))
        return kVHostAudioHardwareBadPropertySizeError;
    std::memcpy(data, &value, sizeof(T));
    *ioSize = sizeof(T);
    return kVHostAudioNoError;
}

// The size (data null) or the value of a property.
int32_t property(VHostAudioObjectID object, const VHostAudioObjectPropertyAddress* address, uint32_t* ioSize,
    void* data)
{
    if (!address || !ioSize)
        return kVHostAudioHardwareIllegalOperationError;
    VHostAudioBackend* backend = vHostAudioBackend();
    // Lets the back-end refuse a selector before the object is looked up; 0 means go on.
    if (int32_t failure = backend->failureFor(address->selector))
        return failure;
    // A scope other than input is treated as output below.
    bool input = address->scope == kVHostAudioObjectPropertyScopeInput;
    if (object == kVHostAudioObjectSystemObject) {
        switch (address->selector) {
        case kVHostAudioHardwarePropertyDevices: {
            std::vector<VHostAudioObjectID> ids;
            if (int32_t status = backend->deviceIDs(&ids))
                return status;
            uint32_t bytes = uint32_t(ids.size() * sizeof(VHostAudioObjectID));
            if (!data) {
                *ioSize = bytes;
                return kVHostAudioNoError;
            }
            // A short buffer gets as many whole ids as fit and still succeeds. With 4-byte ids,
            // three devices and a 10-byte buffer, min(10, 12) / 4 = 2 ids are copied and *ioSize
            // becomes 8.
            uint32_t fit = std::min<uint32_t>(*ioSize, bytes) / sizeof(VHostAudioObjectID);
            if (fit)
                std::memcpy(data, ids.data(), fit * sizeof(VHostAudioObjectID));
            *ioSize = fit * uint32_t(sizeof(VHostAudioObjectID));
            return kVHostAudioNoError;
        }
        case kVHostAudioHardwarePropertyDefaultInputDevice:
        case kVHostAudioHardwarePropertyDefaultOutputDevice: {
            if (!data) {
                *ioSize = sizeof(VHostAudioObjectID);
                return kVHostAudioNoError;
            }
            VHostAudioObjectID id = 0;
            if (int32_t status = backend->defaultDevice(
                    address->selector == kVHostAudioHardwarePropertyDefaultInputDevice, &id))
                return status;
            return putValue(ioSize, data, id);
        }
        default:
            return kVHostAudioHardwareUnknownPropertyError;
        }
    }
    // Streams are numbered after their device: device id | 0x80000000.
    if (object & 0x80000000u) {
        if (address->selector != kVHostAudioStreamPropertyAvailablePhysicalFormats)
            return kVHostAudioHardwareUnknownPropertyError;
        VHostAudioDeviceState state;
        // Clearing the high bit gives back the device, so stream 0x80000005 reads the formats of
        // device 5.
        if (int32_t status = backend->device(object & 0x7fffffffu, &state))
            return status;
        uint32_t bytes = uint32_t(state.inputFormats.size() * sizeof(VHostAudioStreamRangedDescription));
        if (!data) {
            *ioSize = bytes;
            return kVHostAudioNoError;
        }
        uint32_t fit = std::min(*ioSize, bytes) / uint32_t(sizeof(VHostAudioStreamRangedDescription));
        if (fit)
            std::memcpy(data, state.inputFormats.data(), fit * sizeof(VHostAudioStreamRangedDescription));
        *ioSize = fit * uint32_t(sizeof(VHostAudioStreamRangedDescription));
        return kVHostAudioNoError;
    }
    VHostAudioDeviceState state;
    if (int32_t status = backend->device(object, &state))
        return status;
    switch (address->selector) {
    case kVHostAudioDevicePropertyDeviceUID:
    case kVHostAudioObjectPropertyName: {
        if (!data) {
            *ioSize = sizeof(char*);
            return kVHostAudioNoError;
        }
        // Checked before the copy is made; otherwise putValue would refuse the buffer and the new
        // string would leak. The value is a pointer to a string that the caller frees with
        // vHostAudioFreeString.
        if (*ioSize < sizeof(char*))
            return kVHostAudioHardwareBadPropertySizeError;
        char* copy = vHostAudioCopyString(
            address->selector == kVHostAudioDevicePropertyDeviceUID ? state.uid : state.name);
        return putValue(ioSize, data, copy);
    }
    case kVHostAudioDevicePropertyStreamConfiguration: {
        uint32_t channels = input ? state.inputChannels : state.outputChannels;
        // A direction has one buffer for all its channels, or an empty list when it has none. The
        // list only describes the layout, with a null data pointer, and is refused rather than cut
        // when space is short.
        uint32_t buffers = channels ? 1 : 0;
        uint32_t bytes = vHostAudioBufferListSize(buffers);
        if (!data) {
            *ioSize = bytes;
            return kVHostAudioNoError;
        }
        if (*ioSize < bytes)
            return kVHostAudioHardwareBadPropertySizeError;
        auto* list = static_cast<VHostAudioBufferList*>(data);
        list->numberBuffers = buffers;
        if (buffers)
            list->buffers[0] = VHostAudioBuffer { channels, 0, nullptr };
        *ioSize = bytes;
        return kVHostAudioNoError;
    }
    case kVHostAudioDevicePropertyStreams: {
        uint32_t count = (input ? state.inputChannels : state.outputChannels) ? 1 : 0;
        if (!data) {
            *ioSize = count * uint32_t(sizeof(VHostAudioObjectID));
            return kVHostAudioNoError;
        }
        if (count == 0) {
            *ioSize = 0;
            return kVHostAudioNoError;
        }
        // Device 5 gives 0x80000005, the form decoded above. Input and output yield the same id,
        // as the scope is not part of it.
        return putValue(ioSize, data, VHostAudioObjectID(object | 0x80000000u));
    }
    case kVHostAudioDevicePropertyNominalSampleRate:
        if (!data) {
            *ioSize = sizeof(double);
            return kVHostAudioNoError;
        }
        return putValue(ioSize, data, state.nominalRate);
    case kVHostAudioDevicePropertyLatency:
    case kVHostAudioDevicePropertySafetyOffset:
    case kVHostAudioDevicePropertyBufferFrameSize: {
        if (!data) {
            *ioSize = sizeof(uint32_t);
            return kVHostAudioNoError;
        }
        uint32_t value = address->selector == kVHostAudioDevicePropertyLatency ? state.latency
            : address->selector == kVHostAudioDevicePropertySafetyOffset       ? state.safetyOffset
                                                                               : state.bufferFrameSize;
        return putValue(ioSize, data, value);
    }
    default:
        return kVHostAudioHardwareUnknownPropertyError;
    }
}

}

// Creation happens under the lock, so simultaneous first callers get the same back-end. The
// pointer is borrowed: vHostAudioSetBackend destroys the object, so it must not be used after a
// replacement.
VHostAudioBackend* vHostAudioBackend()
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    if (!gBackend)
        gBackend = vHostAudioMakePulseBackend();
    return gBackend.get();
}

void vHostAudioSetBackend(std::unique_ptr<VHostAudioBackend> backend)
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    // The old back-end is destroyed with the lock held, so its destructor must not call
    // vHostAudioBackend. After a null argument the next use builds the default back-end again.
    gBackend = std::move(backend);
}

void vHostAudioNotify(VHostAudioObjectID device, uint32_t selector, std::function<void()> done)
{
    Notifier::shared().post(Notification { device, selector, std::move(done) });
}

// Allocated with malloc to pair with the free in vHostAudioFreeString. The extra byte holds the
// terminator, so a text of 3 characters takes 4 bytes; the answer is null when the allocation
// fails.
char* vHostAudioCopyString(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void vHostAudioFreeString(char* text)
{
    std::free(text);
}

int32_t VHostAudioObjectGetPropertyDataSize(VHostAudioObjectID object, const VHostAudioObjectPropertyAddress* address,
    uint32_t* size)
{
    return property(object, address, size, nullptr);
}

int32_t VHostAudioObjectGetPropertyData(VHostAudioObjectID object, const VHostAudioObjectPropertyAddress* address,
    uint32_t* ioSize, void* data)
{
    // property takes null data as a size query, so without this test the call would succeed with
    // no value delivered.
    if (!data)
        return kVHostAudioHardwareIllegalOperationError;
    return property(object, address, ioSize, data);
}

// Sizes must match exactly here, unlike in the getter, where some larger buffers are accepted. A
// device id is not looked up first; the back-end's setter judges it and its status is returned.
int32_t VHostAudioObjectSetPropertyData(VHostAudioObjectID object, const VHostAudioObjectPropertyAddress* address,
    uint32_t size, const void* data)
{
    if (!address || !data)
        return kVHostAudioHardwareIllegalOperationError;
    VHostAudioBackend* backend = vHostAudioBackend();
    if (int32_t failure = backend->failureFor(address->selector))
        return failure;
    if (object == kVHostAudioObjectSystemObject) {
        if (address->selector != kVHostAudioHardwarePropertyDefaultInputDevice
            && address->selector != kVHostAudioHardwarePropertyDefaultOutputDevice)
            return kVHostAudioHardwareUnknownPropertyError;
        if (size != sizeof(VHostAudioObjectID))
            return kVHostAudioHardwareBadPropertySizeError;
        VHostAudioObjectID id;
        std::memcpy(&id, data, sizeof(id));
        return backend->setDefaultDevice(address->selector == kVHostAudioHardwarePropertyDefaultInputDevice, id);
    }
    switch (address->selector) {
    case kVHostAudioDevicePropertyNominalSampleRate: {
        if (size != sizeof(double))
            return kVHostAudioHardwareBadPropertySizeError;
        double rate;
        std::memcpy(&rate, data, sizeof(rate));
        return backend->setNominalRate(object, rate);
    }
    case kVHostAudioDevicePropertyBufferFrameSize: {
        if (size != sizeof(uint32_t))
            return kVHostAudioHardwareBadPropertySizeError;
        uint32_t frames;
        std::memcpy(&frames, data, sizeof(frames));
        return backend->setBufferFrameSize(object, frames);
    }
    default:
        return kVHostAudioHardwareUnknownPropertyError;
    }
}

// Maps the direction to a scope and the channel to the address's last field. Null data is refused
// by the call below, so a size cannot be asked for this way.
int32_t VHostAudioDeviceGetProperty(VHostAudioObjectID device, uint32_t channel, bool isInput, uint32_t selector,
    uint32_t* ioSize, void* data)
{
    VHostAudioObjectPropertyAddress address { selector,
        isInput ? kVHostAudioObjectPropertyScopeInput : kVHostAudioObjectPropertyScopeOutput, channel };
    return VHostAudioObjectGetPropertyData(device, &address, ioSize, data);
}

int32_t VHostAudioDeviceSetProperty(VHostAudioObjectID device, uint32_t channel, bool isInput, uint32_t selector,
    uint32_t size, const void* data)
{
    VHostAudioObjectPropertyAddress address { selector,
        isInput ? kVHostAudioObjectPropertyScopeInput : kVHostAudioObjectPropertyScopeOutput, channel };
    return VHostAudioObjectSetPropertyData(device, &address, size, data);
}

int32_t VHostAudioDeviceAddPropertyListener(VHostAudioObjectID device, uint32_t channel, bool isInput,
    uint32_t selector, VHostAudioDevicePropertyListenerProc proc, void* context)
{
    if (!proc)
        return kVHostAudioHardwareIllegalOperationError;
    // Uses a code of its own, not the selector, so the back-end can refuse registrations while
    // reads of the same property work.
    if (int32_t failure = vHostAudioBackend()->failureFor(vHostAudioCode("lstn")))
        return failure;
    VHostAudioDeviceState state;
    if (device != kVHostAudioObjectSystemObject)
        if (int32_t status = vHostAudioBackend()->device(device, &state))
            return status;
    return Notifier::shared().add(Listener { device, channel, isInput, selector, proc, context });
}

// Does not ask the back-end, so a listener can still be removed after its device has gone. The
// arguments must equal those given when adding, or an error is returned.
int32_t VHostAudioDeviceRemovePropertyListener(VHostAudioObjectID device, uint32_t channel, bool isInput,
    uint32_t selector, VHostAudioDevicePropertyListenerProc proc, void* context)
{
    return Notifier::shared().remove(Listener { device, channel, isInput, selector, proc, context });
}

// Counts across channels and directions, so one proc registered for two channels counts twice.
int32_t vHostAudioListenerCount(VHostAudioObjectID device, uint32_t selector)
{
    return Notifier::shared().count(device, selector);
}

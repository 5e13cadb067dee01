/*
 * Fans one hardware registration per device and selector out to many listeners. addListener
 * registers with the hardware for the first listener of a pair, and removeListener unregisters
 * after the last. dispatch copies the list under the lock, then calls each listener without it,
 * noting its thread in m_dispatching meanwhile. removeListener waits on that record, which is what
 * lets an owner destroy its context afterwards.
 */
#include "media/audio/VCoreAudioEvents.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/CoreAudio/VHostCoreAudio.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

const char kModule[] = "VCoreAudioEvents";

// Lists grow to the next power of two from 8.
template <class T> void growFor(std::vector<T>& list, size_t count)
{
    if (count <= list.capacity())
        return;
    size_t capacity = 8;
    while (capacity < count)
        capacity *= 2;
    list.reserve(capacity);
}

}

VCoreAudioEvents::VCoreAudioEvents() = default;

// Each entry stands for exactly one hardware registration, so one removal per entry undoes them
// all.
VCoreAudioEvents::~VCoreAudioEvents()
{
    for (const Entry& entry : m_entries)
        (void)VHostAudioDeviceRemovePropertyListener(entry.device, 0, true, entry.selector, &dispatch, this);
}

VSmartPtr<VCoreAudioEvents> VCoreAudioEvents::shared()
{
    return VClassFactory::singleton<VCoreAudioEvents>();
}

// Call with the lock held. The pointer leads into m_entries and dies when an entry is added or
// erased.
VCoreAudioEvents::Entry* VCoreAudioEvents::find(uint32_t device, uint32_t selector)
{
    for (Entry& entry : m_entries)
        if (entry.device == device && entry.selector == selector)
            return &entry;
    return nullptr;
}

void VCoreAudioEvents::addListener(uint32_t device, uint32_t selector, Callback callback, void* context)
{
    VMutexLocker locker(m_mutex);
    // No duplicate check: a pair added twice is called twice and needs two removals.
    if (Entry* entry = find(device, selector)) {
        growFor(entry->listeners, entry->listeners.size() + 1);
        entry->listeners.push_back(Listener { callback, context });
        return;
    }
    int32_t status = VHostAudioDeviceAddPropertyListener(device, 0, true, selector, &dispatch, this);
    if (status != 0) {
        logMessage(kModule, this, 3, "Error %d calling AudioDeviceAddPropertyListener with kAudioDeviceProcessorOverload",
            status);
        // Nothing is recorded on failure, so a later addListener for the same pair tries the
        // hardware again. The caller learns of it only through the log.
        return;
    }
    growFor(m_entries, m_entries.size() + 1);
    Entry entry { device, selector, {} };
    growFor(entry.listeners, 1);
    entry.listeners.push_back(Listener { callback, context });
    m_entries.push_back(std::move(entry));
}

void VCoreAudioEvents::removeListener(uint32_t device, uint32_t selector, Callback callback, void* context)
{
    VMutexLocker locker(m_mutex);
    Entry* entry = find(device, selector);
    if (!entry)
        return;
    auto& listeners = entry->listeners;
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        if (it->callback != callback || it->context != context)
            continue;
        listeners.erase(it);
        if (listeners.empty()) {
            int32_t status = VHostAudioDeviceRemovePropertyListener(device, 0, true, selector, &dispatch, this);
            if (status != 0)
                logMessage(kModule, this, 3, "AudioDeviceRemovePropertyListener error %d", status);
            // The pointer difference gives the entry's index. Both entry and listeners are
            // dangling after this, so nothing below may use them.
            m_entries.erase(m_entries.begin() + (entry - m_entries.data()));
        }
        // One call removes one registration, and the erase has made the iterator invalid.
        break;
    }
    // The listener may be running on another thread: its context must
    // outlive that call. This thread's own dispatch is not waited for.
    std::thread::id self = std::this_thread::get_id();
    // Looks at every running dispatch, whatever its device or selector, so removal may also wait
    // for an unrelated one.
    auto othersDispatching = [&] {
        for (const std::thread::id& thread : m_dispatching)
            if (thread != self)
                return true;
        return false;
    };
    // The wait needs a lock object it can release, so guard adopts the mutex that locker already
    // holds. The release below gives it back without unlocking, leaving the single unlock to
    // locker.
    std::unique_lock<VMutexInlineRec> guard(m_mutex, std::adopt_lock);
    if (!m_dispatchEnded.wait_for(guard, std::chrono::seconds(2), [&] { return !othersDispatching(); }))
        logMessage(kModule, this, 1, "a dispatch did not end within two seconds");
    guard.release();
}

bool VCoreAudioEvents::isListening(uint32_t device, uint32_t selector, const Listener& listener)
{
    Entry* entry = find(device, selector);
    if (!entry)
        return false;
    for (const Listener& candidate : entry->listeners)
        if (candidate.callback == listener.callback && candidate.context == listener.context)
            return true;
    return false;
}

int32_t VCoreAudioEvents::dispatch(uint32_t device, uint32_t channel, bool isInput, uint32_t selector, void* context)
{
    auto* self = static_cast<VCoreAudioEvents*>(context);
    std::thread::id thread = std::this_thread::get_id();
    // A copy, so that a listener list that changes from another thread after
    // this dispatch began cannot move under the loop.
    std::vector<Listener> listeners;
    {
        VMutexLocker locker(self->m_mutex);
        Entry* entry = self->find(device, selector);
        if (!entry)
            return 0;
        listeners = entry->listeners;
        // Recorded under the same lock as the copy: a remover either sees this dispatch and waits,
        // or has finished its erase before the copy was taken.
        self->m_dispatching.push_back(thread);
    }
    for (const Listener& listener : listeners) {
        {
            // Checked again before each call, since an earlier listener or another thread may have
            // removed this one: if the first of two removes the second, the second is skipped.
            VMutexLocker locker(self->m_mutex);
            if (!self->isListening(device, selector, listener))
                continue;
        }
        listener.callback(device, channel, isInput, selector, listener.context);
    }
    VMutexLocker locker(self->m_mutex);
    // Erases one record only, so if dispatches nest on one thread the outer one stays listed.
    auto found = std::find(self->m_dispatching.begin(), self->m_dispatching.end(), thread);
    if (found != self->m_dispatching.end())
        self->m_dispatching.erase(found);
    self->m_dispatchEnded.notify_all();
    return 0;
}

V_REGISTER_CLASS(VCoreAudioEvents)

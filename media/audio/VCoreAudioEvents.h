#pragma once

#include "foundation/base/VObject.h"
#include "foundation/threads/VMutex.h"

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

// The process-wide multiplexer of device-property notifications: any number of
// listeners watch a property of a device through one registration with the
// sound hardware. Used as the class registry's singleton.
//
// The hardware calls the dispatcher on its notification thread; listeners run
// there in the order they were added, with this object's lock let go (a
// listener takes a lock of its own, under which its owner may add
// listeners). A listener removed while a dispatch runs is not called after
// its removal, and removeListener returns only once a dispatch on another
// thread has ended (at most two seconds), so its context may go then; a
// listener may remove itself. Adding and removing happen on the caller's
// thread under the lock.
class VCoreAudioEvents : public VObject {
    V_OBJECT(VCoreAudioEvents, VObject)
public:
    using Callback = void (*)(uint32_t device, uint32_t channel, bool isInput, uint32_t selector, void* context);

    VCoreAudioEvents();
    ~VCoreAudioEvents() override;

    static VSmartPtr<VCoreAudioEvents> shared();

    void addListener(uint32_t device, uint32_t selector, Callback callback, void* context);
    void removeListener(uint32_t device, uint32_t selector, Callback callback, void* context);

private:
    struct Listener {
        Callback callback;
        void* context;
    };
    struct Entry {
        uint32_t device;
        uint32_t selector;
        std::vector<Listener> listeners;
    };

    static int32_t dispatch(uint32_t device, uint32_t channel, bool isInput, uint32_t selector, void* context);
    Entry* find(uint32_t device, uint32_t selector);
    bool isListening(uint32_t device, uint32_t selector, const Listener& listener);

    VMutexInlineRec m_mutex;
    std::vector<Entry> m_entries;
    // The threads running a dispatch, and the signal that one ended.
    std::vector<std::thread::id> m_dispatching;
    std::condition_variable_any m_dispatchEnded;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <vector>

// The process-wide multiplexer of device-property notifications: any number of
// listeners watch a property of a device through one registration with the
// sound hardware. Used as the class registry's singleton.
//
// The hardware calls the dispatcher on its notification thread; listeners run
// there, with this object's lock held, in the order they were added, so a
// listener must not add or remove listeners of this object. Adding and
// removing happen on the caller's thread under the same lock.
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

    VMutexInlineRec m_mutex;
    std::vector<Entry> m_entries;
};

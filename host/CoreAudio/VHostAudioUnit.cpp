/*
 * Keeps a process-wide list of audio components and implements the one it registers itself, a unit
 * that captures input. A caller finds a component, makes an instance through its factory, sets
 * device, format and callback, initializes the unit and starts it. The back-end's capture then
 * pushes bytes into deliver on its I/O thread, which fills a slice and calls the input callback,
 * and the callback fetches the slice through render. The unit's mutex guards its setup and the
 * capture pointer, and is not held during callbacks.
 */
#include "host/CoreAudio/VHostAudioUnit.h"

#include "host/CoreAudio/VHostCoreAudioPrivate.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// The address of an entry is the public handle, so an entry must not move while callers may use
// it.
struct VHostAudioComponentEntry {
    VHostAudioComponentDescription description;
    std::string name;
    VHostAudioComponentFactory factory;
};

namespace {

std::mutex gComponentsMutex;

// A std::list never moves its nodes, so handles stay valid while other components come and go. The
// static is built on first use, which lets initializers in other source files register in any
// order, and it is never deleted, so it outlives static destruction.
std::list<VHostAudioComponentEntry>& components()
{
    static std::list<VHostAudioComponentEntry>* list = new std::list<VHostAudioComponentEntry>;
    return *list;
}

// The HAL output unit, input side. The back-end's frames are gathered into
// slices of maximumFrames; each full slice is announced to the input callback.
class HALOutputUnit final : public VHostAudioComponentInstanceBase {
public:
    // The capture's lambda holds a raw pointer to this unit, so the capture has to end before the
    // members it uses are destroyed.
    ~HALOutputUnit() override { stop(); }

    int32_t initialize()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initialized = true;
        return 0;
    }

    int32_t uninitialize()
    {
        // stop takes m_mutex, which is not recursive, so it must run before the lock below.
        stop();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initialized = false;
        return 0;
    }

    // Values arrive as raw bytes. Each case checks the size exactly, copies with memcpy, which
    // asks no alignment of data, and stores nothing until its checks have passed.
    int32_t setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data, uint32_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!data)
            return kVHostAudioUnitErrInvalidParameter;
        switch (property) {
        case kVHostAudioOutputUnitPropertyEnableIO: {
            if (size != sizeof(uint32_t))
                return kVHostAudioUnitErrInvalidParameter;
            uint32_t value;
            std::memcpy(&value, data, sizeof(value));
            if (scope == kVHostAudioUnitScopeInput && element == 1)
                m_inputEnabled = value != 0;
            else if (scope == kVHostAudioUnitScopeOutput && element == 0)
                m_outputEnabled = value != 0;
            else
                return kVHostAudioUnitErrInvalidProperty;
            return 0;
        }
        case kVHostAudioOutputUnitPropertyCurrentDevice: {
            if (size != sizeof(VHostAudioObjectID))
                return kVHostAudioUnitErrInvalidParameter;
            VHostAudioObjectID device;
            std::memcpy(&device, data, sizeof(device));
            VHostAudioDeviceState state;
            if (vHostAudioBackend()->device(device, &state) != 0)
                return kVHostAudioUnitErrInvalidParameter;
            m_device = device;
            return 0;
        }
        case kVHostAudioUnitPropertyMaximumFramesPerSlice: {
            if (size != sizeof(uint32_t))
                return kVHostAudioUnitErrInvalidParameter;
            uint32_t frames;
            std::memcpy(&frames, data, sizeof(frames));
            // With the format limits below, a frame is at most 32 * 32 / 8 = 128 bytes, so a slice
            // stays within 65536 * 128 bytes = 8 MiB and its byte count fits in 32 bits.
            if (frames == 0 || frames > 65536)
                return kVHostAudioUnitErrInvalidParameter;
            m_maximumFrames = frames;
            return 0;
        }
        case kVHostAudioUnitPropertyStreamFormat: {
            if (size != sizeof(VHostAudioStreamBasicDescription) || scope != kVHostAudioUnitScopeOutput
                || element != 1)
                return kVHostAudioUnitErrInvalidProperty;
            VHostAudioStreamBasicDescription format;
            std::memcpy(&format, data, sizeof(format));
            bool bitsOk = format.bitsPerChannel == 16 || format.bitsPerChannel == 32 || format.bitsPerChannel == 8
                || format.bitsPerChannel == 24;
            // bytesPerFrame must agree with the other fields because deliver and render size their
            // copies by it. Two channels of 16 bits need 2 * 16 / 8 = 4; 24-bit samples padded to
            // 4 bytes are refused.
            if (format.formatID != kVHostAudioFormatLinearPCM || !bitsOk || format.channelsPerFrame == 0
                || format.channelsPerFrame > 32 || format.sampleRate < 1000 || format.sampleRate > 384000
                || format.bytesPerFrame != format.channelsPerFrame * format.bitsPerChannel / 8)
                return kVHostAudioUnitErrInvalidParameter;
            m_format = format;
            m_hasFormat = true;
            return 0;
        }
        case kVHostAudioOutputUnitPropertySetInputCallback:
            if (size != sizeof(VHostAURenderCallbackStruct))
                return kVHostAudioUnitErrInvalidParameter;
            std::memcpy(&m_callback, data, sizeof(m_callback));
            return 0;
        default:
            return kVHostAudioUnitErrInvalidProperty;
        }
    }

    int32_t start()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_initialized)
            return kVHostAudioUnitErrUninitialized;
        if (m_capture)
            return 0;
        if (!m_inputEnabled || !m_hasFormat || !m_device || !m_callback.inputProc)
            return kVHostAudioUnitErrNoConnection;
        m_stopRequested = false;
        // Sized before the capture exists, since deliver writes into the slice without growing it.
        m_slice.assign(size_t(m_maximumFrames) * m_format.bytesPerFrame, 0);
        m_filled = 0;
        m_sampleTime = 0;
        VHostAudioStreamBasicDescription format = m_format;
        VHostAudioObjectID device = m_device;
        // Device and format are copied above so that the back-end can be called unlocked: deliver
        // takes m_mutex on the I/O thread, and holding it here would stall a slice that fills
        // before startCapture returns.
        lock.unlock();
        std::unique_ptr<VHostAudioCapture> capture;
        int32_t status = vHostAudioBackend()->startCapture(device, format,
            [this](const void* bytes, uint32_t frames) { deliver(bytes, frames); }, &capture);
        if (status)
            return status;
        lock.lock();
        m_capture = std::move(capture);
        return 0;
    }

    int32_t stop()
    {
        std::unique_ptr<VHostAudioCapture> capture;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_ioThread is set only while the input callback runs. Otherwise it holds the default
            // id, which equals no running thread's id, so other callers go on to the waiting path.
            if (m_ioThread == std::this_thread::get_id()) {
                // NOTE: a stop from within the input callback cannot wait for
                // the I/O thread; the capture ends after this callback returns.
                m_stopRequested = true;
                return 0;
            }
            // Moved out under the lock but destroyed after it: the I/O thread locks m_mutex again
            // after its callback, so waiting for that thread with the lock held would deadlock.
            capture = std::move(m_capture);
        }
        // Destroying the capture waits for its I/O thread.
        capture.reset();
        return 0;
    }

    // Meant to run inside the input callback, while deliver waits for it and leaves the slice
    // untouched, so it takes no lock. The frame count must be exactly the one passed to the
    // callback, and a single buffer receives all channels.
    int32_t render(uint32_t frames, VHostAudioBufferList* data)
    {
        if (!data || data->numberBuffers != 1 || frames != m_sliceFrames)
            return kVHostAudioUnitErrInvalidParameter;
        uint32_t bytes = frames * m_format.bytesPerFrame;
        if (data->buffers[0].dataByteSize < bytes || !data->buffers[0].data)
            return kVHostAudioUnitErrInvalidParameter;
        std::memcpy(data->buffers[0].data, m_slice.data(), bytes);
        data->buffers[0].dataByteSize = bytes;
        return 0;
    }

private:
    // On the back-end's I/O thread.
    void deliver(const void* bytes, uint32_t frames)
    {
        const uint8_t* from = static_cast<const uint8_t*>(bytes);
        uint32_t frameBytes = m_format.bytesPerFrame;
        // Deliveries need not line up with slices. With slices of 512 and deliveries of 300
        // frames, the second delivery adds 212, announces the slice and puts its last 88 into the
        // next one.
        while (frames > 0) {
            // Tested before each piece, so after a callback that asked for a stop the rest of this
            // delivery is dropped.
            if (m_stopRequested)
                return;
            uint32_t room = m_maximumFrames - m_filled;
            uint32_t take = frames < room ? frames : room;
            std::memcpy(m_slice.data() + size_t(m_filled) * frameBytes, from, size_t(take) * frameBytes);
            m_filled += take;
            from += size_t(take) * frameBytes;
            frames -= take;
            if (m_filled == m_maximumFrames) {
                VHostAudioTimeStamp stamp { m_sampleTime, 0, 1 };
                uint32_t flags = 0;
                m_sliceFrames = m_filled;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_ioThread = std::this_thread::get_id();
                }
                // No buffer is passed: the callback must fetch the frames with render before it
                // returns, as the slice is refilled afterwards. Its result is ignored.
                m_callback.inputProc(m_callback.inputProcRefCon, &flags, &stamp, 1, m_sliceFrames, nullptr);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_ioThread = std::thread::id();
                }
                m_sampleTime += m_filled;
                m_filled = 0;
            }
        }
    }

    std::mutex m_mutex;
    bool m_initialized = false;
    bool m_inputEnabled = false;
    bool m_outputEnabled = true;
    bool m_hasFormat = false;
    VHostAudioObjectID m_device = 0;
    uint32_t m_maximumFrames = 512;
    VHostAudioStreamBasicDescription m_format {};
    VHostAURenderCallbackStruct m_callback {};
    std::unique_ptr<VHostAudioCapture> m_capture;
    std::thread::id m_ioThread;
    std::atomic<bool> m_stopRequested { false };
    // Used by the I/O thread only.
    std::vector<uint8_t> m_slice;
    uint32_t m_filled = 0;
    uint32_t m_sliceFrames = 0;
    double m_sampleTime = 0;
};

const bool gHALRegistered = [] {
    vHostAudioComponentRegister(
        VHostAudioComponentDescription { kVHostAudioUnitTypeOutput, kVHostAudioUnitSubTypeHALOutput,
            kVHostAudioUnitManufacturerApple, 0, 0 },
        "HAL Output", []() -> VHostAudioComponentInstance { return new HALOutputUnit; });
    return true;
}();

// dynamic_cast gives null for a null unit and for instances of other component types, which the
// functions below answer with kVHostAudioComponentErrInstanceInvalid.
HALOutputUnit* halUnit(VHostAudioUnit unit)
{
    return dynamic_cast<HALOutputUnit*>(unit);
}

}

VHostAudioComponent vHostAudioComponentRegister(const VHostAudioComponentDescription& description, const char* name,
    VHostAudioComponentFactory factory, bool first)
{
    std::lock_guard<std::mutex> lock(gComponentsMutex);
    auto& list = components();
    auto it = list.insert(first ? list.begin() : list.end(), VHostAudioComponentEntry { description, name, factory });
    return &*it;
}

void vHostAudioComponentUnregister(VHostAudioComponent component)
{
    std::lock_guard<std::mutex> lock(gComponentsMutex);
    components().remove_if([component](const VHostAudioComponentEntry& entry) { return &entry == component; });
}

VHostAudioComponent VHostAudioComponentFindNext(VHostAudioComponent after,
    const VHostAudioComponentDescription* description)
{
    if (!description)
        return nullptr;
    std::lock_guard<std::mutex> lock(gComponentsMutex);
    auto& list = components();
    auto it = list.begin();
    // The handle is compared by address, so one that is no longer in the list ends the search.
    // Passing each result back in walks the matches in list order.
    if (after) {
        while (it != list.end() && &*it != after)
            ++it;
        if (it == list.end())
            return nullptr;
        ++it;
    }
    for (; it != list.end(); ++it) {
        const VHostAudioComponentDescription& candidate = it->description;
        // The type must match even when it is 0, whereas 0 in the subtype or maker accepts any
        // value. The flags fields are not compared.
        if (candidate.componentType != description->componentType)
            continue;
        if (description->componentSubType && candidate.componentSubType != description->componentSubType)
            continue;
        if (description->componentManufacturer
            && candidate.componentManufacturer != description->componentManufacturer)
            continue;
        return &*it;
    }
    return nullptr;
}

int32_t VHostAudioComponentCopyName(VHostAudioComponent component, char** name)
{
    if (!component || !name)
        return kVHostAudioUnitErrInvalidParameter;
    std::lock_guard<std::mutex> lock(gComponentsMutex);
    *name = vHostAudioCopyString(component->name);
    return 0;
}

int32_t VHostAudioComponentInstanceNew(VHostAudioComponent component, VHostAudioComponentInstance* out)
{
    if (!component || !out)
        return kVHostAudioUnitErrInvalidParameter;
    // The factory is copied out and called unlocked, so it may use the registry itself without
    // deadlock.
    VHostAudioComponentFactory factory;
    {
        std::lock_guard<std::mutex> lock(gComponentsMutex);
        factory = component->factory;
    }
    *out = factory ? factory() : nullptr;
    return *out ? 0 : kVHostAudioComponentErrInstanceInvalid;
}

int32_t VHostAudioComponentInstanceDispose(VHostAudioComponentInstance instance)
{
    delete instance;
    return 0;
}

int32_t VHostAudioUnitInitialize(VHostAudioUnit unit)
{
    HALOutputUnit* hal = halUnit(unit);
    return hal ? hal->initialize() : kVHostAudioComponentErrInstanceInvalid;
}

int32_t VHostAudioUnitUninitialize(VHostAudioUnit unit)
{
    HALOutputUnit* hal = halUnit(unit);
    return hal ? hal->uninitialize() : kVHostAudioComponentErrInstanceInvalid;
}

int32_t VHostAudioUnitSetProperty(VHostAudioUnit unit, uint32_t property, uint32_t scope, uint32_t element,
    const void* data, uint32_t size)
{
    HALOutputUnit* hal = halUnit(unit);
    return hal ? hal->setProperty(property, scope, element, data, size) : kVHostAudioComponentErrInstanceInvalid;
}

int32_t VHostAudioOutputUnitStart(VHostAudioUnit unit)
{
    HALOutputUnit* hal = halUnit(unit);
    return hal ? hal->start() : kVHostAudioComponentErrInstanceInvalid;
}

int32_t VHostAudioOutputUnitStop(VHostAudioUnit unit)
{
    HALOutputUnit* hal = halUnit(unit);
    return hal ? hal->stop() : kVHostAudioComponentErrInstanceInvalid;
}

int32_t VHostAudioUnitRender(VHostAudioUnit unit, uint32_t*, const VHostAudioTimeStamp*, uint32_t bus,
    uint32_t frames, VHostAudioBufferList* data)
{
    HALOutputUnit* hal = halUnit(unit);
    if (!hal)
        return kVHostAudioComponentErrInstanceInvalid;
    if (bus != 1)
        return kVHostAudioUnitErrInvalidParameter;
    return hal->render(frames, data);
}

/*
 * Answers the host's device calls by asking a PulseAudio server, and delivers recorded audio to a
 * callback. Queries build a fresh device table in list, which the static callbacks fill on the
 * main loop's thread while the calling thread waits in finish. Locks are taken in one order:
 * m_mutex, then the loop's lock; the callbacks run with the loop's lock already held and don't
 * take m_mutex. A capture stands apart from this: startCapture looks the device up once, then
 * opens a stream with its own connection. Server events come back through subscription as property
 * notifications.
 */
#include "host/CoreAudio/VHostCoreAudioPrivate.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// The PulseAudio back-end: the server's sources (sink monitors among them) and
// sinks are the devices. Introspection runs on a threaded main loop; captures
// read a record stream on a thread of their own. Device identifiers are the
// server's indexes offset by kind, so a source and a sink never share one.

namespace {

// The kind sits above the low 16 bits, the server's index in them: source 3 is 0x10003 and sink 3
// is 0x20003. Clearing kIndexMask from an identifier gives back its base, which is how the methods
// tell the two kinds apart.
constexpr VHostAudioObjectID kSourceBase = 0x10000;
constexpr VHostAudioObjectID kSinkBase = 0x20000;
constexpr VHostAudioObjectID kIndexMask = 0xffff;

// One row of the table that list builds: what is reported to callers in state, with the server's
// names needed to act on the device. A sink's captureName stays empty until list finds its
// monitor, and an empty one means the device can't be recorded.
struct PulseDevice {
    VHostAudioDeviceState state;
    std::string serverName;
    // For a sink: the monitor source that its input side records. For a
    // source: the index of the sink it monitors, or PA_INVALID_INDEX.
    std::string captureName;
    // Filled by sourceInfo alone; list uses it to find the sink whose input side this source
    // provides.
    uint32_t monitorOf = PA_INVALID_INDEX;
};

// Keeps no device table between calls, so each lookup costs a round trip to the server but sees
// its present state. What it does keep is the connection and the rates and buffer sizes chosen
// through it.
class PulseBackend final : public VHostAudioBackend {
public:
    // The order matters. Stopping the loop joins its thread, so no callback can run while the
    // context is torn down, and the loop is freed last because the context was built on its API.
    ~PulseBackend() override
    {
        if (m_loop)
            pa_threaded_mainloop_stop(m_loop);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }

    int32_t deviceIDs(std::vector<VHostAudioObjectID>* out) override
    {
        std::map<VHostAudioObjectID, PulseDevice> devices;
        if (int32_t status = list(&devices))
            return status;
        out->clear();
        for (auto& [id, device] : devices)
            out->push_back(id);
        return 0;
    }

    // An identifier stays valid only while the server lists the device; after that lookUp answers
    // with the bad-object error.
    int32_t device(VHostAudioObjectID id, VHostAudioDeviceState* out) override
    {
        PulseDevice found;
        if (int32_t status = lookUp(id, &found))
            return status;
        *out = found.state;
        return 0;
    }

    // Takes two round trips: the server gives the default by name only, so the name is then
    // searched for in the device table. The kind is compared too, so that a source can't be
    // returned as an output. If the device went away between the two, the search ends in an error.
    int32_t defaultDevice(bool input, VHostAudioObjectID* out) override
    {
        std::string name;
        if (int32_t status = defaultName(input, &name))
            return status;
        std::map<VHostAudioObjectID, PulseDevice> devices;
        if (int32_t status = list(&devices))
            return status;
        for (auto& [id, device] : devices)
            if (device.serverName == name && ((id & ~kIndexMask) == (input ? kSourceBase : kSinkBase))) {
                *out = id;
                return 0;
            }
        return kVHostAudioHardwareNotRunningError;
    }

    int32_t setDefaultDevice(bool input, VHostAudioObjectID id) override
    {
        // The lookup must come before the guard below: list locks m_mutex itself, and the mutex
        // isn't recursive.
        PulseDevice found;
        if (int32_t status = lookUp(id, &found))
            return status;
        // A sink can't become the default input even when it has an input side; the identifier of
        // its monitor source is needed for that.
        if ((id & ~kIndexMask) != (input ? kSourceBase : kSinkBase))
            return kVHostAudioHardwareIllegalOperationError;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (int32_t status = connect())
            return status;
        pa_threaded_mainloop_lock(m_loop);
        Waiter waiter { m_loop };
        pa_operation* operation = input
            ? pa_context_set_default_source(m_context, found.serverName.c_str(), &Waiter::success, &waiter)
            : pa_context_set_default_sink(m_context, found.serverName.c_str(), &Waiter::success, &waiter);
        // finish tells only that the operation ended. Whether the server accepted the change is in
        // waiter.ok, set by the success callback.
        int32_t status = finish(operation, &waiter);
        pa_threaded_mainloop_unlock(m_loop);
        return status ? status : (waiter.ok ? 0 : kVHostAudioHardwareUnspecifiedError);
    }

    // Changes nothing on the server: the rate is stored in m_rates, and list reports it in place
    // of the server's own from then on.
    int32_t setNominalRate(VHostAudioObjectID id, double rate) override
    {
        PulseDevice found;
        if (int32_t status = lookUp(id, &found))
            return status;
        // Written as a negated range so that a NaN, for which both comparisons are false, is
        // refused as well.
        if (!(rate >= 1000 && rate <= 384000))
            return kVHostAudioHardwareIllegalOperationError;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // The rate in force is the stored one if there is one, else the server's. Setting the
            // same rate again returns without a notification; the block ends before the
            // notification so that m_mutex isn't held during it.
            double before = m_rates.count(id) ? m_rates[id] : found.state.nominalRate;
            m_rates[id] = rate;
            if (before == rate)
                return 0;
        }
        // NOTE: the server resamples every record stream to the rate it asks
        // for, so the device's rate is the one the product chose; the change is
        // reported as the hardware would, later and on the notification thread.
        vHostAudioNotify(id, kVHostAudioDevicePropertyNominalSampleRate);
        return 0;
    }

    // Accepts 1 to 8192 frames. The size is read when a capture starts, so one already running
    // keeps its old size.
    int32_t setBufferFrameSize(VHostAudioObjectID id, uint32_t frames) override
    {
        PulseDevice found;
        if (int32_t status = lookUp(id, &found))
            return status;
        if (frames == 0 || frames > 8192)
            return kVHostAudioHardwareIllegalOperationError;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bufferFrames[id] = frames;
        return 0;
    }

    int32_t startCapture(VHostAudioObjectID id, const VHostAudioStreamBasicDescription& format,
        VHostAudioCaptureProc proc, std::unique_ptr<VHostAudioCapture>* out) override;

private:
    // Carries the results of one server request from the loop's thread to the waiting caller. It
    // lives on the caller's stack, which holds because the caller stays in finish until the
    // operation has ended. Each request sets only the fields that its callback uses.
    struct Waiter {
        pa_threaded_mainloop* loop;
        bool ok = false;
        std::map<VHostAudioObjectID, PulseDevice>* devices = nullptr;
        std::string* name = nullptr;
        bool input = true;

        static void success(pa_context*, int ok, void* data)
        {
            auto* waiter = static_cast<Waiter*>(data);
            waiter->ok = ok != 0;
            pa_threaded_mainloop_signal(waiter->loop, 0);
        }
    };

    // Owns the stream and the thread that reads it. The thread starts in the constructor, so the
    // callback can run before startCapture has returned.
    class Capture final : public VHostAudioCapture {
    public:
        Capture(pa_simple* stream, uint32_t frameBytes, uint32_t frames, VHostAudioCaptureProc proc)
            : m_stream(stream)
            , m_frameBytes(frameBytes)
            , m_frames(frames)
            , m_proc(std::move(proc))
        {
            m_thread = std::thread([this] {
                // One buffer serves the whole capture and is overwritten by the next read, so the
                // callback must use or copy the data before it returns. For 512 frames of 4 bytes
                // it holds 2048 bytes.
                std::vector<uint8_t> buffer(size_t(m_frameBytes) * m_frames);
                while (!m_stop.load()) {
                    int error = 0;
                    // Blocks until the whole buffer is filled, so the callback gets exactly
                    // m_frames frames each time. A failed read ends the thread and with it the
                    // callbacks.
                    if (pa_simple_read(m_stream, buffer.data(), buffer.size(), &error) < 0)
                        return;
                    // Checked again because the stop may have been asked for while the read was
                    // blocked; that last buffer is dropped.
                    if (m_stop.load())
                        return;
                    m_proc(buffer.data(), m_frames);
                }
            });
        }

        // Waits for a read or callback in progress, and frees the stream only once the thread no
        // longer uses it. As it joins the thread, it must not run from within the callback.
        ~Capture() override
        {
            m_stop.store(true);
            m_thread.join();
            pa_simple_free(m_stream);
        }

    private:
        pa_simple* m_stream;
        uint32_t m_frameBytes;
        uint32_t m_frames;
        VHostAudioCaptureProc m_proc;
        std::atomic<bool> m_stop { false };
        std::thread m_thread;
    };

    // Wakes connect once the connection has succeeded or failed; the steps in between need no
    // wake-up.
    static void contextState(pa_context* context, void* data)
    {
        auto* backend = static_cast<PulseBackend*>(data);
        pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
            pa_threaded_mainloop_signal(backend->m_loop, 0);
    }

    // Runs on the loop's thread. The server's own events are told apart first, as they concern the
    // defaults and carry no device index. The server doesn't say which default changed, so both
    // are reported.
    static void subscription(pa_context*, pa_subscription_event_type_t type, uint32_t index, void*)
    {
        unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            vHostAudioNotify(kVHostAudioObjectSystemObject, kVHostAudioHardwarePropertyDefaultInputDevice);
            vHostAudioNotify(kVHostAudioObjectSystemObject, kVHostAudioHardwarePropertyDefaultOutputDevice);
            return;
        }
        if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            vHostAudioNotify(kVHostAudioObjectSystemObject, kVHostAudioHardwarePropertyDevices);
            return;
        }
        // What is left is a change to an existing source or sink, so the identifier is rebuilt
        // just as sourceInfo and sinkInfo build it.
        VHostAudioObjectID id = (facility == PA_SUBSCRIPTION_EVENT_SOURCE ? kSourceBase : kSinkBase) | (index & kIndexMask);
        vHostAudioNotify(id, kVHostAudioDevicePropertyStreamConfiguration);
    }

    // Under m_mutex. Connects on first use, and again after the server went away.
    int32_t connect()
    {
        if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
            return 0;
        if (!m_loop) {
            m_loop = pa_threaded_mainloop_new();
            if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0)
                return kVHostAudioHardwareNotRunningError;
        }
        // The loop's thread is already running, so the context may be replaced and set up only
        // under its lock.
        pa_threaded_mainloop_lock(m_loop);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Kantoro devices");
        pa_context_set_state_callback(m_context, &contextState, this);
        int32_t status = 0;
        // Without autospawn a missing server is an error at once, rather than being launched by a
        // mere query.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            status = kVHostAudioHardwareNotRunningError;
        } else {
            for (;;) {
                pa_context_state_t state = pa_context_get_state(m_context);
                if (state == PA_CONTEXT_READY)
                    break;
                if (!PA_CONTEXT_IS_GOOD(state)) {
                    status = kVHostAudioHardwareNotRunningError;
                    break;
                }
                // Gives up the loop's lock while waiting, which lets the connection advance. The
                // state is read again after each wake-up, since a signal doesn't say what caused
                // it.
                pa_threaded_mainloop_wait(m_loop);
            }
        }
        if (status == 0) {
            pa_context_set_subscribe_callback(m_context, &subscription, this);
            // A new context has no subscription, so this is repeated on each reconnection. Nobody
            // waits for the reply: dropping the reference doesn't cancel the operation.
            pa_operation* operation = pa_context_subscribe(m_context,
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK
                    | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr);
            if (operation)
                pa_operation_unref(operation);
        }
        pa_threaded_mainloop_unlock(m_loop);
        return status;
    }

    // With the loop locked: waits for the operation's end.
    int32_t finish(pa_operation* operation, Waiter*)
    {
        if (!operation)
            return kVHostAudioHardwareUnspecifiedError;
        // The loop has one signal for all its callbacks, so being woken isn't proof that this
        // operation is done; its state is.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_loop);
        pa_operation_unref(operation);
        return 0;
    }

    // Describes packed signed PCM at a single rate, the range's two ends being equal. Two channels
    // of 16 bits give 2 * 16 / 8 = 4 bytes per frame, and a packet is one frame.
    static VHostAudioStreamRangedDescription record(double rate, uint32_t channels, uint32_t bits)
    {
        VHostAudioStreamRangedDescription description {};
        description.format.sampleRate = rate;
        description.format.formatID = kVHostAudioFormatLinearPCM;
        description.format.formatFlags = kVHostAudioFormatFlagIsSignedInteger | kVHostAudioFormatFlagIsPacked;
        description.format.framesPerPacket = 1;
        description.format.channelsPerFrame = channels;
        description.format.bitsPerChannel = bits;
        description.format.bytesPerFrame = channels * bits / 8;
        description.format.bytesPerPacket = description.format.bytesPerFrame;
        description.sampleRateRange = { rate, rate };
        return description;
    }

    // Called once for each source, then once more with last set and no source, which is what wakes
    // the caller.
    static void sourceInfo(pa_context*, const pa_source_info* info, int last, void* data)
    {
        auto* waiter = static_cast<Waiter*>(data);
        if (last || !info) {
            pa_threaded_mainloop_signal(waiter->loop, 0);
            return;
        }
        PulseDevice device;
        device.serverName = info->name ? info->name : "";
        device.state.deviceID = kSourceBase | (info->index & kIndexMask);
        device.state.uid = device.serverName;
        device.state.name = info->description ? info->description : device.serverName;
        device.state.inputChannels = info->sample_spec.channels;
        device.state.nominalRate = info->sample_spec.rate;
        // The server gives microseconds and the state wants frames: 10000 microseconds at 48000 Hz
        // are 480 frames. The product is formed in 64 bits so that it doesn't overflow before the
        // division.
        device.state.latency = uint32_t(uint64_t(info->latency) * info->sample_spec.rate / 1000000);
        // The two depths offered here are the ones startCapture accepts.
        device.state.inputFormats.push_back(record(info->sample_spec.rate, info->sample_spec.channels, 16));
        device.state.inputFormats.push_back(record(info->sample_spec.rate, info->sample_spec.channels, 32));
        device.captureName = device.serverName;
        device.monitorOf = info->monitor_of_sink;
        (*waiter->devices)[device.state.deviceID] = std::move(device);
    }

    // Leaves the input side and captureName empty; list fills them from the sink's monitor once
    // both lists are in.
    static void sinkInfo(pa_context*, const pa_sink_info* info, int last, void* data)
    {
        auto* waiter = static_cast<Waiter*>(data);
        if (last || !info) {
            pa_threaded_mainloop_signal(waiter->loop, 0);
            return;
        }
        PulseDevice device;
        device.serverName = info->name ? info->name : "";
        device.state.deviceID = kSinkBase | (info->index & kIndexMask);
        device.state.uid = device.serverName;
        device.state.name = info->description ? info->description : device.serverName;
        device.state.outputChannels = info->sample_spec.channels;
        device.state.nominalRate = info->sample_spec.rate;
        (*waiter->devices)[device.state.deviceID] = std::move(device);
    }

    static void serverInfo(pa_context*, const pa_server_info* info, void* data)
    {
        auto* waiter = static_cast<Waiter*>(data);
        if (info) {
            const char* name = waiter->input ? info->default_source_name : info->default_sink_name;
            *waiter->name = name ? name : "";
            waiter->ok = true;
        }
        pa_threaded_mainloop_signal(waiter->loop, 0);
    }

    // Fills the map with sources, then sinks, and joins them afterwards, because a source refers
    // to its sink by index. For a source with monitorOf 3 the partner is looked up at 0x20003.
    // When this fails the map may be partly filled, so callers return the status without reading
    // it.
    int32_t list(std::map<VHostAudioObjectID, PulseDevice>* devices)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (int32_t status = connect())
            return status;
        pa_threaded_mainloop_lock(m_loop);
        Waiter waiter { m_loop };
        waiter.devices = devices;
        int32_t status = finish(pa_context_get_source_info_list(m_context, &sourceInfo, &waiter), &waiter);
        if (!status)
            status = finish(pa_context_get_sink_info_list(m_context, &sinkInfo, &waiter), &waiter);
        pa_threaded_mainloop_unlock(m_loop);
        // A sink and its monitor are one device with an output and an input
        // side, as a loopback device is; the monitor stays listed as well.
        for (auto& [id, device] : *devices) {
            if (device.monitorOf == PA_INVALID_INDEX)
                continue;
            auto sink = devices->find(kSinkBase | (device.monitorOf & kIndexMask));
            if (sink == devices->end())
                continue;
            sink->second.state.inputChannels = device.state.inputChannels;
            sink->second.state.inputFormats = device.state.inputFormats;
            sink->second.state.latency = device.state.latency;
            sink->second.captureName = device.serverName;
        }
        // Values chosen through this back-end replace the server's last, while m_mutex is still
        // held.
        for (auto& [id, device] : *devices) {
            if (m_rates.count(id))
                device.state.nominalRate = m_rates[id];
            if (m_bufferFrames.count(id))
                device.state.bufferFrameSize = m_bufferFrames[id];
        }
        return status;
    }

    int32_t lookUp(VHostAudioObjectID id, PulseDevice* out)
    {
        std::map<VHostAudioObjectID, PulseDevice> devices;
        if (int32_t status = list(&devices))
            return status;
        auto it = devices.find(id);
        if (it == devices.end())
            return kVHostAudioHardwareBadObjectError;
        *out = std::move(it->second);
        return 0;
    }

    int32_t defaultName(bool input, std::string* name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (int32_t status = connect())
            return status;
        pa_threaded_mainloop_lock(m_loop);
        Waiter waiter { m_loop };
        waiter.name = name;
        waiter.input = input;
        int32_t status = finish(pa_context_get_server_info(m_context, &serverInfo, &waiter), &waiter);
        pa_threaded_mainloop_unlock(m_loop);
        if (!status && !waiter.ok)
            status = kVHostAudioHardwareUnspecifiedError;
        return status;
    }

    // Guards the connection and the two maps below. It is held throughout a server request, so
    // requests from several threads run one after another.
    std::mutex m_mutex;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    std::map<VHostAudioObjectID, double> m_rates;
    std::map<VHostAudioObjectID, uint32_t> m_bufferFrames;
};

// Needs neither m_mutex nor the loop after the lookup, since the simple API makes its own
// connection. A sink is recorded through its monitor, by captureName.
int32_t PulseBackend::startCapture(VHostAudioObjectID id, const VHostAudioStreamBasicDescription& format,
    VHostAudioCaptureProc proc, std::unique_ptr<VHostAudioCapture>* out)
{
    PulseDevice found;
    if (int32_t status = lookUp(id, &found))
        return status;
    if (found.captureName.empty())
        return kVHostAudioHardwareIllegalOperationError;
    pa_sample_spec spec {};
    spec.format = format.bitsPerChannel == 16 ? PA_SAMPLE_S16LE
        : format.bitsPerChannel == 32         ? PA_SAMPLE_S32LE
                                              : PA_SAMPLE_INVALID;
    spec.rate = uint32_t(format.sampleRate);
    spec.channels = uint8_t(format.channelsPerFrame);
    if (spec.format == PA_SAMPLE_INVALID || !pa_sample_spec_valid(&spec))
        return kVHostAudioHardwareIllegalOperationError;
    // A bufferFrameSize of zero means that none was chosen, and 512 frames are used.
    uint32_t frames = found.state.bufferFrameSize ? found.state.bufferFrameSize : 512;
    pa_buffer_attr attributes;
    // The value -1 leaves a field to the server. Only fragsize matters here: it asks for data in
    // pieces of one callback's size, 512 * 4 = 2048 bytes for 16-bit stereo, where the server's
    // own choice could be much larger and arrive late.
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = uint32_t(-1);
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    attributes.fragsize = frames * format.bytesPerFrame;
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Kantoro", PA_STREAM_RECORD, found.captureName.c_str(), "capture",
        &spec, nullptr, &attributes, &error);
    if (!stream)
        return kVHostAudioHardwareNotRunningError;
    *out = std::make_unique<Capture>(stream, format.bytesPerFrame, frames, std::move(proc));
    return 0;
}

}

// Doesn't touch the server: the connection is made by the first call that needs it, and change
// notifications begin only then.
std::unique_ptr<VHostAudioBackend> vHostAudioMakePulseBackend()
{
    return std::make_unique<PulseBackend>();
}

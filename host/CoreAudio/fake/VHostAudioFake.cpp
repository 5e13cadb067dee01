/*
 * Simulates sound devices in memory, so the property layer can run without hardware. The control
 * functions at the end edit a device table under the back-end's mutex, and the property layer
 * reads and changes that table through the VHostAudioBackend interface. Each capture runs its own
 * thread, which looks the device up again for each chunk, renders a signal and hands the frames to
 * the caller's proc. Changes are queued to the notification thread after the table is updated and
 * the mutex released. Install must come first: without a fake installed, the edits do nothing.
 */
#include "host/CoreAudio/fake/VHostAudioFake.h"

#include "host/CoreAudio/VHostCoreAudioPrivate.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// One entry of the device table: the state that the property layer sees, plus what the capture
// threads should play.
struct FakeDevice {
    VHostAudioFake::Device description;
    VHostAudioDeviceState state;
    VHostAudioFake::Signal signal = VHostAudioFake::Sine;
    double frequency = 1000;
    double amplitude = 0.5;
    std::vector<int16_t> wave;
    uint32_t waveChannels = 1;
    // In seconds. With 0 a timer thread applies the rate at once; with a negative value the
    // request is accepted but the rate never changes.
    double rateChangeDelay = 0;
    // Cleared by the first capture chunk that sees it, so several raises before that chunk give
    // one notification.
    bool overloadPending = false;
};

class FakeBackend;
// Does not own the back-end; ownership goes to vHostAudioSetBackend.
FakeBackend* gFake = nullptr;

// Walks the RIFF chunks and returns the interleaved 16-bit samples. The result is empty when the
// file is missing, is not RIFF/WAVE, or has another sample width. The fmt chunk must precede the
// data chunk, because bits is still 0 until it is read.
std::vector<int16_t> readWave(const std::string& path, uint32_t* channels)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples;
    *channels = 1;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
        return samples;
    size_t at = 12;
    uint16_t bits = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        size_t body = at + 8;
        // A truncated file yields the samples it has. The loop condition keeps body within the
        // file, so the subtraction cannot wrap.
        if (size > bytes.size() - body)
            size = uint32_t(bytes.size() - body);
        if (!std::memcmp(bytes.data() + at, "fmt ", 4) && size >= 16) {
            uint16_t count;
            std::memcpy(&count, bytes.data() + body + 2, 2);
            std::memcpy(&bits, bytes.data() + body + 14, 2);
            *channels = count ? count : 1;
        } else if (!std::memcmp(bytes.data() + at, "data", 4) && bits == 16) {
            samples.resize(size / 2);
            std::memcpy(samples.data(), bytes.data() + body, samples.size() * 2);
        }
        // RIFF chunks are padded to an even length: a body of 5 bytes moves the position on by 6.
        at = body + size + (size & 1);
    }
    return samples;
}

class FakeCapture;

class FakeBackend final : public VHostAudioBackend {
public:
    ~FakeBackend() override
    {
        {
            // Set under the mutex so that a timer about to sleep cannot miss it. The joins run
            // unlocked, since a waking timer needs the mutex to return.
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        condition.notify_all();
        for (std::thread& timer : timers)
            timer.join();
    }

    int32_t deviceIDs(std::vector<VHostAudioObjectID>* out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        out->clear();
        // The map is ordered and IDs only grow, so devices are listed in the order they were
        // added.
        for (auto& [id, device] : devices)
            out->push_back(id);
        return 0;
    }

    int32_t device(VHostAudioObjectID id, VHostAudioDeviceState* out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = devices.find(id);
        if (it == devices.end())
            return kVHostAudioHardwareBadObjectError;
        *out = it->second.state;
        return 0;
    }

    int32_t defaultDevice(bool input, VHostAudioObjectID* out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        VHostAudioObjectID id = input ? defaultInput : defaultOutput;
        // Covers both a default that was never set (0 is no device ID) and one whose device has
        // been removed.
        if (!devices.count(id))
            return kVHostAudioHardwareNotRunningError;
        *out = id;
        return 0;
    }

    int32_t setDefaultDevice(bool input, VHostAudioObjectID id) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!devices.count(id))
                return kVHostAudioHardwareBadObjectError;
            // The injected failure applies to the output side only and leaves the default
            // unchanged.
            if (!input && setDefaultOutputFailure)
                return setDefaultOutputFailure;
            (input ? defaultInput : defaultOutput) = id;
        }
        vHostAudioNotify(kVHostAudioObjectSystemObject,
            input ? kVHostAudioHardwarePropertyDefaultInputDevice : kVHostAudioHardwarePropertyDefaultOutputDevice);
        return 0;
    }

    // Returns before the change happens: a timer thread stores the rate after the delay and then
    // notifies. Asking for the current rate succeeds without a notification.
    int32_t setNominalRate(VHostAudioObjectID id, double rate) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = devices.find(id);
        if (it == devices.end())
            return kVHostAudioHardwareBadObjectError;
        double delay = it->second.rateChangeDelay;
        if (rate == it->second.state.nominalRate)
            return 0;
        if (delay < 0)
            return 0;
        // The delay is copied, so later calls of setRateChangeDelay do not affect this timer. The
        // thread stays in timers until the destructor joins it.
        timers.emplace_back([this, id, rate, delay] {
            std::unique_lock<std::mutex> lock(mutex);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay);
            // The fake device's own clock: the change lands after the delay.
            if (condition.wait_until(lock, deadline, [this] { return closing; }))
                return;
            // Looked up again because the device may have been removed while the mutex was
            // released during the wait.
            auto it = devices.find(id);
            if (it == devices.end())
                return;
            it->second.state.nominalRate = rate;
            // The rate is stored before the notification is queued, so a listener that reads it
            // back does not find the old value.
            lock.unlock();
            vHostAudioNotify(id, kVHostAudioDevicePropertyNominalSampleRate);
        });
        return 0;
    }

    int32_t setBufferFrameSize(VHostAudioObjectID id, uint32_t frames) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = devices.find(id);
        if (it == devices.end())
            return kVHostAudioHardwareBadObjectError;
        // Accepts 1 to 8192 frames. The value is only stored: captures deliver chunks of their own
        // fixed size.
        if (frames == 0 || frames > 8192)
            return kVHostAudioHardwareIllegalOperationError;
        it->second.state.bufferFrameSize = frames;
        return 0;
    }

    int32_t startCapture(VHostAudioObjectID id, const VHostAudioStreamBasicDescription& format,
        VHostAudioCaptureProc proc, std::unique_ptr<VHostAudioCapture>* out) override;

    int32_t failureFor(uint32_t selector) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = failures.find(selector);
        if (it == failures.end())
            return 0;
        // Read before the erase, which invalidates the iterator. With a count of 2, the first call
        // leaves 1 and the second removes the entry; a count of 0 or less keeps failing until
        // cleared.
        int32_t status = it->second.first;
        if (it->second.second > 0 && --it->second.second == 0)
            failures.erase(it);
        return status;
    }

    // Guards the device table, the defaults, the injected failures and paced. It is not recursive.
    std::mutex mutex;
    std::condition_variable condition;
    bool closing = false;
    std::map<VHostAudioObjectID, FakeDevice> devices;
    // Starts above the reserved IDs 0 and 1. IDs are not reused after a removal.
    VHostAudioObjectID nextID = 100;
    VHostAudioObjectID defaultInput = 0;
    VHostAudioObjectID defaultOutput = 0;
    std::map<uint32_t, std::pair<int32_t, int32_t>> failures;
    int32_t captureStartFailure = 0;
    int32_t setDefaultOutputFailure = 0;
    bool paced = true;
    // Atomic because captures change it and runningCaptures reads it without the mutex.
    std::atomic<int32_t> running { 0 };
    std::vector<std::thread> timers;
};

// Produces frames on its own thread from construction to destruction. The back-end's mutex and
// m_mutex are never held together, so they need no lock order.
class FakeCapture final : public VHostAudioCapture {
public:
    FakeCapture(FakeBackend* backend, VHostAudioObjectID id, const VHostAudioStreamBasicDescription& format,
        VHostAudioCaptureProc proc)
        : m_backend(backend)
        , m_id(id)
        , m_format(format)
        , m_proc(std::move(proc))
    {
        ++m_backend->running;
        m_thread = std::thread(&FakeCapture::run, this);
    }

    // Must not run on the capture's own thread, for instance from its proc, because the join would
    // wait for itself. The count drops only after the join, so a capture whose device was removed
    // still counts until it is destroyed.
    ~FakeCapture() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_condition.notify_all();
        m_thread.join();
        --m_backend->running;
    }

private:
    void run()
    {
        const uint32_t chunk = 480;
        // The format must be packed, as render writes channels times 2 or 4 bytes per frame:
        // 16-bit stereo has 4 bytes per frame, giving 1920 bytes here.
        std::vector<uint8_t> bytes(size_t(chunk) * m_format.bytesPerFrame);
        uint64_t frame = 0;
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            bool overload = false;
            bool paced;
            FakeDevice device;
            {
                std::lock_guard<std::mutex> lock(m_backend->mutex);
                auto it = m_backend->devices.find(m_id);
                // Removing the device ends the thread and with it the calls of the proc; the
                // object remains for its owner to destroy.
                if (it == m_backend->devices.end())
                    return;
                // Taken and cleared under one lock, so of several captures on a device only one
                // reports the overload.
                overload = it->second.overloadPending;
                it->second.overloadPending = false;
                device.signal = it->second.signal;
                device.frequency = it->second.frequency;
                device.amplitude = it->second.amplitude;
                // The samples are copied once rather than for each chunk; a running capture keeps
                // the first non-empty wave it gets. Signal, frequency and amplitude are read anew
                // each time.
                if (device.signal == VHostAudioFake::WaveFile && m_wave.empty()) {
                    m_wave = it->second.wave;
                    m_waveChannels = it->second.waveChannels;
                }
                paced = m_backend->paced;
            }
            if (overload) {
                // The overload is told before the next frames arrive.
                auto told = std::make_shared<std::atomic<bool>>(false);
                // The flag is shared because the notification may run after this capture has
                // stopped and gone.
                vHostAudioNotify(m_id, kVHostAudioDeviceProcessorOverload, [told] { told->store(true); });
                std::unique_lock<std::mutex> lock(m_mutex);
                // The callback does not signal m_condition, so the flag is polled every
                // millisecond; destruction still wakes the wait at once.
                while (!told->load() && !m_stop)
                    m_condition.wait_for(lock, std::chrono::milliseconds(1));
                if (m_stop)
                    return;
            }
            render(device, frame, chunk, bytes.data());
            {
                // The lock is released before the proc runs, so the destructor can set m_stop
                // meanwhile and then wait for the proc to return.
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_stop)
                    return;
            }
            m_proc(bytes.data(), chunk);
            frame += chunk;
            if (paced) {
                // Measured from the start, not from the last chunk, so delays do not add up: at
                // 48000 Hz the wait after the third chunk ends at 1440 / 48000 = 30 ms. A late
                // capture catches up without waiting.
                auto due = start + std::chrono::duration<double>(double(frame) / m_format.sampleRate);
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_condition.wait_until(lock, due, [this] { return m_stop; }))
                    return;
            } else {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop)
                    return;
            }
        }
    }

    // Writes interleaved signed integers in native byte order. Samples depend on the absolute
    // frame number, so the signal continues smoothly across chunks.
    void render(const FakeDevice& device, uint64_t first, uint32_t frames, uint8_t* out)
    {
        uint32_t channels = m_format.channelsPerFrame;
        bool wide = m_format.bitsPerChannel == 32;
        for (uint32_t f = 0; f < frames; ++f) {
            uint64_t n = first + f;
            for (uint32_t c = 0; c < channels; ++c) {
                int32_t value16 = 0;
                int64_t value32 = 0;
                switch (device.signal) {
                case VHostAudioFake::Sine: {
                    // Scaling by the largest positive value keeps an amplitude of 1 in range. An
                    // amplitude of 0.5 peaks at 16384 in 16 bits.
                    double v = device.amplitude * std::sin(2 * M_PI * device.frequency * double(n) / m_format.sampleRate);
                    value16 = int32_t(std::lround(v * 32767));
                    value32 = std::llround(v * 2147483647.0);
                    break;
                }
                case VHostAudioFake::Ramp:
                    // The sample is the frame number, so a gap shows lost frames. In 16 bits it
                    // wraps: frame 32768 gives -32768 and frame 65536 gives 0.
                    value16 = int16_t(uint16_t(n));
                    value32 = int32_t(uint32_t(n));
                    break;
                case VHostAudioFake::WaveFile:
                    if (!m_wave.empty()) {
                        uint64_t waveFrames = m_wave.size() / m_waveChannels;
                        // The wave loops, and its channels repeat when the format has more. With
                        // 100 stereo frames, frame 250 of channel 1 reads index 50 * 2 + 1 = 101.
                        value16 = waveFrames ? m_wave[(n % waveFrames) * m_waveChannels + c % m_waveChannels] : 0;
                        // Moves the 16-bit value into the upper half of the 32-bit sample, keeping
                        // its sign.
                        value32 = int64_t(value16) * 65536;
                    }
                    break;
                case VHostAudioFake::Silence:
                    break;
                }
                if (wide) {
                    int32_t v = int32_t(value32);
                    std::memcpy(out, &v, 4);
                    out += 4;
                } else {
                    int16_t v = int16_t(value16);
                    std::memcpy(out, &v, 2);
                    out += 2;
                }
            }
        }
    }

    // Not owned: the back-end must outlive the capture, whose destructor still uses it.
    FakeBackend* m_backend;
    VHostAudioObjectID m_id;
    VHostAudioStreamBasicDescription m_format;
    VHostAudioCaptureProc m_proc;
    std::vector<int16_t> m_wave;
    uint32_t m_waveChannels = 1;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_stop = false;
    std::thread m_thread;
};

// An injected failure comes before the other checks, and out is left untouched on any error. Only
// 16 and 32 bits are accepted, the two widths render can write. A device removed after the checks
// is noticed by the capture thread.
int32_t FakeBackend::startCapture(VHostAudioObjectID id, const VHostAudioStreamBasicDescription& format,
    VHostAudioCaptureProc proc, std::unique_ptr<VHostAudioCapture>* out)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (captureStartFailure)
            return captureStartFailure;
        auto it = devices.find(id);
        if (it == devices.end())
            return kVHostAudioHardwareBadObjectError;
        if (!it->second.state.inputChannels)
            return kVHostAudioHardwareIllegalOperationError;
        if (format.bitsPerChannel != 16 && format.bitsPerChannel != 32)
            return kVHostAudioHardwareIllegalOperationError;
    }
    *out = std::make_unique<FakeCapture>(this, id, format, std::move(proc));
    return 0;
}

// Runs body with the mutex held, so body must not call withFake or a back-end method that locks
// it.
template <class F> void withFake(F&& body)
{
    if (gFake) {
        std::lock_guard<std::mutex> lock(gFake->mutex);
        body(*gFake);
    }
}

}

void VHostAudioFake::install()
{
    auto backend = std::make_unique<FakeBackend>();
    gFake = backend.get();
    vHostAudioSetBackend(std::move(backend));
}

void VHostAudioFake::uninstall()
{
    // Cleared first, so that later control calls become no-ops.
    gFake = nullptr;
    vHostAudioSetBackend(nullptr);
}

// Returns 0 when no fake is installed. The new device does not become a default by itself.
VHostAudioObjectID VHostAudioFake::addDevice(const Device& description)
{
    VHostAudioObjectID id = 0;
    withFake([&](FakeBackend& fake) {
        id = fake.nextID++;
        FakeDevice& device = fake.devices[id];
        device.description = description;
        VHostAudioDeviceState& state = device.state;
        state.deviceID = id;
        state.uid = description.uid;
        state.name = description.name;
        state.inputChannels = description.inputChannels;
        state.outputChannels = description.outputChannels;
        state.nominalRate = description.nominalRate;
        state.latency = description.latency;
        state.safetyOffset = description.safetyOffset;
        for (const Device::Format& format : description.formats) {
            VHostAudioStreamRangedDescription record {};
            record.format.sampleRate = format.rate;
            record.format.formatID = kVHostAudioFormatLinearPCM;
            record.format.formatFlags = kVHostAudioFormatFlagIsSignedInteger | kVHostAudioFormatFlagIsPacked;
            record.format.framesPerPacket = 1;
            record.format.channelsPerFrame = format.channels;
            record.format.bitsPerChannel = format.bits;
            record.format.bytesPerFrame = format.channels * format.bits / 8;
            record.format.bytesPerPacket = record.format.bytesPerFrame;
            // A rate of 0 stands for a range from 8000 to rangeMaximum, and the record's own rate
            // stays 0. Any other rate gives a range of that single value.
            record.sampleRateRange = format.rate == 0 ? VHostAudioValueRange { 8000, format.rangeMaximum }
                                                      : VHostAudioValueRange { format.rate, format.rate };
            state.inputFormats.push_back(record);
        }
    });
    if (id)
        vHostAudioNotify(kVHostAudioObjectSystemObject, kVHostAudioHardwarePropertyDevices);
    return id;
}

// Defaults that name the device are kept, but defaultDevice then fails. The notification is sent
// even for an unknown ID.
void VHostAudioFake::removeDevice(VHostAudioObjectID id)
{
    withFake([&](FakeBackend& fake) { fake.devices.erase(id); });
    vHostAudioNotify(kVHostAudioObjectSystemObject, kVHostAudioHardwarePropertyDevices);
}

// Unlike setDefaultDevice, this neither checks the ID nor notifies, so a test can set up a default
// silently.
void VHostAudioFake::setDefaultInput(VHostAudioObjectID id)
{
    withFake([&](FakeBackend& fake) { fake.defaultInput = id; });
}

void VHostAudioFake::setDefaultOutput(VHostAudioObjectID id)
{
    withFake([&](FakeBackend& fake) { fake.defaultOutput = id; });
}

void VHostAudioFake::setSignal(VHostAudioObjectID id, Signal signal, double frequency, double amplitude,
    const std::string& wavePath)
{
    std::vector<int16_t> wave;
    uint32_t channels = 1;
    // The file is read before the mutex is taken, so capture threads are not held up by it.
    if (signal == WaveFile)
        wave = readWave(wavePath, &channels);
    withFake([&](FakeBackend& fake) {
        auto it = fake.devices.find(id);
        if (it == fake.devices.end())
            return;
        it->second.signal = signal;
        it->second.frequency = frequency;
        it->second.amplitude = amplitude;
        it->second.wave = std::move(wave);
        it->second.waveChannels = channels;
    });
}

void VHostAudioFake::setRateChangeDelay(VHostAudioObjectID id, double delaySeconds)
{
    withFake([&](FakeBackend& fake) {
        auto it = fake.devices.find(id);
        if (it != fake.devices.end())
            it->second.rateChangeDelay = delaySeconds;
    });
}

// Changes the rate at once, ignoring the configured delay, and notifies even if the value is the
// same.
void VHostAudioFake::changeRate(VHostAudioObjectID id, double rate)
{
    bool found = false;
    withFake([&](FakeBackend& fake) {
        auto it = fake.devices.find(id);
        if (it != fake.devices.end()) {
            it->second.state.nominalRate = rate;
            found = true;
        }
    });
    if (found)
        vHostAudioNotify(id, kVHostAudioDevicePropertyNominalSampleRate);
}

// With no capture running, the flag waits for the first chunk of the next one.
void VHostAudioFake::raiseOverload(VHostAudioObjectID id)
{
    withFake([&](FakeBackend& fake) {
        auto it = fake.devices.find(id);
        if (it != fake.devices.end())
            it->second.overloadPending = true;
    });
}

// Status 0 clears the fault; see failureFor for how count is used up.
void VHostAudioFake::failSelector(uint32_t selector, int32_t status, int32_t count)
{
    withFake([&](FakeBackend& fake) {
        if (status == 0)
            fake.failures.erase(selector);
        else
            fake.failures[selector] = { status, count };
    });
}

void VHostAudioFake::failCaptureStart(int32_t status)
{
    withFake([&](FakeBackend& fake) { fake.captureStartFailure = status; });
}

void VHostAudioFake::failSetDefaultOutput(int32_t status)
{
    withFake([&](FakeBackend& fake) { fake.setDefaultOutputFailure = status; });
}

// Running captures pick this up with their next chunk.
void VHostAudioFake::setPaced(bool paced)
{
    withFake([&](FakeBackend& fake) { fake.paced = paced; });
}

int32_t VHostAudioFake::runningCaptures()
{
    return gFake ? gFake->running.load() : 0;
}

// Queues a marker and blocks until the notification thread has run it, so calling this on that
// thread would never return. A rate change still waiting for its delay has queued nothing yet and
// is not covered.
void VHostAudioFake::waitForNotifications()
{
    // Shared with the callback, which may still be unlocking the mutex after this function has
    // returned.
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    vHostAudioNotify(kVHostAudioObjectUnknown, 0, [state, done] {
        std::lock_guard<std::mutex> lock(state->first);
        *done = true;
        state->second.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->first);
    state->second.wait(lock, [&] { return *done; });
}

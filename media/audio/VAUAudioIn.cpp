/*
 * Captures PCM from an input device through the HAL output unit and hands it to the samples
 * callback. A device may be chosen first; setup() then matches the device's rate, builds the unit
 * and registers listeners, and setState(1) starts it. From then on the unit calls render() through
 * renderProc, while eventsProc reports overloads and rate changes. One mutex guards the unit,
 * format, state and flags shared by these threads, and it is released around calls that wait for a
 * render or run a callback.
 */
#include "media/audio/VAUAudioIn.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "media/audio/VCoreAudioDevice.h"
#include "media/audio/VCoreAudioEvents.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <chrono>

namespace {

const char kModule[] = "VAUAudioIn";

}

VAUAudioIn::VAUAudioIn() = default;

VAUAudioIn::~VAUAudioIn()
{
    // tearDown needs the lock held and returns with it held again. Once it is done, neither the
    // unit nor the events multiplexer has a pointer to this object left to call.
    VMutexLocker locker(m_mutex);
    tearDown(locker);
}

VResult VAUAudioIn::setDevice(VAudioDevice* device)
{
    VMutexLocker locker(m_mutex);
    // The unit is bound to its device during setup, so a later change would not reach it. A setup
    // that failed after creating the unit also blocks this call, since the unit stays until the
    // next setup or the destructor.
    if (m_unit) {
        logMessage(kModule, this, 3, "you must set device just after constructor.");
        return kVResultFail;
    }
    m_device = device;
    return kVResultOK;
}

VSmartPtr<VArray> VAUAudioIn::inputTypes()
{
    VMutexLocker locker(m_mutex);
    if (!m_device) {
        VSmartPtr<VAudioDevices> devices = VAudioDevices::create();
        // The default device is kept in m_device, so a later setup() uses the device whose types
        // were listed here, even if the system default changes in between. setup() itself does not
        // store the default it picks.
        m_device = devices ? devices->defaultInputDevice() : nullptr;
        if (!m_device)
            return nullptr;
    }
    return m_device->inputTypes();
}

// Called with the lock held. The lock is let go while the unit stops and
// goes (a render in progress takes it to finish) and while the registrations
// with the events multiplexer are removed (its listeners take this object's
// lock while holding its own).
void VAUAudioIn::tearDown(VMutexLocker& locker)
{
    // Everything is moved to locals and cleared before the lock is let go. A render arriving
    // meanwhile finds no unit and returns at once, and a second tearDown finds nothing left to
    // free.
    VHostAudioUnit unit = m_unit;
    bool running = m_state == 1;
    m_unit = nullptr;
    bool overload = m_overloadListening;
    bool rate = m_rateListening;
    // Removal has to name the device the listeners were added for, so that ID is kept apart from
    // m_deviceID.
    uint32_t device = m_listeningDeviceID;
    m_overloadListening = false;
    m_rateListening = false;
    // With nothing to free the lock is never released, so a first setup() runs without a gap.
    if (!unit && !overload && !rate)
        return;
    locker.unlock();
    if (unit) {
        if (running) {
            // The order matters: stop first so that no new render begins, then uninitialize, then
            // dispose. A failed stop is only logged, because the unit must go anyway.
            int32_t status = VHostAudioOutputUnitStop(unit);
            if (status != 0)
                logMessage(kModule, this, 3, "AudioOutputUnitStop error: %d.", status);
        }
        (void)VHostAudioUnitUninitialize(unit);
        (void)VHostAudioComponentInstanceDispose(unit);
    }
    VSmartPtr<VCoreAudioEvents> events = (overload || rate) ? VCoreAudioEvents::shared() : nullptr;
    if (events && overload)
        events->removeListener(device, kVHostAudioDeviceProcessorOverload, &eventsProc, this);
    if (events && rate)
        events->removeListener(device, kVHostAudioDevicePropertyNominalSampleRate, &eventsProc, this);
    locker.relock();
}

VResult VAUAudioIn::setup(VMediaType* type)
{
    VMutexLocker locker(m_mutex);
    // m_format is set only when a setup has fully succeeded, so an equal format means the current
    // unit can stay as it is, running or not.
    if (m_format && type && m_format->isEqual(type))
        return kVResultOK;
    // Any other format, even an invalid one, ends the current capture first. setup() does not
    // start the new unit; a setState(1) has to follow.
    tearDown(locker);
    m_format = nullptr;
    if (!type || type->subtype() != kVMediaTypePCM || !type->hasProperty(kVMediaTypeChannels)
        || !type->hasProperty(kVMediaTypeSampleRate))
        return kVResultFail;
    m_channels = type->intForProperty(kVMediaTypeChannels);
    m_bytesPerSample = type->intForProperty(kVMediaTypeDepthBits) / 8;
    double formatRate = type->doubleForProperty(kVMediaTypeSampleRate);
    // Only 16- and 32-bit samples pass: a depth of 24 gives 3 bytes and is refused, and a missing
    // depth that reads as 0 is refused too. The limits also keep the byte counts computed later
    // small.
    if (m_channels < 1 || m_channels > 32 || (m_bytesPerSample != 2 && m_bytesPerSample != 4) || formatRate < 1)
        return kVResultFail;

    VSmartPtr<VAudioDevice> device = m_device;
    if (!device) {
        VSmartPtr<VAudioDevices> devices = VAudioDevices::create();
        device = devices ? devices->defaultInputDevice() : nullptr;
    }
    // The calls below need the numeric CoreAudio device ID, so a device of another class cannot be
    // used.
    VCoreAudioDevice* coreDevice = vCast<VCoreAudioDevice>(device.get());
    if (!coreDevice)
        return kVResultFail;
    m_deviceID = coreDevice->deviceID();

    // Both values are only logged; capture works without them, so a failed read does not end
    // setup.
    uint32_t latency = 0;
    uint32_t safetyOffset = 0;
    uint32_t size = sizeof(latency);
    if (VHostAudioDeviceGetProperty(m_deviceID, 0, true, kVHostAudioDevicePropertyLatency, &size, &latency) != 0)
        logMessage(kModule, this, 3, "AudioDeviceGetProperty kAudioDevicePropertyLatency error \n");
    size = sizeof(safetyOffset);
    if (VHostAudioDeviceGetProperty(m_deviceID, 0, true, kVHostAudioDevicePropertySafetyOffset, &size, &safetyOffset)
        != 0)
        logMessage(kModule, this, 3, "AudioDeviceGetProperty kAudioDevicePropertySafetyOffset error \n");
    logMessage(kModule, this, 3, "latency %d so %d", int(latency), int(safetyOffset));

    // The device is asked for a fixed number of frames per cycle, and the same number becomes the
    // unit's largest slice below, so the two have to stay equal.
    uint32_t frames = kBufferFrames;
    if (VHostAudioDeviceSetProperty(m_deviceID, 0, true, kVHostAudioDevicePropertyBufferFrameSize, sizeof(frames),
            &frames)
        != 0) {
        logMessage(kModule, this, 3, "Cannot set buffer size %ld", long(frames));
        return kVResultFail;
    }
    double nominal = 0;
    size = sizeof(nominal);
    if (VHostAudioDeviceGetProperty(m_deviceID, 0, true, kVHostAudioDevicePropertyNominalSampleRate, &size, &nominal)
        != 0) {
        logMessage(kModule, this, 3, "Cannot get current sample rate");
        return kVResultFail;
    }
    // On its input side the HAL unit does not convert sample rates, so the device itself has to be
    // moved to the requested rate before the stream format is set.
    if (nominal != formatRate) {
        // The listener goes in before the rate is set, because the device changes later on its own
        // and the report could otherwise be missed.
        int32_t status = VHostAudioDeviceAddPropertyListener(m_deviceID, 0, true,
            kVHostAudioDevicePropertyNominalSampleRate, &rateChangeProc, this);
        if (status != 0) {
            logMessage(kModule, this, 3,
                "Error %d calling AudioDeviceAddPropertyListener with kAudioDevicePropertyNominalSampleRate", status);
            return kVResultFail;
        }
        m_rateChanged = false;
        // The direct listener goes on every way out of this step, so that no
        // late report reaches an object that may be gone.
        auto removeRateListener = [this] {
            (void)VHostAudioDeviceRemovePropertyListener(m_deviceID, 0, true,
                kVHostAudioDevicePropertyNominalSampleRate, &rateChangeProc, this);
        };
        status = VHostAudioDeviceSetProperty(m_deviceID, 0, true, kVHostAudioDevicePropertyNominalSampleRate,
            sizeof(formatRate), &formatRate);
        if (status != 0) {
            logMessage(kModule, this, 3, "Cannot set sample rate = %ld (error %d)", long(formatRate), status);
            removeRateListener();
            return kVResultFail;
        }
        // The end time is fixed once and the remainder worked out on each pass, so early wakeups
        // cannot stretch the wait. The steady clock keeps it independent of changes to the system
        // time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRateChangeWait);
        // The wait releases the mutex, which rateChangeProc needs to set the flag. Testing the
        // flag again after each wakeup makes spurious ones harmless.
        while (!m_rateChanged) {
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            (void)m_condition.wait(m_mutex, left);
        }
        if (!m_rateChanged) {
            logMessage(kModule, this, 3, "failed wait for SR change");
            removeRateListener();
            return kVResultFail;
        }
        removeRateListener();
    }

    logMessage(kModule, this, 3, "searching for HAL output AU.");
    VHostAudioComponentDescription description { kVHostAudioUnitTypeOutput, kVHostAudioUnitSubTypeHALOutput,
        kVHostAudioUnitManufacturerApple, 0, 0 };
    VHostAudioComponent component = VHostAudioComponentFindNext(nullptr, &description);
    // A missing component is turned into an error code so that one check covers both failures.
    int32_t status = component ? VHostAudioComponentInstanceNew(component, &m_unit) : kVHostAudioUnitErrNoConnection;
    if (status != 0) {
        logMessage(kModule, this, 3, "Error %d calling AudioComponentInstanceNew", status);
        // Cleared so that tearDown does not try to dispose of a unit that was never made. After
        // later failures the unit stays in m_unit, for the next setup or the destructor to free.
        m_unit = nullptr;
        return kVResultFail;
    }
    status = VHostAudioUnitInitialize(m_unit);
    if (status != 0) {
        logMessage(kModule, this, 3, "Cannot initialize AUHAL unit, err %d", status);
        return kVResultFail;
    }
    // On a HAL unit, element 1 is the input from the hardware and element 0 the output. Input is
    // off by default and has to be switched on.
    uint32_t enable = 1;
    status = VHostAudioUnitSetProperty(m_unit, kVHostAudioOutputUnitPropertyEnableIO, kVHostAudioUnitScopeInput, 1,
        &enable, sizeof(enable));
    if (status != 0) {
        logMessage(kModule, this, 3,
            "Error %d calling AudioUnitSetProperty - kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input", status);
        return kVResultFail;
    }
    // With output switched off, a device that has only inputs can be bound in the next step.
    uint32_t disable = 0;
    status = VHostAudioUnitSetProperty(m_unit, kVHostAudioOutputUnitPropertyEnableIO, kVHostAudioUnitScopeOutput, 0,
        &disable, sizeof(disable));
    if (status != 0) {
        logMessage(kModule, this, 3,
            "Error %d calling AudioUnitSetProperty - kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output", status);
        return kVResultFail;
    }
    status = VHostAudioUnitSetProperty(m_unit, kVHostAudioOutputUnitPropertyCurrentDevice, kVHostAudioUnitScopeGlobal,
        0, &m_deviceID, sizeof(m_deviceID));
    if (status != 0) {
        logMessage(kModule, this, 3, "Error %d calling AudioUnitSetProperty - kAudioOutputUnitProperty_CurrentDevice",
            status);
        return kVResultFail;
    }
    status = VHostAudioUnitSetProperty(m_unit, kVHostAudioUnitPropertyMaximumFramesPerSlice,
        kVHostAudioUnitScopeGlobal, 0, &frames, sizeof(frames));
    if (status != 0) {
        logMessage(kModule, this, 3,
            "Error %d calling AudioUnitSetProperty - kAudioUnitProperty_MaximumFramesPerSlice", status);
        return kVResultFail;
    }
    // Interleaved packed integers, one frame per packet, so both byte counts are channels times
    // sample size: stereo 16-bit gives 2 * 2 = 4.
    VHostAudioStreamBasicDescription format {};
    format.sampleRate = formatRate;
    format.formatID = kVHostAudioFormatLinearPCM;
    format.formatFlags = kVHostAudioFormatFlagIsSignedInteger | kVHostAudioFormatFlagIsPacked;
    format.framesPerPacket = 1;
    format.bytesPerFrame = uint32_t(m_channels * m_bytesPerSample);
    format.bytesPerPacket = format.bytesPerFrame;
    format.channelsPerFrame = uint32_t(m_channels);
    format.bitsPerChannel = uint32_t(m_bytesPerSample * 8);
    // The output scope of element 1 is the side the program reads from, so this is the layout
    // render() will receive.
    status = VHostAudioUnitSetProperty(m_unit, kVHostAudioUnitPropertyStreamFormat, kVHostAudioUnitScopeOutput, 1,
        &format, sizeof(format));
    if (status != 0) {
        logMessage(kModule, this, 3,
            "Error %d calling AudioUnitSetProperty - kAudioUnitProperty_StreamFormat kAudioUnitScope_Input", status);
        return kVResultFail;
    }
    // The unit gets a bare pointer to this object and does not keep it alive, which is why
    // tearDown has to finish before the object goes.
    VHostAURenderCallbackStruct callback { &renderProc, this };
    status = VHostAudioUnitSetProperty(m_unit, kVHostAudioOutputUnitPropertySetInputCallback,
        kVHostAudioUnitScopeGlobal, 0, &callback, sizeof(callback));
    if (status != 0) {
        logMessage(kModule, this, 3, "Error %d calling AudioUnitSetProperty - kAudioUnitProperty_SetRenderCallback 1",
            status);
        return kVResultFail;
    }
    // Interleaved audio needs a single buffer. Its data pointer stays null here because each
    // render points it at the memory of the sample being filled.
    m_bufferList.numberBuffers = 1;
    m_bufferList.buffers[0].numberChannels = uint32_t(m_channels);
    m_bufferList.buffers[0].dataByteSize = uint32_t(m_channels) * kBufferFrames * uint32_t(m_bytesPerSample);
    m_bufferList.buffers[0].data = nullptr;

    // Registration comes after the last step that can fail, so no failed setup leaves listeners
    // behind. The flags tell tearDown what to remove.
    VSmartPtr<VCoreAudioEvents> events = VCoreAudioEvents::shared();
    m_listeningDeviceID = m_deviceID;
    if (events && !m_overloadListening) {
        events->addListener(m_deviceID, kVHostAudioDeviceProcessorOverload, &eventsProc, this);
        m_overloadListening = true;
    }
    if (events && !m_rateListening) {
        events->addListener(m_deviceID, kVHostAudioDevicePropertyNominalSampleRate, &eventsProc, this);
        m_rateListening = true;
    }
    // Set last: render() refuses to work without a format, and an equal one passed to setup()
    // later counts as already done.
    m_format = type;
    return kVResultOK;
}

VResult VAUAudioIn::stopUnit(VMutexLocker& locker, bool releaseLock)
{
    // Taken while the lock is held, so the stop and the log refer to the unit seen here even if
    // m_unit changes once the lock is released. The caller must have checked that it is not null.
    VHostAudioUnit unit = m_unit;
    if (releaseLock)
        locker.unlock();
    int32_t status = VHostAudioOutputUnitStop(unit);
    if (releaseLock)
        locker.relock();
    if (status != 0) {
        logMessage(kModule, this, 3, "AudioOutputUnitStop error: %d.", status);
        return kVResultFail;
    }
    return kVResultOK;
}

VResult VAUAudioIn::setState(int32_t state)
{
    VMutexLocker locker(m_mutex);
    int32_t previous = m_state;
    // The state is recorded even when the call then fails for lack of a unit. tearDown reads it to
    // decide whether the unit has to be stopped first.
    m_state = state;
    if (!m_unit)
        return kVResultFail;
    // Only 1 starts the unit; any other value stops it.
    if (state == 1) {
        int32_t status = VHostAudioOutputUnitStart(m_unit);
        if (status != 0) {
            logMessage(kModule, this, 3, "AudioOutputUnitPlay error: %d.", status);
            return kVResultFail;
        }
        return kVResultOK;
    }
    (void)previous;
    // NOTE: the unit's stop waits for a render in progress, which needs the
    // lock: both stops let it go during the call.
    return stopUnit(locker, true);
}

int32_t VAUAudioIn::render(uint32_t* actionFlags, const VHostAudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames)
{
    // This runs on the unit's own thread. Without a unit or a finished setup it returns an error
    // and touches nothing else.
    VMutexLocker locker(m_mutex);
    if (!m_unit || !m_format)
        return kVHostAudioUnitErrUninitialized;
    // The sample is filled again only when nobody else holds it. The check
    // takes a reference with acquire order, so that whatever its last other
    // holder did with it before letting go comes before the refill.
    bool reusable = false;
    if (m_currentSample && m_currentSample->tryRetain()) {
        // 2 means this object's reference plus the one just taken. If a listener kept the last
        // sample the count is 3 or more, and a new sample is made so that the listener's data is
        // not overwritten.
        reusable = m_currentSample->retainCount() == 2;
        m_currentSample->release();
    }
    if (!reusable)
        m_currentSample = VMutableMediaSample::sampleWithType(m_format.get(), nullptr, 0, -1.0);
    VMutableMediaSample* sample = m_currentSample.get();
    double rate = m_format->doubleForProperty(kVMediaTypeSampleRate);
    // The device clock counts frames: 88200 at 44100 Hz is 2.0 s. Negative times are stored as
    // -1.0, the value a new sample starts with.
    double time = timeStamp->sampleTime / rate;
    sample->setTime(time >= 0 ? time : -1.0);
    // The size comes from the frames asked for in this call, not from the fixed buffer size: 512
    // stereo 16-bit frames need 512 * 2 * 2 = 2048 bytes. It is worked out in 64 bits to avoid
    // overflow.
    uint64_t bytes = uint64_t(frames) * uint64_t(m_bytesPerSample) * uint64_t(m_channels);
    sample->setLength(bytes);
    // Fetched on each call, since the sample may be a different one from last time. The unit then
    // writes straight into it, with no further copy.
    m_bufferList.buffers[0].data = sample->buffer()->mutableBytes();
    m_bufferList.buffers[0].dataByteSize = uint32_t(bytes);
    int32_t result = VHostAudioUnitRender(m_unit, actionFlags, timeStamp, bus, frames, &m_bufferList);
    if (result != 0) {
        logMessage(kModule, this, 3, "render err %d", result);
        // A failure that follows a reported overload is taken as a passing dropout: it is logged
        // and the flag cleared, but status is not told. Any other failure is reported as -1. The
        // unit gets the error code in both cases.
        if (m_overloaded) {
            logMessage(kModule, this, 3, "xrun");
            m_overloaded = false;
        } else {
            // Callbacks run without the lock, because a listener may call setState() or setup(),
            // which take it.
            locker.unlock();
            status.invoke(this, -1);
        }
        return result;
    }
    // The data was read, but an overload was reported since the last render, so this slice is
    // dropped and capture goes on with the next one.
    if (m_overloaded) {
        logMessage(kModule, this, 3, "xrun");
        m_overloaded = false;
        return 0;
    }
    // With nobody to take the audio, capture is reported as failed through status and not silently
    // thrown away.
    if (samples.isEmpty()) {
        locker.unlock();
        status.invoke(this, -1);
        return 0;
    }
    locker.unlock();
    // The listener may keep a reference to the sample; the count check in the next render then
    // leaves it alone.
    samples.invoke(this, sample);
    return 0;
}

void VAUAudioIn::deviceNotification(uint32_t selector)
{
    if (selector == kVHostAudioDevicePropertyNominalSampleRate) {
        logMessage(kModule, this, 3, "kAudioDevicePropertyNominalSampleRate notif");
        double rate = 0;
        uint32_t size = sizeof(rate);
        uint32_t device;
        {
            // The lock is held just long enough to copy the ID. It must be free again before the
            // setState() below, which takes it itself.
            VMutexLocker locker(m_mutex);
            device = m_deviceID;
        }
        int32_t result
            = VHostAudioDeviceGetProperty(device, 0, true, kVHostAudioDevicePropertyNominalSampleRate, &size, &rate);
        if (result != 0)
            logMessage(kModule, this, 3, "Cannot get current sample rate");
        // If the read failed the rate is logged as 0, and the stop still follows: the change
        // itself matters, not the new value. Listeners are told with -4100 once the unit has been
        // asked to stop.
        logMessage(kModule, this, 3, "sample rate changing to %f", rate);
        (void)setState(0);
        status.invoke(this, -4100);
        return;
    }
    if (selector == kVHostAudioDeviceProcessorOverload) {
        VMutexLocker locker(m_mutex);
        // Only a flag is set here; the next render uses it to tell a dropout from a real failure
        // and then clears it. Several overloads between two renders count as one.
        m_overloaded = true;
        return;
    }
    logMessage(kModule, this, 3, "uknonwn notif");
}

// The last argument is ignored because an input callback is handed no data; render() pulls it into
// its own buffer list.
int32_t VAUAudioIn::renderProc(void* context, uint32_t* actionFlags, const VHostAudioTimeStamp* timeStamp,
    uint32_t bus, uint32_t frames, VHostAudioBufferList*)
{
    return static_cast<VAUAudioIn*>(context)->render(actionFlags, timeStamp, bus, frames);
}

int32_t VAUAudioIn::rateChangeProc(uint32_t, uint32_t, bool, uint32_t, void* context)
{
    auto* self = static_cast<VAUAudioIn*>(context);
    logMessage(kModule, self, 3, "SRNotificationCallback kAudioDevicePropertyNominalSampleRate");
    // Flag and broadcast happen under the mutex, so the report cannot fall between setup()'s test
    // of the flag and its wait, where it would be lost.
    VMutexLocker locker(self->m_mutex);
    self->m_rateChanged = true;
    self->m_condition.broadcast();
    return 0;
}

void VAUAudioIn::eventsProc(uint32_t, uint32_t, bool, uint32_t selector, void* context)
{
    // The device ID is dropped, since listeners are registered for a single device; the selector
    // alone tells the two events apart.
    static_cast<VAUAudioIn*>(context)->deviceNotification(selector);
}

V_REGISTER_IMPLEMENTATION(VAUAudioIn, VAudioIn, 1)

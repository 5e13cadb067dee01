#pragma once

#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"
#include "host/CoreAudio/VHostAudioUnit.h"
#include "media/core/VAudioIn.h"

#include <cstdint>

class VAudioDevice;
class VMediaType;
class VMutableMediaSample;

// Sound capture from one input device through the HAL output unit: set up
// with a "pcm" format (rate, channels, depth), started with setState(1), it
// sends every 512-frame buffer to the sample listeners as a VMediaSample whose
// time is the buffer's sample time in seconds. It watches the device for
// nominal-rate changes (capture stops and status -4100 is sent) and processor
// overloads (the next buffer is dropped).
//
// Three threads: the owner's (set-up, state), the unit's I/O thread (buffers;
// sample listeners run there without the lock) and the notification thread
// (rate and overload). The object lock guards every field; the sample being
// filled is reused while no listener keeps it.
class VAUAudioIn : public VAudioIn {
    V_OBJECT(VAUAudioIn, VAudioIn)
public:
    static constexpr uint32_t kBufferFrames = 512;
    static constexpr double kRateChangeWait = 0.5;

    VAUAudioIn();
    ~VAUAudioIn() override;

    VResult setDevice(VAudioDevice* device) override;
    VSmartPtr<VArray> inputTypes() override;
    VResult setup(VMediaType* type) override;
    VResult setState(int32_t state) override;

private:
    void tearDown(VMutexLocker& locker);
    VResult stopUnit(VMutexLocker& locker, bool releaseLock);
    int32_t render(uint32_t* actionFlags, const VHostAudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames);
    void deviceNotification(uint32_t selector);

    static int32_t renderProc(void* context, uint32_t* actionFlags, const VHostAudioTimeStamp* timeStamp,
        uint32_t bus, uint32_t frames, VHostAudioBufferList* data);
    static int32_t rateChangeProc(uint32_t device, uint32_t channel, bool isInput, uint32_t selector, void* context);
    static void eventsProc(uint32_t device, uint32_t channel, bool isInput, uint32_t selector, void* context);

    VMutexInlineRec m_mutex;
    VConditionInline m_condition;
    VHostAudioUnit m_unit = nullptr;
    VHostAudioBufferList m_bufferList {};
    uint32_t m_deviceID = 0;
    VSmartPtr<VAudioDevice> m_device;
    int32_t m_state = 0;
    VSmartPtr<VMediaType> m_format;
    VSmartPtr<VMutableMediaSample> m_currentSample;
    int32_t m_channels = 0;
    int32_t m_bytesPerSample = 0;
    bool m_overloadListening = false;
    bool m_rateListening = false;
    bool m_overloaded = false;
    bool m_rateChanged = false;
    // The device whose notifications are registered.
    uint32_t m_listeningDeviceID = 0;
};

#pragma once

#include "foundation/threads/VMutex.h"
#include "media/capture/MVideoInScreenCapture.h"
#include "media/core/VVideoIn.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class VHostCGDisplayStream;
class VHostCGDisplayStreamUpdate;
class VHostDispatchQueue;
class VHostIOSurface;

// The screen input: one display captured by a display stream, each new frame
// handed on as a sample whose payload is the frame's surface itself. Only the
// newest frame is held; the changed rectangles of frames nobody fetched are
// merged into the next fetched frame's "rects". Option bits of setup choose
// the attachments: 1 "rects" (BGRA only), 2 "windowList", 4 "latency".
//
// The display stream calls the frame handler on the serial queue "CGDS";
// the video module's thread calls everything else. One recursive mutex guards
// all fields; the handler leaves it while it raises frameAvailable. Stopping
// holds a reference to the input until the stream reports that it stopped.
class VVideoInCGDS : public VVideoIn, public MVideoInScreenCapture {
    V_OBJECT(VVideoInCGDS, VVideoIn, MVideoInScreenCapture)
public:
    VVideoInCGDS();
    ~VVideoInCGDS() override;

    VSmartPtr<VArray> outputTypes() override;
    VResult setOutputType(VMediaType* type) override;
    VSmartPtr<VMediaType> outputType() override;
    VResult setState(int32_t state) override;
    VSmartPtr<VString> name() override;
    VResult currentSample(VSmartPtr<VMediaSample>& sample, bool* isNew) override;

    VResult setup(uint32_t display, uint32_t options, double sourceX, double sourceY, double sourceWidth,
        double sourceHeight, double destinationX, double destinationY, int64_t destinationWidth,
        int64_t destinationHeight) override;
    VResult reserved() override;
    int32_t state() override;
    void setScreenSize(int64_t width, int64_t height) override;

private:
    void handleFrame(int32_t status, uint64_t displayTime, VHostIOSurface* frame, VHostCGDisplayStreamUpdate* update);
    // Under the mutex; hands the objects to release outside it.
    void dropStreamLocked(VHostCGDisplayStream** stream, VHostDispatchQueue** queue);
    void dropHeldFrameLocked();

    VMutexInlineRec m_mutex;
    VSmartPtr<VMediaType> m_outputType;
    int32_t m_state = 0;
    int32_t m_fpsCount = 0;
    double m_fpsSince = 0;
    VHostDispatchQueue* m_queue = nullptr;
    VHostCGDisplayStream* m_stream = nullptr;
    uint64_t m_displayTime = 0;
    int64_t m_arrivalTime = 0;
    VHostIOSurface* m_surface = nullptr;
    VHostCGDisplayStreamUpdate* m_pendingUpdate = nullptr;
    bool m_logFps = false;
    bool m_stopping = false;
    // A frame being announced outside m_mutex: stopping waits for it, so that
    // no listener is called once the input has stopped.
    std::mutex m_deliveryMutex;
    std::condition_variable m_deliveryDone;
    bool m_delivering = false;
    std::thread::id m_deliveryThread;
    void waitForDelivery();
    bool m_collectRects = false;
    bool m_collectWindows = false;
    bool m_attachLatency = false;
};

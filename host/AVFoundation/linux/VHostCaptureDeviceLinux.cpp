/*
 * Holds the process-wide back-end and sends the public capture-device calls to it. Unless another
 * is set, the back-end is one that reads the host's privacy settings and answers each request on a
 * detached thread.
 */
#include "host/AVFoundation/VHostCaptureDevice.h"

#include "host/base/VHostPrivacySettings.h"

#include <mutex>
#include <thread>

namespace {

class VHostAVLinux final : public VHostAVBackend {
public:
    int32_t audioAuthorizationStatus() override { return VHostPrivacySettings::status(VHostPrivacySettings::kMicrophone); }

    void requestAudioAccess(VHostAVCaptureDevice::AccessHandler handler) override
    {
        if (audioAuthorizationStatus() == VHostAVCaptureDevice::kAuthorizationStatusNotDetermined)
            VHostPrivacySettings::notePrompt(VHostPrivacySettings::kMicrophone);
        // The answer comes on a thread of its own, as the system's queue
        // gives it; it holds nothing of the caller but the handler.
        std::thread([handler = std::move(handler)] {
            bool granted = VHostPrivacySettings::isAuthorized(VHostPrivacySettings::kMicrophone);
            // Calling an empty std::function throws, which on this thread would end the process.
            if (handler)
                handler(granted);
        }).detach();
    }
};

std::mutex gBackendMutex;
std::shared_ptr<VHostAVBackend> gBackend;

}

std::shared_ptr<VHostAVBackend> VHostAVBackend::current()
{
    std::lock_guard<std::mutex> guard(gBackendMutex);
    // Created on first use, and again on the first use after a null was set.
    if (!gBackend)
        gBackend = std::make_shared<VHostAVLinux>();
    return gBackend;
}

void VHostAVBackend::setForTesting(std::shared_ptr<VHostAVBackend> backend)
{
    std::lock_guard<std::mutex> guard(gBackendMutex);
    gBackend = std::move(backend);
}

int32_t VHostAVCaptureDevice::authorizationStatusForAudio()
{
    return VHostAVBackend::current()->audioAuthorizationStatus();
}

void VHostAVCaptureDevice::requestAccessForAudio(AccessHandler handler)
{
    // The shared pointer from current() keeps the back-end alive for the whole call, even if
    // another is set meanwhile. The global lock is already released, so the back-end may call
    // current() itself.
    VHostAVBackend::current()->requestAudioAccess(std::move(handler));
}

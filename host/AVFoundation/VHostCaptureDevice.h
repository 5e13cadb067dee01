#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// Capture-device authorisation for the audio media type, as AVCaptureDevice's
// authorizationStatusForMediaType: and requestAccessForMediaType:
// completionHandler: answer it. Statuses are the platform's numbers (0 not
// determined, 1 restricted, 2 denied, 3 authorized). A request's handler runs
// once, on a thread of the system's own, never on the caller's; a request
// while not determined is where the system would prompt.
//
// The linux back-end answers from the host's privacy settings
// (host/base/VHostPrivacySettings.h, "Microphone"), counts the prompt there
// and answers whether the microphone is authorized; fake/ is the tests'
// stand-in. Any thread.
class VHostAVCaptureDevice {
public:
    enum : int32_t {
        kAuthorizationStatusNotDetermined = 0,
        kAuthorizationStatusRestricted = 1,
        kAuthorizationStatusDenied = 2,
        kAuthorizationStatusAuthorized = 3,
    };
    using AccessHandler = std::function<void(bool granted)>;

    static int32_t authorizationStatusForAudio();
    static void requestAccessForAudio(AccessHandler handler);
};

class VHostAVBackend {
public:
    virtual ~VHostAVBackend() = default;
    virtual int32_t audioAuthorizationStatus() = 0;
    virtual void requestAudioAccess(VHostAVCaptureDevice::AccessHandler handler) = 0;

    // The linux back-end unless a test set another; null restores it.
    static std::shared_ptr<VHostAVBackend> current();
    static void setForTesting(std::shared_ptr<VHostAVBackend> backend);
};

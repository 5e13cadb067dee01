#pragma once

#include "host/AVFoundation/VHostCaptureDevice.h"

#include <mutex>
#include <thread>
#include <vector>

// The microphone authorisation of tests: the status a test sets, and
// requests that count as prompts and are answered on a thread of the fake's
// own, as the user's answer to the system's prompt: granted by default
// (the status becomes authorized before the handler runs), or refused
// (denied). A status that is already decided is answered as it stands.
// install makes it the back-end; uninstall restores the default; the fake
// joins its threads when it goes. Any thread.
class VHostAVFake : public VHostAVBackend {
public:
    static std::shared_ptr<VHostAVFake> install();
    static void uninstall();

    ~VHostAVFake() override;

    void setStatus(int32_t status);
    // What the user answers to the next prompts.
    void setGrantOnRequest(bool grant);
    int requestCount();
    int promptCount();
    // Waits until every handler of the requests so far has returned.
    void waitForAnswers();

    int32_t audioAuthorizationStatus() override;
    void requestAudioAccess(VHostAVCaptureDevice::AccessHandler handler) override;

private:
    std::mutex m_mutex;
    int32_t m_status = VHostAVCaptureDevice::kAuthorizationStatusAuthorized;
    bool m_grant = true;
    int m_requests = 0;
    int m_prompts = 0;
    std::vector<std::thread> m_threads;
};

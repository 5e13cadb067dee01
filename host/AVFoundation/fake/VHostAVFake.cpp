/*
 * Answers microphone authorisation from a status held in memory, with one thread for each request.
 * One mutex guards the status, the counters and the thread list, and it is never held while a
 * handler runs.
 */
#include "host/AVFoundation/fake/VHostAVFake.h"

std::shared_ptr<VHostAVFake> VHostAVFake::install()
{
    auto fake = std::make_shared<VHostAVFake>();
    VHostAVBackend::setForTesting(fake);
    return fake;
}

void VHostAVFake::uninstall()
{
    VHostAVBackend::setForTesting(nullptr);
}

VHostAVFake::~VHostAVFake()
{
    // The threads use this object's members, so they must finish before those are destroyed.
    waitForAnswers();
}

void VHostAVFake::setStatus(int32_t status)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_status = status;
}

void VHostAVFake::setGrantOnRequest(bool grant)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_grant = grant;
}

int VHostAVFake::requestCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

int VHostAVFake::promptCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_prompts;
}

void VHostAVFake::waitForAnswers()
{
    std::vector<std::thread> threads;
    {
        // The list is taken out under the lock and joined without it: the answering threads need
        // the same mutex, and joining under it would deadlock.
        std::lock_guard<std::mutex> guard(m_mutex);
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads)
        thread.join();
}

int32_t VHostAVFake::audioAuthorizationStatus()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_status;
}

void VHostAVFake::requestAudioAccess(VHostAVCaptureDevice::AccessHandler handler)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_requests;
    // Decided when the request is made, so two requests made before either is answered count as
    // two prompts.
    bool prompts = m_status == VHostAVCaptureDevice::kAuthorizationStatusNotDetermined;
    if (prompts)
        ++m_prompts;
    m_threads.emplace_back([this, prompts, handler = std::move(handler)] {
        bool granted;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (prompts)
                m_status = m_grant ? VHostAVCaptureDevice::kAuthorizationStatusAuthorized
                                   : VHostAVCaptureDevice::kAuthorizationStatusDenied;
            granted = m_status == VHostAVCaptureDevice::kAuthorizationStatusAuthorized;
        }
        // The mutex is released by now, so a handler may ask for the status again.
        if (handler)
            handler(granted);
    });
}

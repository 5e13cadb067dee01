/*
 * Answers the trust question from the privacy settings, through a back-end that tests can replace.
 * The settings are asked on each check, so no answer is cached here.
 */
#include "host/ApplicationServices/VHostAccessibility.h"

#include "host/base/VHostPrivacySettings.h"

#include <mutex>

namespace {

class VHostAXLinux final : public VHostAXBackend {
public:
    bool isProcessTrusted(bool prompt) override
    {
        bool trusted = VHostPrivacySettings::isAuthorized(VHostPrivacySettings::kAccessibility);
        // The system asks only an untrusted process's user.
        if (prompt && !trusted)
            VHostPrivacySettings::notePrompt(VHostPrivacySettings::kAccessibility);
        return trusted;
    }
};

std::mutex gBackendMutex;
std::shared_ptr<VHostAXBackend> gBackend;

}

std::shared_ptr<VHostAXBackend> VHostAXBackend::current()
{
    std::lock_guard<std::mutex> guard(gBackendMutex);
    // Null means both "not made yet" and "restored by a test"; either way the next call makes the
    // default.
    if (!gBackend)
        gBackend = std::make_shared<VHostAXLinux>();
    return gBackend;
}

void VHostAXBackend::setForTesting(std::shared_ptr<VHostAXBackend> backend)
{
    std::lock_guard<std::mutex> guard(gBackendMutex);
    gBackend = std::move(backend);
}

bool VHostAXIsProcessTrustedWithOptions(bool prompt)
{
    // The lock is already released here, and the temporary pointer keeps the back-end alive
    // through the call.
    return VHostAXBackend::current()->isProcessTrusted(prompt);
}

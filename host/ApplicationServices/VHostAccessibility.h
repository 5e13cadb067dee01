#pragma once

#include <cstdint>
#include <memory>

// The accessibility trust of this process: whether the user allowed it to
// control the computer (post input, read other applications' interfaces), as
// AXIsProcessTrustedWithOptions answers; with the prompt option an untrusted
// process makes the system ask the user once more. The linux back-end
// answers from the host's privacy settings (host/base/VHostPrivacySettings.h)
// and counts the prompt there; fake/ is the tests' stand-in. Any thread.
bool VHostAXIsProcessTrustedWithOptions(bool prompt);

class VHostAXBackend {
public:
    virtual ~VHostAXBackend() = default;
    virtual bool isProcessTrusted(bool prompt) = 0;

    // The linux back-end unless a test set another; null restores it.
    static std::shared_ptr<VHostAXBackend> current();
    static void setForTesting(std::shared_ptr<VHostAXBackend> backend);
};

#pragma once

#include "host/ApplicationServices/VHostAccessibility.h"

#include <mutex>

// The accessibility trust of tests: trusted or not as the test sets it, with
// the number of checks and of prompts (checks with the prompt option while
// untrusted). install makes it the back-end; uninstall restores the default.
// Any thread.
class VHostAXFake : public VHostAXBackend {
public:
    static std::shared_ptr<VHostAXFake> install();
    static void uninstall();

    void setTrusted(bool trusted);
    int checkCount();
    int promptCount();

    bool isProcessTrusted(bool prompt) override;

private:
    std::mutex m_mutex;
    bool m_trusted = true;
    int m_checks = 0;
    int m_prompts = 0;
};

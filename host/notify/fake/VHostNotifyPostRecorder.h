#pragma once

#include "host/notify/VHostNotify.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A stand-in for the notify posts of a test: while installed, every
// VHostNotifyPost is recorded with the time of the test's clock instead of
// being sent, and answers the status the test chose (OK by default). Any
// thread. Uninstalled by its destructor.
class VHostNotifyPostRecorder {
public:
    struct Post {
        std::string name;
        double time;
    };

    // The clock gives the recorded times; without one every time is 0.
    explicit VHostNotifyPostRecorder(std::function<double()> clock = nullptr);
    ~VHostNotifyPostRecorder();
    VHostNotifyPostRecorder(const VHostNotifyPostRecorder&) = delete;
    VHostNotifyPostRecorder& operator=(const VHostNotifyPostRecorder&) = delete;

    // The status of later posts; a failing post is recorded too.
    void setStatus(uint32_t status);
    std::vector<Post> posts();
    size_t countOf(const std::string& name);
    void clear();

private:
    uint32_t post(const std::string& name);

    std::mutex m_mutex;
    std::function<double()> m_clock;
    uint32_t m_status = kVHostNotifyStatusOK;
    std::vector<Post> m_posts;
};

#pragma once

#include "host/CoreGraphics/VHostCGEvent.h"

#include <mutex>
#include <vector>

// The event poster of tests: records every event and older-call post with all
// of its fields. install makes it the poster; uninstall restores the default.
// Any thread.
class VHostCGEventFake : public VHostCGEventPoster {
public:
    struct RootMouse {
        double x;
        double y;
        bool buttons[8];
    };
    struct RootKey {
        uint16_t character;
        uint16_t keyCode;
        bool keyDown;
    };

    static std::shared_ptr<VHostCGEventFake> install();
    static void uninstall();

    void post(const VHostCGEvent& event) override;
    int32_t postMouseEvent(double x, double y, bool updateCursor, const bool buttons[8]) override;
    int32_t postKeyboardEvent(uint16_t character, uint16_t keyCode, bool keyDown) override;
    void pointerLocation(double* x, double* y) override;
    bool postedRecently(double x, double y) override;
    void flush() override;

    std::vector<VHostCGEvent> events();
    std::vector<RootMouse> rootMice();
    std::vector<RootKey> rootKeys();
    // The flushes at the end of event batches, and the events posted while no
    // batch was open on the posting thread.
    size_t flushes();
    size_t unbatchedPosts();
    void clear();

private:
    std::mutex m_lock;
    std::vector<VHostCGEvent> m_events;
    std::vector<RootMouse> m_rootMice;
    std::vector<RootKey> m_rootKeys;
    double m_x = 0;
    double m_y = 0;
    size_t m_flushes = 0;
    size_t m_unbatchedPosts = 0;
};

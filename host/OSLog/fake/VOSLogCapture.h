#pragma once

#include <mutex>
#include <string>
#include <vector>

// Collects the lines given to the system log while it lives, in place of the
// system log. One capture at a time; it may be read from any thread.
class VOSLogCapture {
public:
    VOSLogCapture();
    ~VOSLogCapture();
    VOSLogCapture(const VOSLogCapture&) = delete;
    VOSLogCapture& operator=(const VOSLogCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear();

private:
    static void receive(void* context, const char* utf8Line);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/*
 * Diverts log lines into a vector by installing a static callback with this object as its context,
 * until the destructor restores the system log.
 */
#include "host/OSLog/fake/VOSLogCapture.h"

#include "host/OSLog/VOSLog.h"

VOSLogCapture::VOSLogCapture()
{
    VOSLog::setSink(&VOSLogCapture::receive, this);
}

VOSLogCapture::~VOSLogCapture()
{
    VOSLog::setSink(nullptr, nullptr);
}

std::vector<std::string> VOSLogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void VOSLogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

void VOSLogCapture::receive(void* context, const char* utf8Line)
{
    VOSLogCapture* capture = static_cast<VOSLogCapture*>(context);
    std::lock_guard<std::mutex> lock(capture->m_mutex);
    // Stores a copy, so the line need not outlive the call.
    capture->m_lines.emplace_back(utf8Line);
}

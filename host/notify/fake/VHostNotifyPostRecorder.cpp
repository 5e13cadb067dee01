/*
 * Puts a recorder in the place of the datagrams behind VHostNotifyPost: the constructor installs a
 * sink that leads to post, and the recorded list and the chosen status are shared under one mutex.
 */
#include "host/notify/fake/VHostNotifyPostRecorder.h"

VHostNotifyPostRecorder::VHostNotifyPostRecorder(std::function<double()> clock)
    : m_clock(std::move(clock))
{
    VHostNotifySetPostSinkForTesting([this](const std::string& name) { return post(name); });
}

VHostNotifyPostRecorder::~VHostNotifyPostRecorder()
{
    VHostNotifySetPostSinkForTesting(nullptr);
}

uint32_t VHostNotifyPostRecorder::post(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The clock is called under the lock, so it must not call back into the recorder: std::mutex
    // is not recursive.
    m_posts.push_back({ name, m_clock ? m_clock() : 0.0 });
    return m_status;
}

void VHostNotifyPostRecorder::setStatus(uint32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
}

std::vector<VHostNotifyPostRecorder::Post> VHostNotifyPostRecorder::posts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posts;
}

size_t VHostNotifyPostRecorder::countOf(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const Post& post : m_posts)
        count += post.name == name;
    return count;
}

void VHostNotifyPostRecorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posts.clear();
}

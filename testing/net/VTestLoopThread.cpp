/*
 * Runs a run loop on a thread of its own and lets other threads hand it functions, each wrapped in
 * a task that the loop performs as a selector.
 */
#include "testing/net/VTestLoopThread.h"

#include "testing/main/VTestWait.h"

#include <memory>

VSmartPtr<VSelectorBase> VTestTask::closure(std::function<void()> function)
{
    VSmartPtr<VTestTask> task = newObject<VTestTask>(std::move(function));
    return VSelectorWithTarget::create(task.get(), &VTestTask::run, task);
}

VTestLoopThread::VTestLoopThread()
    : m_loop(VRunLoop::create())
{
    // The thread captures this copy, so it holds its own reference to the loop while run is going.
    VSmartPtr<VRunLoop> loop = m_loop;
    m_thread = std::thread([this, loop]() {
        m_result = loop->run();
        m_finished = true;
    });
}

VTestLoopThread::~VTestLoopThread()
{
    (void)stop();
}

void VTestLoopThread::post(std::function<void()> function)
{
    VSmartPtr<VSelectorBase> closure = VTestTask::closure(std::move(function));
    m_loop->performSelector(closure, false);
}

bool VTestLoopThread::runAndWait(std::function<void()> function, double timeoutSeconds)
{
    // Shared, so a function that runs after the wait gave up still has a flag to set.
    auto done = std::make_shared<std::atomic<bool>>(false);
    post([function = std::move(function), done]() {
        function();
        done->store(true);
    });
    return waitUntil([&] { return done->load(); }, timeoutSeconds);
}

VResult VTestLoopThread::stop()
{
    // A second stop, such as the destructor's, skips this and answers the same result.
    if (m_thread.joinable()) {
        m_loop->stop();
        m_thread.join();
    }
    return m_result;
}

#include "host/AppKit/NSApplication.h"

#include "host/Foundation/VHostMainThread.h"

NSApplication* NSApplication::sharedApplication()
{
    static NSApplication* shared = new NSApplication;
    return shared;
}

void NSApplication::setDidFinishLaunchingHandler(std::function<void()> handler)
{
    m_launchHandler = std::move(handler);
}

void NSApplication::setMainLoopRunner(std::function<void()> run, std::function<void()> stop)
{
    m_runLoopRun = std::move(run);
    m_runLoopStop = std::move(stop);
}

void NSApplication::terminate()
{
    if (m_terminating.exchange(true))
        return;
    if (m_runLoopStop)
        m_runLoopStop();
    // Wakes the executor's loop, which then sees the request.
    VHostMainThread::perform([] { });
}

int NSApplication::run()
{
    if (!VHostMainThread::isMainThread())
        return -1;
    m_running = true;
    if (m_launchHandler)
        VHostMainThread::perform(m_launchHandler);
    if (m_runLoopRun) {
        if (!m_terminating)
            m_runLoopRun();
    } else {
        while (!m_terminating) {
            VHostMainThread::waitForWork(-1);
            VHostMainThread::runPending();
        }
    }
    m_running = false;
    return 0;
}

int NSApplicationMain(int, const char**)
{
    return NSApplication::sharedApplication()->run();
}

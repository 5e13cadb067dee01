#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VRunLoop.h"

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>

// A closure over a function, for posting test code to a loop. The closure
// holds its task through its bound argument.
class VTestTask : public VObject {
    V_OBJECT(VTestTask, VObject)
public:
    explicit VTestTask(std::function<void()> function) : m_function(std::move(function)) { }
    void run(VSmartPtr<VTestTask>) { m_function(); }

    static VSmartPtr<VSelectorBase> closure(std::function<void()> function);

private:
    std::function<void()> m_function;
};

// A listener over a function, for handlers that tests give to loops and
// sockets. It is its own target: retainTarget keeps it alive.
template <class... Args> class VTestHandler final : public VSelectorMethod<Args...> {
public:
    explicit VTestHandler(std::function<void(Args...)> function) : m_function(std::move(function)) { }

    bool isTarget(const void* identity) const override { return identity == static_cast<const VObject*>(this); }
    void retainTarget() override { this->retain(); }
    void releaseTarget() override { this->release(); }
    using VSelectorMethod<Args...>::perform;
    void perform(Args... arguments) override { m_function(arguments...); }
    VSmartPtr<VSelectorBase> bind(Args... arguments) override
    {
        std::function<void(Args...)> function = m_function;
        return VTestTask::closure([function, arguments...]() { function(arguments...); });
    }

private:
    std::function<void(Args...)> m_function;
};

template <class... Args>
inline VSmartPtr<VSelectorMethod<Args...>> vTestHandler(std::type_identity_t<std::function<void(Args...)>> function)
{
    return VSmartPtr<VSelectorMethod<Args...>>(new VTestHandler<Args...>(std::move(function)));
}

// An event loop running on a thread of its own from construction until stop
// or destruction, for tests that drive sockets and timers through a loop.
class VTestLoopThread {
public:
    VTestLoopThread();
    ~VTestLoopThread();
    VTestLoopThread(const VTestLoopThread&) = delete;
    VTestLoopThread& operator=(const VTestLoopThread&) = delete;

    const VSmartPtr<VRunLoop>& loop() const { return m_loop; }
    bool isLoopThread() const { return std::this_thread::get_id() == m_thread.get_id(); }
    std::thread::id threadId() const { return m_thread.get_id(); }

    // Posts the function to the loop's thread.
    void post(std::function<void()> function);
    // Runs the function on the loop's thread and waits for it; false when it
    // had not run within the time.
    bool runAndWait(std::function<void()> function, double timeoutSeconds = 10.0);

    // Stops the loop and waits for its thread; answers what run returned.
    VResult stop();
    bool hasFinished() const { return m_finished.load(); }

private:
    VSmartPtr<VRunLoop> m_loop;
    std::thread m_thread;
    std::atomic<bool> m_finished { false };
    VResult m_result = kVResultOK;
};

#pragma once

#include "foundation/base/VSelector.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/threads/VRunLoop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// The listeners that a VCallback keeps, and the VCallback itself: a multicast
// list of listeners of one signature. The owner of an event keeps one VCallback
// per signal, other objects add listeners to it, and the owner invokes it to
// call them all.
//
// A VCallback has no lock: its owner serialises adding, removing and invoking.
// Synchronous listeners run on the invoking thread; asynchronous ones are
// queued to the main thread and run there later, in queue order.

namespace VSelectorDetail {

template <class... Args> class MemberListenerBase : public VSelectorMethod<Args...> {
public:
    explicit MemberListenerBase(VObject* targetObject) : m_targetObject(targetObject) { }

    bool isTarget(const void* identity) const override { return identity == m_targetObject; }
    void retainTarget() override { VSmartPtr<VObject>::retainPointer(m_targetObject); }
    void releaseTarget() override { VSmartPtr<VObject>::releasePointer(m_targetObject); }
    bool retainLiveTarget() override { return !m_targetObject || m_targetObject->tryRetain(); }

private:
    VObject* m_targetObject;
};

template <class Target, class Method, class... Args> class MemberListener final : public MemberListenerBase<Args...> {
public:
    MemberListener(Target* target, Method method)
        : MemberListenerBase<Args...>(fullObject(target))
        , m_target(target)
        , m_method(method)
    {
    }

    using VSelectorMethod<Args...>::perform;
    void perform(Args... arguments) override { std::invoke(m_method, m_target, std::forward<Args>(arguments)...); }

    VSmartPtr<VSelectorBase> bind(Args... arguments) override
    {
        return VSelectorWithTarget::create(m_target, m_method, arguments...);
    }

private:
    Target* m_target;
    Method m_method;
};

// Its calls go to the main thread: each invocation binds the arguments into a
// closure and queues it without waiting.
template <class Target, class Method, class... Args>
class AsyncMemberListener final : public MemberListenerBase<Args...> {
public:
    AsyncMemberListener(Target* target, Method method)
        : MemberListenerBase<Args...>(fullObject(target))
        , m_target(target)
        , m_method(method)
    {
    }

    using VSelectorMethod<Args...>::perform;
    void perform(Args... arguments) override
    {
        performOnRunLoop(bind(arguments...), m_runLoop.get(), false);
    }

    VSmartPtr<VSelectorBase> bind(Args... arguments) override
    {
        return VSelectorWithTarget::create(m_target, m_method, arguments...);
    }

private:
    Target* m_target;
    Method m_method;
    VSmartPtr<VRunLoop> m_runLoop;
};

// The plain pointer of an argument as a Cocoa message carries it (integers
// travel as pointer-sized values).
template <class A> inline void* messageArgument(const A& argument)
{
    using Plain = std::remove_cv_t<std::remove_reference_t<A>>;
    if constexpr (IsHolder<Plain>::value)
        return static_cast<void*>(fullObject(argument.get()));
    else if constexpr (std::is_pointer_v<Plain>) {
        using Element = std::remove_cv_t<std::remove_pointer_t<Plain>>;
        if constexpr (std::is_base_of_v<MObject, Element>)
            return static_cast<void*>(fullObject(argument));
        else
            return const_cast<void*>(static_cast<const void*>(argument));
    } else {
        return reinterpret_cast<void*>(static_cast<intptr_t>(argument));
    }
}

// A Cocoa closure binds objects only; other arguments are not carried.
template <class A> inline VSmartPtr<VObject> boundObject(const A& argument)
{
    using Plain = std::remove_cv_t<std::remove_reference_t<A>>;
    if constexpr (IsHolder<Plain>::value)
        return VSmartPtr<VObject>(fullObject(argument.get()));
    else if constexpr (std::is_pointer_v<Plain> && std::is_base_of_v<MObject, std::remove_cv_t<std::remove_pointer_t<Plain>>>)
        return VSmartPtr<VObject>(fullObject(argument));
    else
        return nullptr;
}

// A Cocoa listener holds its target only between retainTarget and
// releaseTarget.
template <class... Args> class CocoaListener : public VSelectorMethod<Args...> {
public:
    CocoaListener(NSObject* target, SEL selector, bool async)
        : m_target(target)
        , m_selector(selector)
        , m_async(async)
    {
    }

    ~CocoaListener() override { NSObject::releaseIfNotNull(m_strongTarget); }

    bool isTarget(const void* identity) const override
    {
        return identity == static_cast<const void*>(m_target ? m_target : m_strongTarget);
    }

    void retainTarget() override
    {
        if (m_target) {
            m_strongTarget = m_target->retain();
            m_target = nullptr;
        }
    }

    void releaseTarget() override
    {
        if (!m_target && m_strongTarget) {
            m_target = m_strongTarget;
            m_strongTarget = nullptr;
            m_target->release();
        }
    }

    using VSelectorMethod<Args...>::perform;
    void perform(Args... arguments) override
    {
        if (m_async) {
            performOnRunLoop(bind(arguments...), nullptr, false);
            return;
        }
        NSObject* target = m_target ? m_target : m_strongTarget;
        if (!target)
            return;
        void* plain[sizeof...(Args) + 1] = { messageArgument(arguments)..., nullptr };
        target->performSelector(m_selector, plain, uint32_t(sizeof...(Args)));
    }

    VSmartPtr<VSelectorBase> bind(Args... arguments) override
    {
        static_assert(sizeof...(Args) <= 3, "a Cocoa closure binds at most three arguments");
        NSObject* target = m_target ? m_target : m_strongTarget;
        return VSelector::initWithCocoaTarget(target, m_selector, boundObject(arguments)...);
    }

private:
    NSObject* m_target;
    NSObject* m_strongTarget = nullptr;
    SEL m_selector;
    bool m_async;
};

}

// A Cocoa listener made outside a VCallback, for example the observer that the
// notification center keeps for a Cocoa object.
template <class... Args>
inline VSmartPtr<VSelectorMethod<Args...>> vMakeCocoaListener(NSObject* target, SEL selector, bool async = false)
{
    return VSmartPtr<VSelectorMethod<Args...>>(new VSelectorDetail::CocoaListener<Args...>(target, selector, async));
}

template <class... Args> class VCallback {
public:
    using Listener = VSelectorMethod<Args...>;

    VCallback() = default;
    VCallback(const VCallback&) = delete;
    VCallback& operator=(const VCallback&) = delete;
    ~VCallback()
    {
        for (Listener* listener : m_listeners)
            listener->release();
    }

    // The target is any foundation object or interface pointer whose class
    // (or a base of it) has the member function. Nothing is retained.
    template <class Target, class Method> void addMemberListener(Target* target, Method method)
    {
        add(new VSelectorDetail::MemberListener<Target, Method, Args...>(target, method));
    }

    template <class Target, class Method> void addAsyncMemberListener(Target* target, Method method)
    {
        add(new VSelectorDetail::AsyncMemberListener<Target, Method, Args...>(target, method));
    }

    // Adds a listener made elsewhere (one that holds its target, say); the
    // list takes a reference of its own.
    void addListener(const VSmartPtr<Listener>& listener)
    {
        if (listener)
            add(listener.get());
    }

    void addCocoaListener(NSObject* target, SEL selector)
    {
        add(new VSelectorDetail::CocoaListener<Args...>(target, selector, false));
    }

    void addAsyncCocoaListener(NSObject* target, SEL selector)
    {
        add(new VSelectorDetail::CocoaListener<Args...>(target, selector, true));
    }

    // The names the application code knows these two by: a direct selector
    // listener sends at once on the invoking thread, a selector listener
    // queues the message to the main thread.
    void addDirectSelectorListener(NSObject* target, SEL selector) { addCocoaListener(target, selector); }
    void addSelectorListener(NSObject* target, SEL selector) { addAsyncCocoaListener(target, selector); }

    // Deletes every listener of the target; the others keep their order.
    template <class Target> void removeTarget(const Target* target) { removeIdentity(vSelectorTargetIdentity(target)); }

    void removeIdentity(const void* identity)
    {
        std::vector<Listener*> removed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            uint64_t index = 0;
            while (index < m_listeners.count()) {
                Listener* listener = m_listeners[index];
                if (listener->isTarget(identity)) {
                    m_listeners.removeObjectAtIndex(index);
                    removed.push_back(listener);
                } else {
                    ++index;
                }
            }
        }
        // Once removed, a target may go: wait for the calls of its listeners
        // that other threads are making (not this thread's own, which may be
        // removing itself). A call that waits for this thread in turn would
        // never end, so the wait is bounded.
        if (!removed.empty()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            std::thread::id self = std::this_thread::get_id();
            ++m_waiting;
            m_finished.wait_for(lock, std::chrono::seconds(2), [&] {
                for (const Call& call : m_calls) {
                    if (call.thread != self && std::find(removed.begin(), removed.end(), call.listener) != removed.end())
                        return false;
                }
                return true;
            });
            --m_waiting;
        }
        // Released outside the lock: a listener's last release may run code
        // of its own (a Cocoa target's release).
        for (Listener* listener : removed)
            listener->release();
    }

    // Calls every listener in list order. The count is read afresh at each
    // step: a listener added meanwhile is called in the same invocation, and
    // removing listeners shifts the later ones down (the one that moves into
    // the current place is skipped). Holder arguments are copied per listener.
    //
    // Another thread may add or remove listeners meanwhile: each listener is
    // taken and retained under the list's lock and runs outside it, so one
    // removed by another thread during the invocation is never freed under
    // it.
    void invoke(const std::remove_cvref_t<Args>&... arguments)
    {
        std::thread::id self = std::this_thread::get_id();
        for (uint64_t index = 0;; ++index) {
            Listener* listener = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (index >= m_listeners.count())
                    break;
                // A listener may remove itself while it runs.
                listener = m_listeners[index];
                listener->retain();
                m_calls.push_back({ listener, self });
            }
            listener->perform(arguments...);
            bool removerWaits = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto call = m_calls.begin(); call != m_calls.end(); ++call) {
                    if (call->listener == listener && call->thread == self) {
                        m_calls.erase(call);
                        break;
                    }
                }
                removerWaits = m_waiting > 0;
            }
            if (removerWaits)
                m_finished.notify_all();
            listener->release();
        }
    }

    // The names the owners of signals call their invocations by.
    void invokeWithObject(const std::remove_cvref_t<Args>&... arguments) { invoke(arguments...); }
    void invokeWithObjectAndInt(const std::remove_cvref_t<Args>&... arguments) { invoke(arguments...); }
    void invokeWithTwoObjects(const std::remove_cvref_t<Args>&... arguments) { invoke(arguments...); }
    void invokeWithTwoObjectsAndBool(const std::remove_cvref_t<Args>&... arguments) { invoke(arguments...); }
    void invokeWithInterface(const std::remove_cvref_t<Args>&... arguments) { invoke(arguments...); }

    uint64_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listeners.count();
    }
    bool isEmpty() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listeners.isEmpty();
    }

private:
    // The list owns its listeners: one reference each, dropped on removal.
    void add(Listener* listener)
    {
        listener->retain();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listeners.append(listener);
    }

    // A listener's call under way, and the thread making it.
    struct Call {
        Listener* listener;
        std::thread::id thread;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    // Removals waiting for other threads' calls to end.
    int m_waiting = 0;
    std::vector<Call> m_calls;
    VTRawArray<Listener*> m_listeners;
};

#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// The root of the minimal Cocoa object family that the foundation's bridge
// converts to and from. Objects are reference counted like their platform
// counterparts: a new object (operator new) holds one reference that belongs
// to its creator; retain adds one, release drops one and deletes the object at
// zero, autorelease hands the reference to the innermost NSAutoreleasePool of
// the calling thread. Counts are atomic, so references may be dropped on any
// thread; the objects' contents are not locked.

class NSObject;

// A message selector: the message's name and the function that delivers it to
// a receiver with the message's arguments as plain pointers.
using VMessageFunction = void (*)(NSObject* receiver, void* const* arguments, uint32_t count);

struct SEL {
    const char* name = nullptr;
    VMessageFunction function = nullptr;

    explicit operator bool() const { return function != nullptr; }
    bool operator==(const SEL& other) const { return function == other.function; }
};

class NSObject {
public:
    NSObject() = default;
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    NSObject* retain()
    {
        m_retainCount.fetch_add(1, std::memory_order_relaxed);
        return this;
    }

    void release()
    {
        if (m_retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    NSObject* autorelease();
    int32_t retainCount() const { return m_retainCount.load(std::memory_order_relaxed); }

    // Identity and address by default; value classes compare their contents.
    virtual bool isEqual(const NSObject* other) const { return other == this; }
    virtual uint64_t hash() const { return uint64_t(reinterpret_cast<uintptr_t>(this)); }

    template <class T> bool isKindOfClass() const { return dynamic_cast<const T*>(this) != nullptr; }

    // Sends the message with the arguments; a selector without a function
    // does nothing.
    void performSelector(SEL selector, void* const* arguments, uint32_t count)
    {
        if (selector.function)
            selector.function(this, arguments, count);
    }

    // Objects that live in static storage are never counted down to zero.
    static void releaseIfNotNull(NSObject* object)
    {
        if (object)
            object->release();
    }

protected:
    virtual ~NSObject() = default;

private:
    std::atomic<int32_t> m_retainCount { 1 };
};

// Null-safe equality of two Cocoa objects.
inline bool NSObjectsEqual(const NSObject* a, const NSObject* b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    return a->isEqual(b);
}

// A scope whose autoreleased objects are released when it ends. Scopes nest
// per thread; an object autoreleased outside every scope goes to a pool of the
// thread that is drained when the thread ends.
class NSAutoreleasePool {
public:
    NSAutoreleasePool();
    ~NSAutoreleasePool();
    NSAutoreleasePool(const NSAutoreleasePool&) = delete;
    NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;

    // Releases what has been autoreleased in this scope so far.
    void drain();

    // Objects waiting in the calling thread's pools.
    static uint64_t pendingCount();

private:
    uint64_t m_mark;
};

// Builds a selector for a member function of an NSObject subclass whose
// parameters are plain pointers: NS_SELECTOR(MyWindow, closeClicked).
namespace VMessageDetail {

template <class Parameter> inline Parameter argumentAs(void* argument)
{
    return static_cast<Parameter>(argument);
}

template <class Class, class... Parameters, uint32_t... Index>
inline void callWithArguments(Class* receiver, void (Class::*method)(Parameters...), void* const* arguments,
    uint32_t count, std::integer_sequence<uint32_t, Index...>)
{
    (receiver->*method)(argumentAs<Parameters>(Index < count ? arguments[Index] : nullptr)...);
}

template <class Method> struct Traits;
template <class Class, class... Parameters> struct Traits<void (Class::*)(Parameters...)> {
    using Receiver = Class;
    static constexpr uint32_t kCount = sizeof...(Parameters);
};

template <auto Method> void send(NSObject* receiver, void* const* arguments, uint32_t count)
{
    using Receiver = typename Traits<decltype(Method)>::Receiver;
    callWithArguments(static_cast<Receiver*>(receiver), Method, arguments, count,
        std::make_integer_sequence<uint32_t, Traits<decltype(Method)>::kCount>());
}

}

template <auto Method> inline SEL makeSelector(const char* name)
{
    return SEL { name, &VMessageDetail::send<Method> };
}

#define NS_SELECTOR(Class, method) makeSelector<&Class::method>(#method)

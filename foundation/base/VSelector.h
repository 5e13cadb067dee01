#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

// Selectors: small objects that know how to call one target.
//
// A listener (VSelectorMethod of an argument list) is what a VCallback keeps;
// it makes its call with the arguments of each invocation. A closure
// (VSelector on a Cocoa target, VSelectorWithTarget on a foundation object) has
// its arguments bound already; closures are the unit of work that run loops,
// threads, timers, the class registry and the main-thread executor accept.
//
// Neither kind holds its target: whoever queues a selector for later calls
// retainTarget when queuing and releaseTarget after perform, and a target
// removes its listeners before it is destroyed.
//
// Targets are compared by identity: the address of the full object for
// foundation objects (whatever interface pointer the caller has), the object's
// address for Cocoa objects (see vSelectorTargetIdentity).

class VRunLoop;

namespace VSelectorDetail {

template <class T> struct IsHolder : std::false_type { };
template <class T> struct IsHolder<VSmartPtr<T>> : std::true_type {
    using Element = T;
};

// The value of a parameter of type P made from the one object argument of a
// call: the object itself cast to P's class (or a holder of it), a null or
// default value when P takes no object.
template <class P> inline P fromObject(VObject* object)
{
    using Plain = std::remove_cv_t<std::remove_reference_t<P>>;
    if constexpr (IsHolder<Plain>::value) {
        using Element = typename IsHolder<Plain>::Element;
        return Plain(vCast<Element>(object));
    } else if constexpr (std::is_pointer_v<Plain>) {
        using Element = std::remove_cv_t<std::remove_pointer_t<Plain>>;
        if constexpr (std::is_base_of_v<MObject, Element>)
            return vCast<Element>(object);
        else
            return nullptr;
    } else {
        (void)object;
        return Plain {};
    }
}

template <class P> constexpr bool takesObject()
{
    using Plain = std::remove_cv_t<std::remove_reference_t<P>>;
    if constexpr (IsHolder<Plain>::value)
        return true;
    else if constexpr (std::is_pointer_v<Plain>)
        return std::is_base_of_v<MObject, std::remove_cv_t<std::remove_pointer_t<Plain>>>;
    else
        return false;
}

template <class Method> struct MethodTraits;
template <class C, class R, class... P> struct MethodTraits<R (C::*)(P...)> {
    using Class = C;
    using Parameters = std::tuple<P...>;
    static constexpr size_t kArity = sizeof...(P);
};
template <class C, class R, class... P> struct MethodTraits<R (C::*)(P...) const> {
    using Class = C;
    using Parameters = std::tuple<P...>;
    static constexpr size_t kArity = sizeof...(P);
};

template <class T> inline VObject* fullObject(T* target)
{
    using Plain = std::remove_cv_t<T>;
    if constexpr (std::is_base_of_v<VObject, Plain>)
        return static_cast<VObject*>(const_cast<Plain*>(target));
    else
        return target ? const_cast<Plain*>(target)->object() : nullptr;
}

}

// The identity by which a selector knows its target.
template <class T> inline const void* vSelectorTargetIdentity(const T* target)
{
    if constexpr (std::is_base_of_v<NSObject, T>)
        return static_cast<const NSObject*>(target);
    else
        return VSelectorDetail::fullObject(target);
}

class VSelectorBase : public VObject {
    V_OBJECT(VSelectorBase, VObject)
public:
    // Whether the selector calls the object (an identity, see above).
    virtual bool isTarget(const void* identity) const = 0;
    template <class T> bool isTargetObject(const T* target) const { return isTarget(vSelectorTargetIdentity(target)); }
    virtual void retainTarget() = 0;
    virtual void releaseTarget() = 0;
    // retainTarget for a call the selector was not queued for (an event, a
    // timer): a target whose last reference is gone may still be on the way
    // out of its loop on another thread, and is neither retained nor called.
    // False then; otherwise the target is retained as by retainTarget.
    virtual bool retainLiveTarget()
    {
        retainTarget();
        return true;
    }
    // The call with no arguments beyond the bound ones.
    virtual void perform() = 0;
    // The call with one further object argument (timers pass themselves,
    // notification observers the notification). A selector whose call takes
    // no further argument ignores it.
    virtual void performWithObject(VObject* argument)
    {
        (void)argument;
        perform();
    }
};

// A listener taking Args: what a VCallback of Args keeps.
template <class... Args> class VSelectorMethod : public VSelectorBase {
public:
    using VSelectorBase::perform;
    virtual void perform(Args... arguments) = 0;
    // A closure that makes the same call with these arguments.
    virtual VSmartPtr<VSelectorBase> bind(Args... arguments) = 0;

    // As a closure the listener is called with default arguments, or with the
    // object when it takes exactly one object.
    void perform() override { perform(std::remove_cv_t<std::remove_reference_t<Args>> {}...); }
    void performWithObject(VObject* argument) override
    {
        if constexpr (sizeof...(Args) == 1 && (VSelectorDetail::takesObject<Args>() && ...))
            perform(VSelectorDetail::fromObject<Args>(argument)...);
        else
            perform(std::remove_cv_t<std::remove_reference_t<Args>> {}...);
    }
};

template <> class VSelectorMethod<> : public VSelectorBase {
public:
    void perform() override = 0;
    virtual VSmartPtr<VSelectorBase> bind() = 0;
};

// A closure on a Cocoa target: sends the message to the target with the bound
// arguments first, then the argument of the call.
class VSelector : public VSelectorBase {
    V_OBJECT(VSelector, VSelectorBase)
public:
    // The target is not retained; each bound argument is.
    static VSmartPtr<VSelector> initWithCocoaTarget(NSObject* target, SEL selector,
        const VSmartPtr<VObject>& first = nullptr, const VSmartPtr<VObject>& second = nullptr,
        const VSmartPtr<VObject>& third = nullptr);

    ~VSelector() override;

    bool isTarget(const void* identity) const override;
    void retainTarget() override;
    void releaseTarget() override;
    void perform() override;
    void performWithObject(VObject* argument) override;

    NSObject* cocoaTarget() const { return m_target ? m_target : m_strongTarget; }
    SEL cocoaSelector() const { return m_selector; }

protected:
    VSelector() = default;

private:
    void send(VObject* argument, bool withArgument);

    NSObject* m_target = nullptr;
    NSObject* m_strongTarget = nullptr;
    SEL m_selector;
    VSmartPtr<VObject> m_bound[3];
    uint32_t m_boundCount = 0;
};

// A closure on a foundation object: calls a member function of the target with
// the bound arguments, then the argument of the call when the function takes
// one more parameter. Virtual member functions dispatch to the target's
// override.
class VSelectorWithTarget : public VSelector {
    V_OBJECT(VSelectorWithTarget, VSelector)
public:
    // Retains the bound arguments, not the target.
    template <class Target, class Method, class... Bound>
    static VSmartPtr<VSelectorWithTarget> create(Target* target, Method method, Bound&&... bound);

    bool isTarget(const void* identity) const override { return identity == m_targetObject; }
    void retainTarget() override { VSmartPtr<VObject>::retainPointer(m_targetObject); }
    void releaseTarget() override { VSmartPtr<VObject>::releasePointer(m_targetObject); }
    bool retainLiveTarget() override { return !m_targetObject || m_targetObject->tryRetain(); }

    VObject* targetObject() const { return m_targetObject; }

protected:
    explicit VSelectorWithTarget(VObject* targetObject) : m_targetObject(targetObject) { }

private:
    VObject* m_targetObject;
};

namespace VSelectorDetail {

template <class Target, class Method, class... Bound> class SelectorWithTargetT final : public VSelectorWithTarget {
public:
    template <class... B>
    SelectorWithTargetT(Target* target, Method method, B&&... bound)
        : VSelectorWithTarget(fullObject(target))
        , m_target(target)
        , m_method(method)
        , m_bound(std::forward<B>(bound)...)
    {
    }

    void perform() override { call(nullptr); }
    void performWithObject(VObject* argument) override { call(argument); }

private:
    void call(VObject* argument)
    {
        constexpr size_t arity = MethodTraits<Method>::kArity;
        static_assert(arity == sizeof...(Bound) || arity == sizeof...(Bound) + 1,
            "the member function takes the bound arguments and at most one more");
        std::apply(
            [&](auto&... bound) {
                if constexpr (arity == sizeof...(Bound)) {
                    (void)argument;
                    std::invoke(m_method, m_target, bound...);
                } else {
                    using Last = std::tuple_element_t<arity - 1, typename MethodTraits<Method>::Parameters>;
                    std::invoke(m_method, m_target, bound..., fromObject<Last>(argument));
                }
            },
            m_bound);
    }

    Target* m_target;
    Method m_method;
    std::tuple<Bound...> m_bound;
};

}

template <class Target, class Method, class... Bound>
inline VSmartPtr<VSelectorWithTarget> VSelectorWithTarget::create(Target* target, Method method, Bound&&... bound)
{
    using Closure = VSelectorDetail::SelectorWithTargetT<Target, Method, std::decay_t<Bound>...>;
    return VSmartPtr<VSelectorWithTarget>(new Closure(target, method, std::forward<Bound>(bound)...));
}

// A message selector for a member function of an NSObject subclass whose
// parameters are foundation objects: each argument arrives cast to the
// parameter's class. Cocoa listeners and VSelector closures send these.
namespace VSelectorDetail {

template <class P> inline P cocoaArgument(void* argument)
{
    using Plain = std::remove_cv_t<std::remove_pointer_t<P>>;
    if constexpr (std::is_integral_v<P> || std::is_enum_v<P>)
        return P(reinterpret_cast<intptr_t>(argument));
    else if constexpr (std::is_base_of_v<MObject, Plain>)
        return vCast<Plain>(static_cast<VObject*>(argument));
    else
        return static_cast<P>(argument);
}

template <class Class, class... Parameters, size_t... Index>
inline void sendFoundation(Class* receiver, void (Class::*method)(Parameters...), void* const* arguments,
    uint32_t count, std::index_sequence<Index...>)
{
    (receiver->*method)(cocoaArgument<Parameters>(Index < count ? arguments[Index] : nullptr)...);
}

template <auto Method> void sendFoundationMessage(NSObject* receiver, void* const* arguments, uint32_t count)
{
    using Receiver = typename MethodTraits<decltype(Method)>::Class;
    sendFoundation(static_cast<Receiver*>(receiver), Method, arguments, count,
        std::make_index_sequence<MethodTraits<decltype(Method)>::kArity>());
}

}

template <auto Method> inline SEL vCocoaSelector(const char* name)
{
    return SEL { name, &VSelectorDetail::sendFoundationMessage<Method> };
}

#define V_COCOA_SELECTOR(Class, method) vCocoaSelector<&Class::method>(#method)

// Hands a closure to a run loop, or to the main thread when there is none.
// With wait set the caller waits until it has run (run loops never wait).
void performOnRunLoop(const VSmartPtr<VSelectorBase>& closure, VRunLoop* runLoop, bool wait);
void performOnRunLoopAfterDelay(const VSmartPtr<VSelectorBase>& closure, VRunLoop* runLoop, double delay);

#pragma once

#include "foundation/base/VSelector.h"

#include <functional>

// A selector bound to a member function that answers a value: the comparators
// of the sorting operations (perform(a, b) answers the order) and the
// predicates of the filters. Like every selector it does not hold its target;
// the target keeps the selector and outlives every call.
template <class Result, class... Args> class VSelectorMethodReturns : public VSelectorBase {
public:
    template <class Target, class Method>
    static VSmartPtr<VSelectorMethodReturns> create(Target* target, Method method);

    using VSelectorBase::perform;
    virtual Result perform(Args... arguments) = 0;
    // As a closure the call answers nothing and is not made.
    void perform() override { }

    bool isTarget(const void* identity) const override { return identity == m_targetObject; }
    void retainTarget() override { VSmartPtr<VObject>::retainPointer(m_targetObject); }
    void releaseTarget() override { VSmartPtr<VObject>::releasePointer(m_targetObject); }
    bool retainLiveTarget() override { return !m_targetObject || m_targetObject->tryRetain(); }

protected:
    explicit VSelectorMethodReturns(VObject* targetObject) : m_targetObject(targetObject) { }

private:
    VObject* m_targetObject;
};

namespace VSelectorDetail {

template <class Result, class Target, class Method, class... Args>
class ReturningMemberSelector final : public VSelectorMethodReturns<Result, Args...> {
public:
    ReturningMemberSelector(Target* target, Method method)
        : VSelectorMethodReturns<Result, Args...>(fullObject(target))
        , m_target(target)
        , m_method(method)
    {
    }

    using VSelectorMethodReturns<Result, Args...>::perform;
    Result perform(Args... arguments) override { return std::invoke(m_method, m_target, std::forward<Args>(arguments)...); }

private:
    Target* m_target;
    Method m_method;
};

}

template <class Result, class... Args>
template <class Target, class Method>
inline VSmartPtr<VSelectorMethodReturns<Result, Args...>> VSelectorMethodReturns<Result, Args...>::create(
    Target* target, Method method)
{
    return VSmartPtr<VSelectorMethodReturns>(
        new VSelectorDetail::ReturningMemberSelector<Result, Target, Method, Args...>(target, method));
}

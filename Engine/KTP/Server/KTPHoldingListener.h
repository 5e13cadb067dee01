#pragma once

#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"

// A listener of a signal that holds its owner, so that a signal raised on
// another thread (a reader's) never meets an owner that is gone. The owner
// lets go of what raises the signal when it stops, or the signal's source
// lets go of its listeners when it goes, which ends the cycle.
template <class Owner, class... Args> class KTPHoldingListener final : public VSelectorMethod<Args...> {
public:
    using Method = void (Owner::*)(Args...);
    KTPHoldingListener(Owner* owner, Method method)
        : m_owner(owner)
        , m_method(method)
    {
    }

    bool isTarget(const void* identity) const override { return identity == static_cast<const VObject*>(m_owner.get()); }
    void retainTarget() override { }
    void releaseTarget() override { }
    using VSelectorMethod<Args...>::perform;
    void perform(Args... arguments) override { (m_owner.get()->*m_method)(arguments...); }
    VSmartPtr<VSelectorBase> bind(Args... arguments) override
    {
        return VSelectorWithTarget::create(m_owner.get(), m_method, arguments...);
    }

    static VSmartPtr<VSelectorMethod<Args...>> create(Owner* owner, Method method)
    {
        return VSmartPtr<VSelectorMethod<Args...>>(new KTPHoldingListener(owner, method));
    }

private:
    VSmartPtr<Owner> m_owner;
    Method m_method;
};

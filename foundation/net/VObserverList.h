#pragma once

#include "foundation/base/VCallback.h"

// A callback list that can hold the targets of its member listeners for a
// while: a worker that reports through the list later keeps every target
// alive from retainTargets until releaseTargets, even when listeners are
// removed meanwhile. Like VCallback it has no lock; its owner serialises it.
template <class... Args> class VObserverList : public VCallback<Args...> {
public:
    ~VObserverList() { releaseTargets(); }

    template <class Target, class Method> void addMemberListener(Target* target, Method method)
    {
        VCallback<Args...>::addMemberListener(target, method);
        m_targets.append(VSelectorDetail::fullObject(target));
    }

    template <class Target> void removeTarget(const Target* target) { removeIdentity(vSelectorTargetIdentity(target)); }

    void removeIdentity(const void* identity)
    {
        VCallback<Args...>::removeIdentity(identity);
        uint64_t index = 0;
        while (index < m_targets.count()) {
            if (m_targets[index] == identity)
                m_targets.removeObjectAtIndex(index);
            else
                ++index;
        }
    }

    // Takes one reference to the target of every member listener; a second
    // call before releaseTargets does nothing.
    void retainTargets()
    {
        if (m_holding)
            return;
        m_holding = true;
        m_retained = m_targets;
        for (VObject* target : m_retained)
            target->retain();
    }

    void releaseTargets()
    {
        if (!m_holding)
            return;
        m_holding = false;
        VTRawArray<VObject*> retained = static_cast<VTRawArray<VObject*>&&>(m_retained);
        m_retained = VTRawArray<VObject*>();
        for (VObject* target : retained)
            target->release();
    }

private:
    VTRawArray<VObject*> m_targets;
    VTRawArray<VObject*> m_retained;
    bool m_holding = false;
};

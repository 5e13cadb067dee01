/*
 * Implements the closure that sends a message to a Cocoa target, and the routing of closures to a
 * run loop or the main thread. The target sits in one of two fields, one unowned and one owning a
 * reference; retainTarget and releaseTarget move it between them, and send uses whichever is set.
 */
#include "foundation/base/VSelector.h"

#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VRunLoop.h"

VSmartPtr<VSelector> VSelector::initWithCocoaTarget(NSObject* target, SEL selector, const VSmartPtr<VObject>& first,
    const VSmartPtr<VObject>& second, const VSmartPtr<VObject>& third)
{
    VSmartPtr<VSelector> closure(new VSelector);
    closure->m_target = target;
    closure->m_selector = selector;
    // Null arguments after the last object are not bound; one between
    // objects keeps its place, so the later ones reach their own parameters.
    const VSmartPtr<VObject>* given[] = { &first, &second, &third };
    // Ends as the position of the last non-null argument: (A, null, C) gives 3, (A, null, null)
    // gives 1.
    for (uint32_t index = 0; index < 3; ++index) {
        if (*given[index])
            closure->m_boundCount = index + 1;
    }
    for (uint32_t index = 0; index < closure->m_boundCount; ++index)
        closure->m_bound[index] = *given[index];
    return closure;
}

// Drops the reference still held when the closure dies without a releaseTarget.
VSelector::~VSelector() { NSObject::releaseIfNotNull(m_strongTarget); }

bool VSelector::isTarget(const void* identity) const
{
    return identity == static_cast<const void*>(m_target ? m_target : m_strongTarget);
}

// Retains do not nest: a second call finds m_target null and does nothing, so one releaseTarget
// undoes them.
void VSelector::retainTarget()
{
    if (m_target) {
        m_strongTarget = m_target->retain();
        m_target = nullptr;
    }
}

void VSelector::releaseTarget()
{
    // The fields are switched before the release, which may destroy the target; perform must
    // therefore come first.
    if (!m_target && m_strongTarget) {
        m_target = m_strongTarget;
        m_strongTarget = nullptr;
        m_target->release();
    }
}

void VSelector::perform() { send(nullptr, false); }

void VSelector::performWithObject(VObject* argument) { send(argument, true); }

void VSelector::send(VObject* argument, bool withArgument)
{
    NSObject* target = cocoaTarget();
    if (!target)
        return;
    // Room for three bound arguments and the one of the call.
    void* arguments[4] = { nullptr, nullptr, nullptr, nullptr };
    uint32_t count = 0;
    for (uint32_t index = 0; index < m_boundCount; ++index)
        arguments[count++] = static_cast<void*>(m_bound[index].get());
    // A null argument still counts here: with two bound, performWithObject(nullptr) sends three,
    // perform sends two.
    if (withArgument)
        arguments[count++] = static_cast<void*>(argument);
    target->performSelector(m_selector, arguments, count);
}

void performOnRunLoop(const VSmartPtr<VSelectorBase>& closure, VRunLoop* runLoop, bool wait)
{
    if (runLoop)
        runLoop->performSelector(closure, wait);
    else
        performOnMainThread(closure, wait);
}

void performOnRunLoopAfterDelay(const VSmartPtr<VSelectorBase>& closure, VRunLoop* runLoop, double delay)
{
    if (runLoop)
        runLoop->performSelectorAfterDelay(closure, delay);
    else
        performOnMainThreadAfterDelay(closure, delay);
}

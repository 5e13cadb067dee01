#pragma once

#include "foundation/base/VCallback.h"

// A member listener made outside a callback list, held through a holder: the
// handlers that sockets and loops give each other. Like every listener it
// does not hold its target.
template <class... Args, class Target, class Method>
inline VSmartPtr<VSelectorMethod<Args...>> vNetListener(Target* target, Method method)
{
    return VSmartPtr<VSelectorMethod<Args...>>(
        new VSelectorDetail::MemberListener<Target, Method, Args...>(target, method));
}

#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"

// Whether a fixed Internet host can be reached: listeners of
// reachabilityChanged hear true or false each time the system reports a
// change, from construction to destruction (never the state at creation).
// Users ask the class registry for the first implementation of
// "VNetworkReachability". Listeners run on the main thread.
class VNetworkReachability : public VObject {
    V_OBJECT(VNetworkReachability, VObject)
public:
    VCallback<bool> reachabilityChanged;

protected:
    VNetworkReachability() = default;
    ~VNetworkReachability() override = default;
};

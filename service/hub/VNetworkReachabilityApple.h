#pragma once

#include "foundation/threads/VMutex.h"
#include "service/hub/VNetworkReachability.h"

#include <memory>

class VHostReachability;

// The reachability of the watched host through the system's reachability
// service: the system's reachable flag alone decides (a host that needs a
// connection set up first still counts as reachable). The system calls back
// on the main thread; the listeners are called there under the mutex. A
// watch the system refused stays silent.
class VNetworkReachabilityApple : public VNetworkReachability {
    V_OBJECT(VNetworkReachabilityApple, VNetworkReachability)
public:
    // The system's flags.
    static constexpr uint32_t kFlagReachable = 2;
    static constexpr uint32_t kFlagConnectionRequired = 4;

    VNetworkReachabilityApple();
    ~VNetworkReachabilityApple() override;

    // The system's callback with its flags.
    void onFlags(uint32_t flags);

private:
    VMutexInlineRec m_mutex;
    std::unique_ptr<VHostReachability> m_target;
};

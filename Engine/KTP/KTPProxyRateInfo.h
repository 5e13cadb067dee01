#pragma once

#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// The network figures that the service reports to the agent of a login
// session over their link (KTPC_ProxyRate): the last ones received and when
// they arrived. All zero until the first packet. Any thread; the recursive
// mutex guards the figures.
class KTPProxyRateInfo : public VObject, public MNetworkRateInfo {
    V_OBJECT(KTPProxyRateInfo, VObject, MNetworkRateInfo)
public:
    KTPProxyRateInfo() = default;

    VNetworkRate rateInfo() override;
    // time: the monotonic arrival time in microseconds.
    void update(int64_t rtt, int64_t rate, int64_t buffered, int64_t time);

private:
    VMutexInlineRec m_mutex;
    VNetworkRate m_rate;
};

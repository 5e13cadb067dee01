/*
 * Keeps the latest network figures behind a mutex so readers get one consistent set; a negative
 * rate becomes 0.
 */
#include "Engine/KTP/KTPProxyRateInfo.h"

VNetworkRate KTPProxyRateInfo::rateInfo()
{
    VMutexLocker locker(m_mutex);
    return m_rate;
}

void KTPProxyRateInfo::update(int64_t rtt, int64_t rate, int64_t buffered, int64_t time)
{
    VMutexLocker locker(m_mutex);
    m_rate.rtt = rtt;
    m_rate.rate = rate > 0 ? uint64_t(rate) : 0;
    m_rate.buffered = buffered;
    m_rate.time = time;
}

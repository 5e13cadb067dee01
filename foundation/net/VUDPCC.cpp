#include "foundation/net/VUDPCC.h"

#include <algorithm>

namespace {

// The header of a data packet, and the bytes of the encrypted framing beyond
// whole cipher blocks.
constexpr int64_t kDataHeader = 6;
constexpr int64_t kCipherBlock = 16;
constexpr int64_t kBlockHeader = 3;
constexpr int64_t kInitialSegments = 4;
// A loss event that finds this many packets lost at once cuts the window to a
// quarter rather than a half.
constexpr int64_t kHeavyLoss = 21;

}

VUDPCC::VUDPCC(int64_t window, int64_t mss)
    : m_mss(mss)
    , m_cwnd(kInitialSegments * (mss - kDataHeader))
    , m_ssthresh(window / 2)
{
}

int64_t VUDPCC::segment() const
{
    if (!m_encrypted)
        return m_mss - kDataHeader;
    return (m_mss - kDataHeader) / kCipherBlock * kCipherBlock - kBlockHeader;
}

void VUDPCC::setEncrypted(bool encrypted)
{
    m_encrypted = encrypted;
}

void VUDPCC::setWindow(int64_t window)
{
    m_ssthresh = window / 2;
}

void VUDPCC::reset()
{
    m_cwnd = kInitialSegments * segment();
}

void VUDPCC::onAck(int64_t ackedBytes, int64_t bytesInFlight, double, double)
{
    bool windowFull = ackedBytes + bytesInFlight >= m_cwnd;
    if (m_cwnd > m_ssthresh) {
        m_accumulator += ackedBytes;
        if (windowFull && m_accumulator >= m_cwnd) {
            m_accumulator -= m_cwnd;
            m_cwnd += segment();
        }
        return;
    }
    if (windowFull)
        m_cwnd += ackedBytes;
}

void VUDPCC::onLoss(int64_t lostPackets)
{
    int64_t reduced = lostPackets >= kHeavyLoss ? m_cwnd / 4 : m_cwnd / 2;
    reduced = std::max(reduced, kInitialSegments * segment());
    m_ssthresh = reduced;
    m_cwnd = reduced;
    m_accumulator = 0;
}

int64_t VUDPCC::congestionWindow()
{
    return m_cwnd;
}

int64_t VUDPCC::slowStartThreshold()
{
    return m_ssthresh;
}

void VUDPCC::clearAccumulator()
{
    m_accumulator = 0;
}

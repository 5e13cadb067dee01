#pragma once

#include "foundation/base/VObject.h"

#include <cstdint>

// The congestion controller of a reliable-UDP sender, as the sender sees it:
// a window in bytes that it asks for on every send pass, and the reports of
// acknowledgements, losses and retransmission timeouts that move it.
class MVUDPCC : public MObject {
    V_INTERFACE(MVUDPCC, MObject)
public:
    // Chooses the segment size: the largest data payload in the clear or with
    // the encrypted framing.
    virtual void setEncrypted(bool encrypted) = 0;
    // The slow-start threshold becomes half the window.
    virtual void setWindow(int64_t window) = 0;
    // After a retransmission timeout: back to four segments.
    virtual void reset() = 0;
    virtual void onAck(int64_t ackedBytes, int64_t bytesInFlight, double srtt, double now) = 0;
    virtual void onLoss(int64_t lostPackets) = 0;
    virtual int64_t congestionWindow() = 0;
    virtual int64_t slowStartThreshold() = 0;
    // Forgets the bytes counted toward the next additive increase.
    virtual void clearAccumulator() = 0;
};

// A window controller in bytes: slow start, additive increase of one segment
// per window of acknowledged bytes, multiplicative decrease on loss. It grows
// only while the sender fills the window, so an application-limited sender
// does not build up a window it never tested.
//
// Owned by one sender, which calls it only under its own lock; the controller
// has none of its own.
class VUDPCC : public VObject, public MVUDPCC {
    V_OBJECT(VUDPCC, VObject, MVUDPCC)
public:
    // window: the peer's receive window from the handshake; mss: the largest
    // packet of the connection.
    VUDPCC(int64_t window, int64_t mss);
    ~VUDPCC() override = default;

    void setEncrypted(bool encrypted) override;
    void setWindow(int64_t window) override;
    void reset() override;
    void onAck(int64_t ackedBytes, int64_t bytesInFlight, double srtt, double now) override;
    void onLoss(int64_t lostPackets) override;
    int64_t congestionWindow() override;
    int64_t slowStartThreshold() override;
    void clearAccumulator() override;

    int64_t accumulator() const { return m_accumulator; }

private:
    int64_t segment() const;

    int64_t m_mss;
    int64_t m_accumulator = 0;
    int64_t m_cwnd;
    int64_t m_ssthresh;
    bool m_encrypted = false;
};

/*
 * Sends one connection's stream data, messages, acknowledgements and timers over a UDP socket.
 * Writers fill streams or queue message fragments and signal m_wake; the sender thread then runs
 * turn, which serves the timers and lets sendPass write what the congestion and peer windows
 * allow. Sent records stay in m_sendQueue, in sequence order, until onAck removes them. Lost
 * stream data is sent again, while a lost message fragment is abandoned and shiftCheck tells the
 * peer to skip it. One mutex guards this state and the shared output buffer, and is released for
 * waits, joins and failure callbacks.
 */
#include "foundation/net/VUDPSender.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VUDPCC.h"
#include "foundation/net/VUDPClock.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kModule = "VUDPSender";

// Up to six requests go out about half a second apart. When a seventh falls due the connection
// fails, roughly three seconds after the first.
constexpr double kConnectInterval = 0.5;
constexpr int64_t kMaxConnectAttempts = 6;
constexpr double kAckDelay = 0.05;
// An unanswered idle connection fails when a fifth keepalive falls due, about 150 seconds after
// the timers were last armed. An acknowledgement that finds the queue empty sets the count back to
// 0.
constexpr double kKeepAliveInterval = 30;
constexpr int64_t kMaxKeepAlives = 4;
constexpr double kMaxRetransmissionTimeout = 30;
// After a turn that wrote packets the thread waits briefly, so that the next burst follows soon;
// otherwise it uses the longer wait. A signal on m_wake ends either one early.
constexpr double kBusyWait = 0.001;
constexpr double kIdleWait = 0.1;
constexpr double kFlushStep = 0.01;
// A stream of this priority or more is served before the others.
constexpr int32_t kUrgentPriority = 9;
// Recovery is entered only when a loss event finds at most this many packets
// newly lost.
constexpr int64_t kRecoveryLossLimit = 4;
constexpr uint64_t kKeyLength = 16;
// An acknowledgement goes out at once when its cumSeq is more than this far past the last one
// sent: after 20, 22 may wait but 23 may not.
constexpr uint16_t kAckedCumSeqJump = 2;
// The queue is ordered by 16-bit sequence numbers, which order only spans of
// fewer than 32767; messages, which the window does not hold back, and
// stream data, which a peer that acknowledges by range alone lets through,
// fill it to half that together.
constexpr uint64_t kMaxQueuedRecords = 16384;

uint32_t milliseconds(double seconds)
{
    // Going through int64_t lets a long uptime wrap in 32 bits, where converting an oversized
    // double directly would be undefined.
    return seconds <= 0 ? 0 : uint32_t(int64_t(seconds * 1000.0));
}

MObject* asObject(VObject* object)
{
    return object;
}

}

VUDPSender::VUDPSender(const VSmartPtr<VSocket>& socket, const VSmartPtr<VSocketEndpoint>& peer, int64_t mss,
    int64_t window, const VSmartPtr<VUDPClock>& clock)
    : m_clock(clock ? clock : VUDPClock::systemClock())
    , m_mss(mss)
    , m_peer(peer)
    , m_socket(socket)
    , m_peerWindow(window)
    , m_pendingAck(new VUDPPacket)
    , m_keepAlive(new VUDPPacket)
    , m_ccObject(newObject<VUDPCC>(window, mss))
    , m_streams(VMutableArray::array())
{
    // The times written into acknowledgements are milliseconds since this moment.
    m_startTime = m_clock->now();
    m_cc = m_ccObject.get();
    // The keepalive is a data packet without payload. It takes no number from m_nextSeq, so it
    // leaves no gap, and the receiving queue answers it at once without storing it.
    m_keepAlive->type = VUDPPacketType::data;
    m_keepAlive->seq = 0;
    m_keepAlive->channel = 0;
    m_keepAlive->length = 0;
}

VUDPSender::~VUDPSender()
{
    // Streams are handed out by strong reference and can outlive the sender, but they were given
    // the address of its m_wake, so they are closed first.
    for (int64_t index = 0; index < m_streams->count(); ++index)
        static_cast<VUDPDestStream*>(m_streams->rawObjectAtIndex(index))->close();
    for (VUDPPacket* record : m_sendQueue)
        delete record;
    for (VUDPPacket* record : m_pool)
        delete record;
    delete m_pendingAck;
    delete m_keepAlive;
    delete m_connectRequest;
}

uint32_t VUDPSender::dataSegment() const
{
    // With an mss of 1400 this gives 1394 bytes in the clear. With a key, 1394 is cut to 87 whole
    // cipher blocks, 1392 bytes, less 3, which gives 1389.
    uint32_t room = uint32_t(m_mss) - 6;
    return m_writeKey ? room / 16 * 16 - 3 : room;
}

uint32_t VUDPSender::fragmentSegment() const
{
    uint32_t room = uint32_t(m_mss) - 7;
    return m_writeKey ? room / 16 * 16 - 3 : room;
}

VUDPPacket* VUDPSender::takeRecord()
{
    VUDPPacket* record;
    if (m_pool.isEmpty()) {
        record = new VUDPPacket;
    } else {
        record = m_pool[m_pool.count() - 1];
        m_pool.setCount(m_pool.count() - 1);
    }
    record->clear();
    return record;
}

void VUDPSender::recycle(VUDPPacket* record)
{
    m_pool.append(record);
}

void VUDPSender::start()
{
    VMutexLocker locker(m_mutex);
    // The sender starts once: a second call finds the thread, and a stopped sender stays stopped.
    if (m_thread || m_stopped)
        return;
    m_thread = VThread::threadWithMember(this, &VUDPSender::threadBody, "VUDPSender", true);
    VSmartPtr<VThread> thread = m_thread;
    locker.unlock();
    thread->start();
}

void VUDPSender::stop()
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "stopping sender");
    m_stopped = true;
    VSmartPtr<VThread> thread = m_thread;
    if (thread)
        thread->cancel();
    // The signal ends the thread's wait, so that it sees the cancellation at once.
    m_wake.signal();
    for (int64_t index = 0; index < m_streams->count(); ++index)
        static_cast<VUDPDestStream*>(m_streams->rawObjectAtIndex(index))->close();
    // The thread needs the mutex to leave its loop, so holding it across the join would deadlock.
    // A failure callback may call stop on the sender thread itself, which must not join.
    if (thread && thread.get() != VThread::currentThreadPointer()) {
        locker.unlock();
        thread->join();
        locker.relock();
    }
    logMessage(kModule, this, 3, "stopped sender");
}

bool VUDPSender::threadRunning()
{
    // The caller must hold the mutex, as flush does.
    return m_thread && !m_thread->isCancelled() && !m_failed;
}

void VUDPSender::sendConnectRequest(int64_t window)
{
    VMutexLocker locker(m_mutex);
    if (!m_connectRequest)
        m_connectRequest = takeRecord();
    m_connectRequest->type = VUDPPacketType::connRequest;
    m_connectRequest->window = uint32_t(window);
    // turn sends once the clock has passed the deadline, so the request is due almost at once. A
    // repeated call reuses the record but does not reset the count of attempts.
    m_connectDeadline = m_clock->now();
    m_wake.signal();
}

void VUDPSender::connectAccepted()
{
    VMutexLocker locker(m_mutex);
    // A repeated acceptance finds no request and changes nothing. Dropping the record is what
    // stops turn from sending the request again.
    if (!m_connectRequest)
        return;
    recycle(m_connectRequest);
    m_connectRequest = nullptr;
}

void VUDPSender::setWindow(int64_t window)
{
    VMutexLocker locker(m_mutex);
    m_cc->setWindow(window);
}

VSmartPtr<VUDPDestStream> VUDPSender::streamForChannel(uint64_t channel, const VSmartPtr<VCondition>& spaceCondition,
    uint64_t ringSize)
{
    VMutexLocker locker(m_mutex);
    // There is one stream per channel. When it already exists, the condition and ring size passed
    // in have no effect.
    for (int64_t index = 0; index < m_streams->count(); ++index) {
        VUDPDestStream* stream = static_cast<VUDPDestStream*>(m_streams->rawObjectAtIndex(index));
        if (stream->channel() == channel)
            return VSmartPtr<VUDPDestStream>(stream);
    }
    VSmartPtr<VUDPDestStream> stream
        = newObject<VUDPDestStream>(channel, &m_wake, spaceCondition, ringSize, m_streamLimits);
    // A stream of a stopped sender would gather bytes that nothing takes.
    if (m_stopped)
        stream->close();
    m_streams->addObject(stream);
    return stream;
}

VResult VUDPSender::sendMessage(uint16_t channel, const void* bytes, uint64_t length, double)
{
    VMutexLocker locker(m_mutex);
    if (m_stopped || m_failed)
        return kVResultFail;
    if (length) {
        uint64_t segment = fragmentSegment();
        // Rounds up: 3000 bytes in segments of 1393 make three fragments of 1393, 1393 and 214
        // bytes.
        uint64_t fragments = (length + segment - 1) / segment;
        // Checked before any fragment is queued, so a message is accepted whole or not at all; a
        // partial one could never be completed by the peer.
        if (m_sendQueue.count() + fragments > kMaxQueuedRecords) {
            logMessage(kModule, this, 2, "message of %llu bytes refused, %llu packets queued",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(m_sendQueue.count()));
            return kVResultBufferFull;
        }
        const uint8_t* source = static_cast<const uint8_t*>(bytes);
        for (uint64_t index = 0; index < fragments; ++index) {
            VUDPPacket* record = takeRecord();
            uint64_t offset = index * segment;
            uint32_t size = uint32_t(std::min<uint64_t>(segment, length - offset));
            if (fragments == 1)
                record->type = VUDPPacketType::msgSingle;
            else if (index == 0)
                record->type = VUDPPacketType::msgFirst;
            else if (index + 1 == fragments)
                record->type = VUDPPacketType::msgLast;
            else
                record->type = VUDPPacketType::msgMiddle;
            // The mutex is held over the whole loop, so the fragments get consecutive numbers,
            // which the receiving side requires to join them.
            record->seq = m_nextSeq++;
            record->stamp = 0;
            record->channel = channel;
            record->length = size;
            memcpy(record->payload, source + offset, size);
            m_sendQueue.append(record);
        }
    }
    m_wake.signal();
    return kVResultOK;
}

VResult VUDPSender::writePacket(const VUDPPacket& record)
{
    uint32_t length = 0;
    // m_buffer is shared by every kind of packet, so the caller must hold the mutex until the send
    // returns.
    VResult result = m_writeKey ? packetizeEncrypted(record, m_buffer, &length, m_writeCryptor.get())
                                : packetize(record, m_buffer, &length);
    if (result < 0) {
        logMessage(kModule, this, 3, "packetize %d error %d", int(record.type), int(result));
        return result;
    }
    uint64_t sent = 0;
    result = m_socket->send(m_buffer, length, &sent, m_peer.get());
    // Both results mean that the socket takes nothing now. They become one code, which callers
    // treat as a reason to try later and not as a failure.
    if (result == kVResultSocketInProgress || result == kVResultBufferFull) {
        logMessage(kModule, this, 3, "in progress");
        return kVResultSocketInProgress;
    }
    if (result < 0) {
        logMessage(kModule, this, 3, "failed write UDP %d sz %d target %N", int(result), int(length),
            asObject(m_peer.get()));
        return result;
    }
    return kVResultOK;
}

VResult VUDPSender::sendQueued(VUDPPacket* record, double now)
{
    record->stamp = m_nextStamp;
    VResult result = writePacket(*record);
    if (result == kVResultSocketInProgress)
        return result;
    if (result < 0) {
        logMessage(kModule, this, 3, "write packet fail %d", int(result));
        return result;
    }
    // Only a packet that really went out uses up its stamp and counts as in flight. A postponed
    // one keeps its place in the queue and a later sendPass tries it again.
    record->sendTime = now;
    ++m_nextStamp;
    record->inFlight = true;
    m_bytesInFlight += record->length;
    ++m_packetsInFlight;
    return kVResultOK;
}

VResult VUDPSender::fastRetransmit(VUDPPacket* record, double now)
{
    record->stamp = m_nextStamp;
    VResult result = writePacket(*record);
    // Reported as success so that a full socket does not end the connection; the record's flight
    // state stays as it was.
    if (result == kVResultSocketInProgress) {
        logMessage(kModule, this, 3, "can't send FR now, postponing");
        return kVResultOK;
    }
    if (result < 0) {
        logMessage(kModule, this, 3, "send FR failed %d", int(result));
        return result;
    }
    // A record still in flight is already in the totals. Adding it again would shrink the usable
    // window for good, since leaveFlight subtracts it once.
    if (!record->inFlight) {
        record->inFlight = true;
        m_bytesInFlight += record->length;
        ++m_packetsInFlight;
    }
    record->sendTime = now;
    ++m_nextStamp;
    return kVResultOK;
}

int32_t VUDPSender::sendKeepAlive(double now)
{
    m_keepAlive->stamp = m_nextStamp;
    VResult result = writePacket(*m_keepAlive);
    // A blocked write still moves the deadline on, and turn has already counted the attempt, so a
    // socket that stays blocked runs out of keepalives too.
    if (result == kVResultSocketInProgress) {
        logMessage(kModule, this, 3, "keep alive can't write, in progress");
    } else if (result < 0) {
        logMessage(kModule, this, 3, "keep alive send fail, EPIC FAIL");
        return kVResultTimeout;
    } else {
        ++m_nextStamp;
    }
    m_keepAliveDeadline = now + kKeepAliveInterval;
    return 0;
}

void VUDPSender::leaveFlight(VUDPPacket* record)
{
    // Makes repeated calls harmless, so every path that acknowledges, loses or removes a record
    // can call this without checking first.
    if (!record->inFlight)
        return;
    record->inFlight = false;
    m_bytesInFlight -= record->length;
    --m_packetsInFlight;
}

VUDPPacket* VUDPSender::newDataPacket()
{
    int64_t count = m_streams->count();
    if (!count || m_sendQueue.count() >= kMaxQueuedRecords)
        return nullptr;
    VUDPPacket* record = takeRecord();
    uint32_t segment = dataSegment();
    VUDPDestStream* chosen = nullptr;
    uint64_t taken = 0;
    // Urgent streams are asked first. The cursor is kept between calls and moves past each stream
    // asked, so streams of equal standing take turns instead of the first one always winning.
    for (int64_t step = 0; step < count && !taken; ++step) {
        if (m_priorityCursor >= count)
            m_priorityCursor = 0;
        VUDPDestStream* stream = static_cast<VUDPDestStream*>(m_streams->rawObjectAtIndex(m_priorityCursor++));
        if (stream->priority() >= kUrgentPriority) {
            taken = stream->take(record->payload, segment);
            chosen = stream;
        }
    }
    // Reached with nothing taken when no urgent stream had bytes; this round asks all streams,
    // whatever their priority.
    for (int64_t step = 0; step < count && !taken; ++step) {
        if (m_streamCursor >= count)
            m_streamCursor = 0;
        VUDPDestStream* stream = static_cast<VUDPDestStream*>(m_streams->rawObjectAtIndex(m_streamCursor++));
        taken = stream->take(record->payload, segment);
        chosen = stream;
    }
    if (!taken) {
        recycle(record);
        return nullptr;
    }
    record->type = VUDPPacketType::data;
    record->length = uint32_t(taken);
    // The number is assigned only after bytes were taken, so an attempt that finds nothing leaves
    // no hole in the sequence.
    record->seq = m_nextSeq++;
    // Stream packets carry the low 8 bits of the channel: channel 300 goes out as 44.
    record->channel = uint16_t(uint8_t(chosen->channel()));
    record->stamp = 0;
    m_bytesTaken += int64_t(taken);
    m_sendQueue.append(record);
    return record;
}

VResult VUDPSender::sendPass(double now, int64_t* written)
{
    *written = 0;
    // A peer window of 0 still allows one segment. Without it nothing would go out to draw an
    // acknowledgement that reports the window open again.
    int64_t window = m_peerWindow ? m_peerWindow : int64_t(dataSegment());
    int64_t limit = std::min(m_cc->congestionWindow(), window);
    int64_t count = 0;
    // Queued records go before new stream data: messages not yet sent, and stream packets that
    // were marked lost and left flight.
    for (uint64_t index = 0; index < m_sendQueue.count(); ++index) {
        // The limit is compared before each send, so the last packet may pass it by less than its
        // own length.
        if (m_bytesInFlight >= limit || count >= m_burstLimit)
            break;
        VUDPPacket* record = m_sendQueue[index];
        if (record->acked || record->inFlight)
            continue;
        // A fragment that has been counted as lost is never sent again; shiftCheck has the peer
        // skip it.
        if (record->type != VUDPPacketType::data && record->lossCount != 0)
            continue;
        VResult result = sendQueued(record, now);
        if (result == kVResultOK)
            ++count;
        else if (result != kVResultSocketInProgress)
            return result;
    }
    while (count < m_burstLimit && m_bytesInFlight < limit) {
        VUDPPacket* record = newDataPacket();
        if (!record)
            break;
        VResult result = sendQueued(record, now);
        if (result == kVResultOK) {
            ++count;
            continue;
        }
        // The socket takes nothing now: the packet waits in the queue, and the
        // rest of the streams' bytes stay where the writers can see them.
        if (result == kVResultSocketInProgress)
            break;
        return result;
    }
    *written = count;
    return kVResultOK;
}

void VUDPSender::armTimers(double now)
{
    m_keepAliveDeadline = -1;
    // Exactly one timer runs afterwards, and -1 switches the other off: retransmission while
    // records are queued, keepalive when none are. Calling this on every acknowledgement processed
    // and every burst written pushes the deadline back, so both measure time without progress.
    if (!m_sendQueue.isEmpty()) {
        m_rtoTimeout = 1;
        m_rtoDeadline = now + 1;
    } else {
        m_keepAliveCount = 0;
        m_keepAliveDeadline = now + kKeepAliveInterval;
        m_rtoDeadline = -1;
    }
}

int32_t VUDPSender::turn(double* turnTime)
{
    // Returns a negative failure code, 1 when sendPass wrote packets, or 0. turnTime hands the
    // caller the same clock reading, so the timers are armed from the time of the turn.
    double now = m_clock->now();
    *turnTime = now;
    if (m_connectRequest && now > m_connectDeadline) {
        if (m_connectAttempts >= kMaxConnectAttempts) {
            logMessage(kModule, this, 3, "max connect attempts, failing");
            return kVResultSocketHostDown;
        }
        m_connectRequest->stamp = m_nextStamp++;
        VResult result = writePacket(*m_connectRequest);
        if (result == kVResultSocketInProgress)
            logMessage(kModule, this, 3, "connect write in progress");
        else if (result < 0)
            logMessage(kModule, this, 3, "connect write fail, EPIC");
        // The deadline moves on and the attempt counts even when the write failed, so a socket
        // error at this stage leads to a retry and not to an immediate failure.
        m_connectDeadline = now + kConnectInterval;
        ++m_connectAttempts;
    }
    if (m_ackPending && m_lastAckSent > 0 && now > m_lastAckSent + kAckDelay)
        (void)writeAck(*m_pendingAck, now);
    if (m_rtoDeadline > 0 && now > m_rtoDeadline) {
        if (m_rtoTimeout >= kMaxRetransmissionTimeout) {
            logMessage(kModule, this, 3, "fail timer fail, EPIC FAIL");
            return kVResultTimeout;
        }
        // A timeout resets the congestion state and sends just the oldest unacknowledged stream
        // packet as a probe. Fragments in flight are given up, which frees their share of the
        // window, and the shift for them follows.
        m_cc->reset();
        for (VUDPPacket* record : m_sendQueue) {
            if (record->type == VUDPPacketType::data && !record->acked) {
                VResult result = fastRetransmit(record, now);
                if (result < 0 && result != kVResultSocketInProgress)
                    return result;
                break;
            }
        }
        for (VUDPPacket* record : m_sendQueue) {
            if (isFragmentType(record->type) && record->inFlight) {
                leaveFlight(record);
                ++record->lossCount;
            }
        }
        shiftCheck();
        // Without progress the timeouts are 1, 2, 4, 8 and 16 seconds. The next is set to 32, and
        // when it expires the limit of 30 is passed and the connection fails, about 63 seconds
        // after arming.
        m_rtoTimeout *= 2;
        m_rtoDeadline = now + m_rtoTimeout;
    }
    if (m_keepAliveDeadline > 0 && now > m_keepAliveDeadline) {
        if (m_keepAliveCount >= kMaxKeepAlives) {
            logMessage(kModule, this, 3, "keep alive fail, EPIC FAIL");
            return kVResultTimeout;
        }
        ++m_keepAliveCount;
        if (int32_t failure = sendKeepAlive(now))
            return failure;
    }
    int64_t written = 0;
    VResult result = sendPass(now, &written);
    if (result < 0) {
        logMessage(kModule, this, 3, "sendWindow failure %d", int(result));
        return result;
    }
    return written > 0 ? 1 : 0;
}

void VUDPSender::threadBody()
{
    VMutexLocker locker(m_mutex);
    // This reference keeps the thread object usable in the loop while the mutex is released.
    VSmartPtr<VThread> thread = m_thread;
    armTimers(m_clock->now());
    while (thread && !thread->isCancelled()) {
        double now = 0;
        int32_t outcome = turn(&now);
        if (outcome < 0) {
            // Set before the mutex is released, so that sendMessage refuses new work and flush
            // stops waiting while the callbacks run.
            m_failed = true;
            VCallback<int32_t>& callbacks = m_failureCallbacks;
            locker.unlock();
            // The listeners take the connection's lock and stop this sender,
            // which must not be held here.
            if (!thread->isCancelled())
                callbacks.invoke(outcome);
            locker.relock();
            break;
        }
        double wait = kIdleWait;
        if (outcome > 0) {
            armTimers(now);
            wait = kBusyWait;
        }
        locker.unlock();
        m_wake.wait(wait);
        locker.relock();
    }
}

void VUDPSender::markLost(VUDPPacket* record, double now, bool* retransmitted)
{
    ++record->lossCount;
    // The flag is shared over one acknowledgement, so only the first lost stream packet is sent
    // again at once and stays in flight. The others leave flight, and sendPass sends them as the
    // window allows.
    if (record->type == VUDPPacketType::data && !*retransmitted) {
        *retransmitted = true;
        (void)fastRetransmit(record, now);
        return;
    }
    leaveFlight(record);
}

bool VUDPSender::rangesValid(const VUDPPacket& ack)
{
    uint32_t bytes = ack.length;
    if (bytes % 4 == 2 || bytes % 4 == 3) {
        logMessage(kModule, this, 3, "uneven indexes, broken packet, failing");
        return false;
    }
    uint32_t ranges = bytes / 4;
    if (!ranges)
        return true;
    if (m_sendQueue.isEmpty()) {
        logMessage(kModule, this, 3, "queue empty, failing");
        return false;
    }
    uint64_t count = m_sendQueue.count();
    // Sequence numbers in the queue are consecutive, so the distance from the head is also the
    // index. With head 100 and 10 records, the range 103 to 105 covers indexes 3 to 5.
    uint16_t head = m_sendQueue[0]->seq;
    for (uint32_t index = 0; index < ranges; ++index) {
        uint32_t first = uint16_t(ack.rangeValue(2 * index) - head);
        uint32_t last = uint16_t(ack.rangeValue(2 * index + 1) - head);
        if (first > last || last >= count) {
            logMessage(kModule, this, 3, "bad ack packet index, failing");
            return false;
        }
    }
    // The gaps between ranges index the queue too and need the same check. With cumSeq 99 and
    // ranges 103 to 105 and 108 to 108, the gaps are indexes 0 to 2 and 6 to 7.
    uint16_t previous = ack.cumSeq;
    for (uint32_t index = 0; index < ranges; ++index) {
        uint16_t firstSeq = ack.rangeValue(2 * index);
        if (firstSeq != uint16_t(previous + 1)) {
            uint32_t gapFirst = uint16_t(previous + 1 - head);
            uint32_t gapLast = uint16_t(firstSeq - 1 - head);
            if (gapFirst > gapLast || gapLast >= count) {
                logMessage(kModule, this, 3, "bad loss packet index, dropping");
                return false;
            }
        }
        previous = ack.rangeValue(2 * index + 1);
    }
    return true;
}

void VUDPSender::onAck(const VUDPPacket& ack)
{
    VMutexLocker locker(m_mutex);
    // An acknowledgement overtaken by a newer one would bring back an old window. An equal stamp
    // is accepted, because the peer repeats it when a read frees room.
    if (seqBefore(ack.echoStamp, m_lastAckStamp)) {
        logMessage(kModule, this, 3, "dropping unordered loss %d, cum ts %d", int(ack.echoStamp),
            int(m_lastAckStamp));
        return;
    }
    double now = m_clock->now();
    m_peerWindow = int64_t(ack.window);
    // Both times come from the peer's clock, so their difference is how long it held the
    // acknowledgement, and the two clocks need not agree.
    double ackDelay = double(ack.ackSendTime) / 1000.0 - double(ack.recvTime) / 1000.0;
    m_lastCumSeq = ack.cumSeq;
    m_lastAckStamp = ack.echoStamp;
    int64_t ackedBytes = 0;
    double sample = 0;
    uint64_t removed = 0;
    while (removed < m_sendQueue.count() && !seqBefore(ack.cumSeq, m_sendQueue[removed]->seq)) {
        VUDPPacket* record = m_sendQueue[removed];
        if (record->type == VUDPPacketType::data) {
            // Bytes that a range acknowledged earlier were counted then, so they are not reported
            // to the congestion control twice.
            if (!record->acked && record->inFlight)
                ackedBytes += record->length;
        } else if (record->inFlight) {
            if (record->acked || record->lossCount == 0)
                ackedBytes += record->length;
        }
        // A packet acknowledged by a range and later left in a gap by the
        // peer is sent again and so back in flight; it leaves the sums
        // before its record goes back to the pool.
        leaveFlight(record);
        // Each transmission has its own stamp, so the sample is timed from the very sending that
        // the peer echoes, even for a packet sent more than once.
        if (record->stamp == ack.echoStamp && record->sendTime > 0)
            sample = now - record->sendTime - ackDelay;
        recycle(record);
        ++removed;
    }
    if (removed)
        m_sendQueue.replaceInRange(0, removed, nullptr, 0);

    // Every range and gap is checked against the queue before any of them
    // changes a record.
    if (!rangesValid(ack)) {
        // The window and the cumulative removal above stay in effect; ranges, loss handling and
        // timers are skipped.
        logMessage(kModule, this, 3, "bad ack packet, skipping");
        return;
    }
    uint32_t ranges = ack.length / 4;
    bool loss = false;
    int64_t newlyLost = 0;
    uint16_t recoveryCandidate = ack.cumSeq;
    bool retransmitted = false;
    if (ranges) {
        // Read after the cumulative removal, as in rangesValid, so the indexes checked there still
        // hold here. A range also implies that the queue is not empty.
        uint16_t head = m_sendQueue[0]->seq;
        for (uint32_t index = 0; index < ranges; ++index) {
            uint32_t first = uint16_t(ack.rangeValue(2 * index) - head);
            uint32_t last = uint16_t(ack.rangeValue(2 * index + 1) - head);
            for (uint32_t position = first; position <= last; ++position) {
                VUDPPacket* record = m_sendQueue[position];
                if (record->acked)
                    continue;
                record->acked = true;
                leaveFlight(record);
                ackedBytes += record->length;
                if (record->stamp == ack.echoStamp && record->sendTime > 0)
                    sample = now - record->sendTime - ackDelay;
            }
        }
        uint16_t previous = ack.cumSeq;
        for (uint32_t index = 0; index < ranges; ++index) {
            uint16_t firstSeq = ack.rangeValue(2 * index);
            uint16_t candidate = uint16_t(firstSeq - 1);
            if (seqBefore(recoveryCandidate, candidate))
                recoveryCandidate = candidate;
            if (firstSeq != uint16_t(previous + 1)) {
                uint32_t gapFirst = uint16_t(previous + 1 - head);
                uint32_t gapLast = uint16_t(firstSeq - 1 - head);
                for (uint32_t position = gapFirst; position <= gapLast; ++position) {
                    VUDPPacket* record = m_sendQueue[position];
                    loss = true;
                    // A packet sent again after the echoed one may still be on its way. If it went
                    // out with stamp 20 and again with 31, an echo of 25 does not count it as lost
                    // a second time.
                    if (seqBefore(record->stamp, ack.echoStamp)) {
                        if (record->lossCount == 0)
                            ++newlyLost;
                        markLost(record, now, &retransmitted);
                    }
                }
            }
            previous = ack.rangeValue(2 * index + 1);
        }
    }
    // Finds losses that no gap shows, such as packets after the last range. Records marked lost
    // above are not counted twice: they have left flight or carry a newer stamp.
    for (VUDPPacket* record : m_sendQueue) {
        if (!record->inFlight || !seqBefore(record->stamp, ack.echoStamp))
            continue;
        if (seqBefore(recoveryCandidate, record->seq))
            recoveryCandidate = record->seq;
        loss = true;
        if (record->lossCount == 0)
            ++newlyLost;
        markLost(record, now, &retransmitted);
    }
    if (sample > 0)
        rttSample(sample);
    if (m_inRecovery) {
        // Recovery ends once the cumulative number reaches the highest one suspected lost when it
        // began. Until then further losses cause shifts but do not reach the congestion control,
        // so one burst is punished once.
        if (!seqBefore(ack.cumSeq, m_recoverySeq)) {
            m_inRecovery = 0;
            m_cc->clearAccumulator();
        }
    }
    if (!m_inRecovery) {
        if (!loss) {
            m_cc->onAck(ackedBytes, m_bytesInFlight, m_srtt, now);
        } else {
            if (newlyLost <= kRecoveryLossLimit) {
                m_inRecovery = 1;
                m_recoverySeq = recoveryCandidate;
            }
            m_cc->onLoss(newlyLost);
            shiftCheck();
        }
    } else if (loss) {
        shiftCheck();
    }
    armTimers(now);
    m_wake.signal();
}

void VUDPSender::shiftCheck()
{
    // With cumSeq 9, a lost msgFirst 10, its fragments 11 and 12, data 13 and a lost msgSingle 14,
    // the walk moves the shift to 10, then to 12 at msgLast, and stops there because 13 is still
    // queued.
    uint16_t shift = m_lastCumSeq;
    bool inside = false;
    // The peer drops everything up to the shift, stored packets included, so
    // a shift never passes a data packet that is still queued here: stream
    // data must not be lost to skip an abandoned message.
    bool frozen = false;
    for (VUDPPacket* record : m_sendQueue) {
        if (inside) {
            // One lost fragment makes the whole message useless, so the later ones are marked lost
            // as well and sendPass does not send them.
            ++record->lossCount;
            if (record->type == VUDPPacketType::msgLast) {
                if (!frozen)
                    shift = record->seq;
                inside = false;
            }
            continue;
        }
        if (record->type == VUDPPacketType::data) {
            frozen = true;
            continue;
        }
        if (isFragmentType(record->type) && record->lossCount != 0) {
            if (!frozen)
                shift = record->seq;
            if (record->type == VUDPPacketType::msgFirst || record->type == VUDPPacketType::msgMiddle)
                inside = true;
        }
    }
    if (!seqBefore(m_lastCumSeq, shift))
        return;
    logMessage(kModule, this, 3, "sending shiftseq %d", int(shift));
    VUDPPacket* record = takeRecord();
    record->type = VUDPPacketType::shiftSeq;
    record->seq = shift;
    record->stamp = m_nextStamp;
    // The shift names an existing number, takes none of its own and is not queued. If it gets
    // lost, the next acknowledgement showing loss, or the next timeout, builds it again.
    if (writePacket(*record) == kVResultOK)
        ++m_nextStamp;
    recycle(record);
}

void VUDPSender::rttSample(double sample)
{
    if (sample <= 0)
        return;
    if (m_srtt == 0) {
        m_srtt = sample;
        m_rttvar = sample / 2;
    } else {
        // The variation is updated first because it needs the average from before this sample.
        m_rttvar = (1 - m_beta) * m_rttvar + m_beta * std::fabs(m_srtt - sample);
        m_srtt = (1 - m_alpha) * m_srtt + m_alpha * sample;
    }
    // A first sample of 0.1 seconds gives an average of 0.1, a variation of 0.05 and so 0.3 here.
    m_rto = m_srtt + 4 * m_rttvar;
    m_rtoTimeout = 2 * m_rto > m_rtoTimeout ? 2 * m_rto : 1;
}

VResult VUDPSender::writeAck(VUDPPacket& ack, double now)
{
    ack.ackSendTime = milliseconds(now - m_startTime);
    VResult result = writePacket(ack);
    if (result == kVResultSocketInProgress) {
        logMessage(kModule, this, 3, "in progress on ack");
        logMessage(kModule, this, 3, "can't send ack now, in progress, pending");
        // turn passes the pending record itself, which needs no copy. The flag makes turn try
        // again later.
        if (&ack != m_pendingAck)
            m_pendingAck->copyFrom(ack);
        m_ackPending = true;
        return kVResultOK;
    }
    if (result < 0)
        return result;
    m_ackPending = false;
    // Recorded only after a successful write, because sendAck measures its delay and its cumSeq
    // jump from what really went out.
    m_lastAckedCumSeq = ack.cumSeq;
    m_lastAckSent = now;
    return kVResultOK;
}

VResult VUDPSender::sendAck(VUDPPacket& ack, bool force, bool fromReader)
{
    VMutexLocker locker(m_mutex);
    double now = m_clock->now();
    double arrival;
    // An acknowledgement caused by a read answers no new packet. It keeps the time of the last
    // arrival, so the peer can subtract the whole time it was held from its round trip sample.
    if (fromReader) {
        arrival = m_lastArrival;
    } else {
        m_lastArrival = now;
        arrival = now;
    }
    ack.recvTime = arrival >= 0 ? milliseconds(arrival - m_startTime) : 0;
    // Ranges on an arrival mean that something is missing, so the peer hears of it without delay;
    // the same ranges after a read are no news and may wait.
    bool goNow = m_lastAckSent < 0 || now > m_lastAckSent + kAckDelay
        || uint16_t(ack.cumSeq - m_lastAckedCumSeq) > kAckedCumSeqJump || (ack.length > 0 && !fromReader) || force;
    if (goNow)
        return writeAck(ack, now);
    m_ackPending = true;
    // A newer acknowledgement replaces the waiting one, since its cumulative number, ranges and
    // window describe the whole current state.
    m_pendingAck->copyFrom(ack);
    return kVResultOK;
}

void VUDPSender::setWriteKey(const VSmartPtr<VData>& key)
{
    VMutexLocker locker(m_mutex);
    // The key also changes the segment sizes, so packets cut after this leave room for the
    // cipher's padding.
    m_writeKey = key;
    m_writeCryptor = nullptr;
    if (!key)
        return;
    // A key of the wrong size leaves encryption on with no cipher: every
    // encrypted write then fails the connection, and nothing goes out in the
    // clear.
    if (key->length() != kKeyLength) {
        logMessage(kModule, this, 1, "write key of %d bytes refused", int(key->length()));
        return;
    }
    m_writeCryptor = VAESCryptorCBC::create(key->bytes(), 128, kVUDPInitializationVector);
}

void VUDPSender::flush()
{
    VMutexLocker locker(m_mutex);
    auto streamsHoldBytes = [this] {
        for (int64_t index = 0; index < m_streams->count(); ++index) {
            if (static_cast<VUDPDestStream*>(m_streams->rawObjectAtIndex(index))->bufferedBytes() > 0)
                return true;
        }
        return false;
    };
    // A data packet that waits to be sent again would go out framed by
    // whatever write key holds then, so flush lasts until the peer holds
    // every one of them, not only until nothing is in flight.
    auto dataOutstanding = [this] {
        for (VUDPPacket* record : m_sendQueue) {
            if (record->type == VUDPPacketType::data && !record->acked)
                return true;
        }
        return false;
    };
    // Waits first for the streams to be cut into packets and then for those to be acknowledged.
    // Each step releases the mutex, without which the sender thread could make no progress, and a
    // stopped or failed sender ends both waits.
    while (threadRunning() && streamsHoldBytes()) {
        locker.unlock();
        VThread::sleep(kFlushStep);
        locker.relock();
    }
    while (threadRunning() && (m_bytesInFlight > 0 || dataOutstanding())) {
        locker.unlock();
        VThread::sleep(kFlushStep);
        locker.relock();
    }
}

VNetworkRate VUDPSender::rateInfo()
{
    VMutexLocker locker(m_mutex);
    VNetworkRate rate;
    // Before the first round trip sample the rate and rtt keep their defaults, which also avoids
    // dividing by zero. A window of 100000 bytes and 0.05 seconds give 2000000 bytes per second
    // and an rtt of 50000 microseconds.
    if (m_rto != 0 && m_srtt > 0) {
        rate.rtt = int64_t(m_srtt * 1000000.0);
        rate.rate = uint64_t(double(m_cc->congestionWindow()) / m_srtt);
    }
    for (int64_t index = 0; index < m_streams->count(); ++index)
        rate.buffered += static_cast<VUDPDestStream*>(m_streams->rawObjectAtIndex(index))->bufferedBytes();
    rate.time = monotonicMicroseconds().m_timeMCS;
    return rate;
}

int64_t VUDPSender::bytesTaken()
{
    VMutexLocker locker(m_mutex);
    // Counts stream bytes once, when they are cut into a packet; repeats and messages are not
    // included.
    return m_bytesTaken;
}

VUDPSender::State VUDPSender::state()
{
    VMutexLocker locker(m_mutex);
    // Everything is copied under one lock, so the values belong to the same moment.
    State state;
    state.bytesInFlight = m_bytesInFlight;
    state.packetsInFlight = m_packetsInFlight;
    state.congestionWindow = m_cc->congestionWindow();
    state.slowStartThreshold = m_cc->slowStartThreshold();
    state.peerWindow = m_peerWindow;
    state.inRecovery = m_inRecovery;
    state.recoverySeq = m_recoverySeq;
    state.nextSeq = m_nextSeq;
    state.nextStamp = m_nextStamp;
    state.queued = m_sendQueue.count();
    state.srtt = m_srtt;
    state.rtoTimeout = m_rtoTimeout;
    state.rtoDeadline = m_rtoDeadline;
    state.keepAliveDeadline = m_keepAliveDeadline;
    state.keepAliveCount = m_keepAliveCount;
    state.ackPending = m_ackPending;
    return state;
}

bool VUDPSender::queuedPacket(uint16_t seq, VUDPPacket* copy)
{
    VMutexLocker locker(m_mutex);
    for (VUDPPacket* record : m_sendQueue) {
        if (record->seq == seq) {
            // The caller gets a copy because the record itself may return to the pool as soon as
            // the mutex is released. When the number is not queued, copy is left untouched.
            copy->copyFrom(*record);
            return true;
        }
    }
    return false;
}

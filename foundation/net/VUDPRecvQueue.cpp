/*
 * Keeps the packets that arrive for one connection ordered by their distance from m_expected, the
 * lowest sequence number not yet released. receive and shift change the queue from the network
 * side, readStream and readMessage from the application side; reading marks a record as consumed,
 * and releaseConsumedHead then moves the finished run at the head to the pool and advances
 * m_expected. A record consumed behind a gap stays queued, so that it is still acknowledged and
 * its duplicates are recognised. m_buffered counts the unread payload bytes and sets the window
 * that buildAck advertises.
 */
#include "foundation/net/VUDPRecvQueue.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kModule = "VUDPRecvQueue";
constexpr int64_t kAckHeaderLength = 17;
constexpr uint64_t kKeyLength = 16;
// The most numbers a shift fills in around stream data it must keep.
constexpr uint64_t kMaxSkipFillers = 4096;
// A sender keeps at most this many records unacknowledged (messages pass
// the window), so nothing it sends lies further ahead of the next number
// expected: what does comes from a peer that would fill the queue.
constexpr uint32_t kMaxRecordsAhead = 16384;

}

VUDPRecvQueue::VUDPRecvQueue(int64_t maxSize, int64_t capacity)
    : m_maxSize(maxSize)
    , m_capacity(capacity)
    , m_messageData(VMutableData::data())
{
}

VUDPRecvQueue::~VUDPRecvQueue()
{
    for (VUDPPacket* record : m_queue)
        delete record;
    for (VUDPPacket* record : m_pool)
        delete record;
}

// A pooled record still holds its old contents, so the caller must overwrite it: insert copies a
// whole packet over it and skipKeepingData clears it.
VUDPPacket* VUDPRecvQueue::takeRecord()
{
    if (m_pool.isEmpty())
        return new VUDPPacket;
    VUDPPacket* record = m_pool[m_pool.count() - 1];
    m_pool.setCount(m_pool.count() - 1);
    return record;
}

int64_t VUDPRecvQueue::freeWindow() const
{
    // insert does not check the window, so m_buffered can exceed the capacity; the window is then
    // 0 rather than negative.
    return m_buffered > m_capacity ? 0 : m_capacity - m_buffered;
}

uint64_t VUDPRecvQueue::prefixLength() const
{
    // Offsets rise strictly along the queue, so the records whose offset equals
    // their index form a run at the head: find its end by halving.
    uint64_t low = 0;
    // With offsets 0, 1, 2, 5, 6 the search tries index 2 (a match), index 4 (6, no match) and
    // index 3 (5, no match), and returns 3.
    uint64_t high = m_queue.count();
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (offsetOf(m_queue[middle]) == middle)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

bool VUDPRecvQueue::insert(const VUDPPacket& packet)
{
    // Numbers before m_expected have been released or skipped already, so this is a late
    // duplicate.
    if (seqBefore(packet.seq, m_expected))
        return false;
    // The cast keeps the distance right across the wrap: with 65534 expected, sequence number 1
    // has offset 3.
    uint32_t offset = uint16_t(packet.seq - m_expected);
    if (offset >= kMaxRecordsAhead)
        return false;
    uint64_t low = 0;
    uint64_t high = m_queue.count();
    // Arrivals mostly extend the tail.
    if (high && offsetOf(m_queue[high - 1]) < offset) {
        low = high;
    } else {
        // Finds the first record whose offset is not below the new one. That is either the
        // duplicate itself or the place to insert, which keeps the offsets strictly rising as
        // prefixLength requires.
        while (low < high) {
            uint64_t middle = low + (high - low) / 2;
            if (offsetOf(m_queue[middle]) < offset)
                low = middle + 1;
            else
                high = middle;
        }
        if (low < m_queue.count() && offsetOf(m_queue[low]) == offset)
            return false;
    }
    VUDPPacket* record = takeRecord();
    record->copyFrom(packet);
    record->consumed = false;
    m_queue.insertAtIndex(low, record);
    m_buffered += record->length;
    if (isFragmentType(record->type))
        ++m_pendingFragments;
    return true;
}

void VUDPRecvQueue::receive(VUDPPacket& packet, bool* readable, VUDPPacket* ack, bool* forceAck)
{
    VMutexLocker locker(m_mutex);
    *readable = false;
    *forceAck = false;
    // A packet without payload, such as the sender's keepalive, is never stored; it only asks for
    // an immediate answer. The length is tested again after decryption, which can change it.
    if (packet.length == 0) {
        *forceAck = true;
    } else if (m_readKey && decryptPayload(packet, m_readCryptor.get()) < 0) {
        // The packet is not stored, so the acknowledgement built below does not cover it and its
        // sequence number still counts as missing.
        logMessage(kModule, this, 3, "packet %d failed to decrypt", int(packet.seq));
    } else if (packet.length == 0) {
        *forceAck = true;
    } else if (insert(packet)) {
        *readable = isReadableLocked();
    }
    // The stamp is echoed even when the packet was a duplicate or was dropped, because the peer
    // uses it to tell which transmission arrived and to time the round trip.
    m_lastStamp = packet.stamp;
    buildAck(ack);
}

void VUDPRecvQueue::shift(const VUDPPacket& packet, bool* readable, VUDPPacket* ack)
{
    VMutexLocker locker(m_mutex);
    uint16_t s = packet.seq;
    logMessage(kModule, this, 3, "got shiftSeqNum %u", unsigned(s));
    // A shift to a number before m_expected has nothing left to skip and just gets an
    // acknowledgement. Of the three paths only dropAll is carried out here: kept has already
    // changed the queue, and deferred leaves it alone.
    if (!seqBefore(s, m_expected) && skipKeepingData(uint16_t(s - m_expected)) == ShiftPath::dropAll) {
        uint32_t last = uint16_t(s - m_expected);
        uint64_t removed = 0;
        while (removed < m_queue.count() && offsetOf(m_queue[removed]) <= last) {
            VUDPPacket* record = m_queue[removed];
            // A consumed record was taken off both counters when it was read, so only unread ones
            // are subtracted.
            if (!record->consumed) {
                m_buffered -= record->length;
                if (isFragmentType(record->type))
                    --m_pendingFragments;
            }
            m_pool.append(record);
            ++removed;
        }
        if (removed)
            m_queue.replaceInRange(0, removed, nullptr, 0);
        // The shift's own number is skipped too. With 10 expected, records 12 and 16 queued and a
        // shift to 14, record 12 goes to the pool, 15 becomes the next number expected and the
        // offset of 16 falls from 6 to 1.
        m_expected = uint16_t(s + 1);
    }
    *readable = isReadableLocked();
    m_lastStamp = packet.stamp;
    buildAck(ack);
}

VUDPRecvQueue::ShiftPath VUDPRecvQueue::skipKeepingData(uint32_t last)
{
    // A shift skips abandoned messages. The stream data up to it has been
    // acknowledged, but the application may not have read it yet: it stays,
    // and the numbers skipped around it are filled with empty records that
    // count as read, so that the in-order run reaches past the shift.
    uint64_t within = 0;
    bool unreadData = false;
    while (within < m_queue.count() && offsetOf(m_queue[within]) <= last) {
        const VUDPPacket* record = m_queue[within];
        unreadData = unreadData || (record->type == VUDPPacketType::data && !record->consumed);
        ++within;
    }
    if (!unreadData)
        return ShiftPath::dropAll;
    // The range covers last + 1 numbers and within of them have records: with last 4 and 2 records
    // there are 3 holes.
    uint64_t holes = uint64_t(last) + 1 - within;
    if (holes > kMaxSkipFillers) {
        // Too many numbers to fill: the shift waits. The sender sends it
        // again with every acknowledgement that reports the gap, and once the
        // application has read the data before it, it goes through.
        logMessage(kModule, this, 1, "shift over %d missing packets waits for the data before it to be read",
            int(holes));
        return ShiftPath::deferred;
    }
    // Unread fragments inside the range belong to skipped messages. They are marked as read but
    // keep their places, so that the run has no gap.
    for (uint64_t index = 0; index < within; ++index) {
        VUDPPacket* record = m_queue[index];
        if (isFragmentType(record->type) && !record->consumed) {
            record->consumed = true;
            m_buffered -= record->length;
            --m_pendingFragments;
        }
    }
    // Ends up with exactly one record for each offset from 0 to last, reusing the queued pointers,
    // so the replacement below neither leaks nor duplicates a record.
    VTRawArray<VUDPPacket*> filled;
    filled.reserve(uint64_t(last) + 1);
    uint64_t next = 0;
    for (uint32_t offset = 0; offset <= last; ++offset) {
        if (next < within && offsetOf(m_queue[next]) == offset) {
            filled.append(m_queue[next++]);
            continue;
        }
        VUDPPacket* filler = takeRecord();
        filler->clear();
        filler->type = VUDPPacketType::shiftSeq;
        filler->seq = uint16_t(m_expected + offset);
        filler->consumed = true;
        filled.append(filler);
    }
    m_queue.replaceInRange(0, within, filled.items(), filled.count());
    // Goes only as far as the first unread stream record; the rest of the range is released by
    // later reads.
    releaseConsumedHead();
    return ShiftPath::kept;
}

void VUDPRecvQueue::readStream(int64_t* channel, uint8_t* buffer, uint64_t length, uint64_t* count, bool* ackBuilt,
    VUDPPacket* ack)
{
    VMutexLocker locker(m_mutex);
    *count = 0;
    *ackBuilt = false;
    if (length == 0)
        return;
    // Stream bytes come only from the run without gaps, so nothing behind a missing number is
    // handed out early.
    uint64_t prefix = prefixLength();
    uint64_t copied = 0;
    bool passedWhole = false;
    bool channelSet = false;
    for (uint64_t index = 0; index < prefix && copied < length; ++index) {
        VUDPPacket* record = m_queue[index];
        // Fragments are stepped over without being consumed, since readMessage delivers them; an
        // unread one still holds back the release of the records after it.
        if (record->consumed || record->type != VUDPPacketType::data) {
            passedWhole = true;
            continue;
        }
        if (channel) {
            if (!channelSet) {
                *channel = int64_t(uint8_t(record->channel));
                channelSet = true;
            } else if (int64_t(uint8_t(record->channel)) != *channel) {
                // One call returns bytes of one channel. The other channel's record stays unread
                // and is the first one the next call finds.
                break;
            }
        }
        uint64_t left = length - copied;
        if (record->length <= left) {
            memcpy(buffer + copied, record->payload, record->length);
            copied += record->length;
            m_buffered -= record->length;
            record->consumed = true;
            passedWhole = true;
            continue;
        }
        // The buffer ends inside this record, so the rest moves to the front of its payload. With
        // 300 bytes of room and a record of 1000, 700 stay, and the record remains unread.
        memcpy(buffer + copied, record->payload, left);
        memmove(record->payload, record->payload + left, record->length - left);
        record->length -= uint32_t(left);
        m_buffered -= int64_t(left);
        copied += left;
        break;
    }
    *count = copied;
    if (passedWhole) {
        // The bytes read have already left m_buffered, so this acknowledgement advertises the room
        // they freed.
        buildAck(ack);
        releaseConsumedHead();
        *ackBuilt = true;
    }
}

bool VUDPRecvQueue::findCompleteMessage(uint64_t* first, uint64_t* last) const
{
    if (!m_pendingFragments)
        return false;
    uint64_t total = m_queue.count();
    // The search covers the whole queue and not just the run at the head, so a complete message is
    // delivered even while earlier numbers are missing.
    for (uint64_t index = 0; index < total; ++index) {
        const VUDPPacket* record = m_queue[index];
        if (record->consumed)
            continue;
        if (record->type == VUDPPacketType::msgSingle) {
            *first = index;
            *last = index;
            return true;
        }
        if (record->type != VUDPPacketType::msgFirst)
            continue;
        uint32_t offset = offsetOf(record);
        // Fragments must follow each other without a missing number and on one channel. Any break
        // gives up this msgFirst, and the outer loop looks for a later one.
        for (uint64_t next = index + 1; next < total; ++next) {
            const VUDPPacket* fragment = m_queue[next];
            if (fragment->consumed || offsetOf(fragment) != offset + (next - index)
                || fragment->channel != record->channel)
                break;
            if (fragment->type == VUDPPacketType::msgLast) {
                *first = index;
                *last = next;
                return true;
            }
            if (fragment->type != VUDPPacketType::msgMiddle)
                break;
        }
    }
    return false;
}

VResult VUDPRecvQueue::readMessage(int64_t* channel, int64_t* value, VSmartPtr<VMutableData>* data)
{
    VMutexLocker locker(m_mutex);
    *value = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    if (!findCompleteMessage(&first, &last))
        return kVResultSocketEmpty;
    m_messageData->setLength(0);
    *channel = int64_t(m_queue[first]->channel);
    for (uint64_t index = first; index <= last; ++index) {
        VUDPPacket* record = m_queue[index];
        record->consumed = true;
        m_buffered -= record->length;
        --m_pendingFragments;
        m_messageData->appendBytes(record->payload, record->length);
    }
    *data = m_messageData;
    // When the message lies behind a gap nothing is released yet: its records wait as consumed
    // until the gap is filled or shifted over.
    releaseConsumedHead();
    return kVResultOK;
}

bool VUDPRecvQueue::isReadableLocked()
{
    uint64_t prefix = prefixLength();
    for (uint64_t index = 0; index < prefix; ++index) {
        const VUDPPacket* record = m_queue[index];
        if (record->type == VUDPPacketType::data && !record->consumed)
            return true;
    }
    uint64_t first = 0;
    uint64_t last = 0;
    return findCompleteMessage(&first, &last);
}

bool VUDPRecvQueue::isReadable()
{
    VMutexLocker locker(m_mutex);
    return isReadableLocked();
}

int64_t VUDPRecvQueue::availableWindow()
{
    VMutexLocker locker(m_mutex);
    return freeWindow();
}

void VUDPRecvQueue::buildAck(VUDPPacket* ack)
{
    ack->type = VUDPPacketType::ack;
    ack->echoStamp = m_lastStamp;
    uint64_t prefix = prefixLength();
    // The run counts whether or not it has been read. With no record at the head, the last number
    // already released is acknowledged again.
    ack->cumSeq = prefix ? m_queue[prefix - 1]->seq : uint16_t(m_expected - 1);
    ack->window = uint32_t(std::min<int64_t>(freeWindow(), UINT32_MAX));
    // Each range is two sequence numbers; the list stays within one packet.
    uint32_t maxValues = uint32_t(std::max<int64_t>((m_maxSize - kAckHeaderLength) / 2, 0));
    maxValues = std::min<uint32_t>(maxValues, kVUDPPayloadCapacity / 2 - 2);
    uint32_t values = 0;
    uint64_t total = m_queue.count();
    uint64_t index = prefix;
    // Each run behind the first gap becomes one range. With 10 expected and 10, 11, 13, 14, 17
    // queued, cumSeq is 11 and the ranges are 13 to 14 and 17 to 17: four values, 8 bytes.
    while (index < total && values < maxValues) {
        uint16_t first = m_queue[index]->seq;
        uint32_t offset = offsetOf(m_queue[index]);
        uint64_t end = index + 1;
        while (end < total && offsetOf(m_queue[end]) == offset + (end - index))
            ++end;
        ack->setRangeValue(values++, first);
        ack->setRangeValue(values++, m_queue[end - 1]->seq);
        index = end;
    }
    ack->length = values * 2;
}

void VUDPRecvQueue::releaseConsumedHead()
{
    uint64_t released = 0;
    uint64_t total = m_queue.count();
    // The offset test stops the release at a gap. Without it m_expected would move past a number
    // that has not arrived, and insert would then refuse that packet.
    while (released < total && m_queue[released]->consumed && offsetOf(m_queue[released]) == released) {
        m_pool.append(m_queue[released]);
        ++released;
    }
    if (!released)
        return;
    m_queue.replaceInRange(0, released, nullptr, 0);
    m_expected = uint16_t(m_expected + released);
}

void VUDPRecvQueue::setReadKey(const VSmartPtr<VData>& key)
{
    VMutexLocker locker(m_mutex);
    m_readKey = key;
    m_readCryptor = nullptr;
    if (!key)
        return;
    // A key of the wrong size leaves decryption on with no cipher, so every
    // packet fails to decrypt rather than passing as plaintext.
    if (key->length() != kKeyLength) {
        logMessage(kModule, this, 1, "read key of %d bytes refused", int(key->length()));
        return;
    }
    m_readCryptor = VAESCryptorCBC::create(key->bytes(), 128, kVUDPInitializationVector);
}

uint16_t VUDPRecvQueue::expected()
{
    VMutexLocker locker(m_mutex);
    return m_expected;
}

int64_t VUDPRecvQueue::bufferedBytes()
{
    VMutexLocker locker(m_mutex);
    return m_buffered;
}

uint64_t VUDPRecvQueue::queuedPackets()
{
    VMutexLocker locker(m_mutex);
    return m_queue.count();
}

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VAESCryptorCBC;
class VData;
class VMutableData;

// The receiving half of one reliable-UDP connection. It takes the data
// packets, message fragments and sequence shifts that arrive for the
// connection, decrypts them once the read direction is encrypted, keeps them
// in sequence order, hands out stream bytes in order and messages as soon as
// all their fragments are there, and builds the acknowledgement that answers
// every arrival and every read that frees room.
//
// Arrivals come from the connection's receive thread, reads from application
// threads; the queue's recursive mutex serialises them and no other lock is
// taken while it is held. Acknowledgements are built into records that the
// caller supplies.
class VUDPRecvQueue : public VObject {
    V_OBJECT(VUDPRecvQueue, VObject)
public:
    // maxSize: the largest packet of the connection, which bounds the ranges
    // of an acknowledgement; capacity: the receive window in bytes.
    VUDPRecvQueue(int64_t maxSize, int64_t capacity);
    ~VUDPRecvQueue() override;

    // Stores an arriving data packet or fragment (decrypting it in place
    // first when read encryption is on) and builds the acknowledgement.
    // forceAck asks for the acknowledgement to go out at once.
    void receive(VUDPPacket& packet, bool* readable, VUDPPacket* ack, bool* forceAck);
    // Skips every sequence number up to the packet's and builds the
    // acknowledgement.
    void shift(const VUDPPacket& packet, bool* readable, VUDPPacket* ack);
    // In-order stream bytes: of one channel when channel is given (it is set
    // to the channel read), of every channel together when it is null.
    // ackBuilt tells whether ack now holds an acknowledgement to send.
    void readStream(int64_t* channel, uint8_t* buffer, uint64_t length, uint64_t* count, bool* ackBuilt,
        VUDPPacket* ack);
    // One complete message: 0, or -102 when none is complete. The data is the
    // queue's one message buffer, emptied by the next call, so the caller
    // copies what it keeps. value is always set to 0.
    VResult readMessage(int64_t* channel, int64_t* value, VSmartPtr<VMutableData>* data);
    bool isReadable();
    // The free receive window in bytes.
    int64_t availableWindow();
    // Switches read decryption on with the 16-byte key, or off with null.
    void setReadKey(const VSmartPtr<VData>& key);

    // For tests and diagnostics.
    uint16_t expected();
    int64_t bufferedBytes();
    uint64_t queuedPackets();

private:
    // All under the mutex.
    uint32_t offsetOf(const VUDPPacket* record) const { return uint16_t(record->seq - m_expected); }
    uint64_t prefixLength() const;
    bool insert(const VUDPPacket& packet);
    bool isReadableLocked();
    // The index of the first record of the first complete message and the
    // index of its last record; false when there is none.
    bool findCompleteMessage(uint64_t* first, uint64_t* last) const;
    void buildAck(VUDPPacket* ack);
    void releaseConsumedHead();
    // How a shift over the next numbers up to offset last goes: it drops
    // everything it covers, keeps the unread stream data among it, or waits.
    enum class ShiftPath { dropAll, kept, deferred };
    ShiftPath skipKeepingData(uint32_t last);
    VUDPPacket* takeRecord();
    int64_t freeWindow() const;

    VMutexInlineRec m_mutex;
    int64_t m_maxSize;
    VTRawArray<VUDPPacket*> m_pool;
    // Ascending by sequence number counted from m_expected.
    VTRawArray<VUDPPacket*> m_queue;
    uint16_t m_expected = 1;
    int64_t m_capacity;
    int64_t m_buffered = 0;
    uint16_t m_lastStamp = 0;
    VSmartPtr<VMutableData> m_messageData;
    VSmartPtr<VData> m_readKey;
    VSmartPtr<VAESCryptorCBC> m_readCryptor;
    // Fragments in the queue not yet delivered: without any, no message can be
    // complete and the search is skipped.
    uint64_t m_pendingFragments = 0;
};

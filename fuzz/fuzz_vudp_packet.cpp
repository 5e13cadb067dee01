#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/net/VUDPRecvQueue.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Every datagram a peer can send goes through the reader: what it accepts
// must write back to the same bytes and fit its record, its encrypted blocks
// must decrypt without harm, and a receive queue must store, deliver and
// acknowledge it without breaking its bounds. The input may hold several
// datagrams, each behind a two-byte length.
namespace {

const uint8_t kKey[16] = { 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1 };

struct Fixture {
    Fixture()
    {
        VLogger::sharedLogger()->muteModule(VString::stringWithCString("VUDPPacket"));
        VLogger::sharedLogger()->muteModule(VString::stringWithCString("VUDPRecvQueue"));
        cryptor = VAESCryptorCBC::create(kKey, 128, kVUDPInitializationVector);
    }
    VSmartPtr<VAESCryptorCBC> cryptor;
};

void checkOne(const uint8_t* bytes, uint32_t length, VUDPRecvQueue* clearQueue, VUDPRecvQueue* encryptedQueue,
    VAESCryptorCBC* cryptor)
{
    VUDPPacket packet;
    VResult result = depacketize(packet, bytes, length, kVUDPPayloadCapacity);
    if (result < 0) {
        if (result != -1 && result != kVUDPResultPayloadTooLarge)
            abort();
        return;
    }
    if (packet.length > kVUDPPayloadCapacity)
        abort();
    uint8_t written[kVUDPPacketBufferSize];
    uint32_t writtenLength = 0;
    if (packetize(packet, written, &writtenLength) < 0)
        abort();
    // Handshakes are written with the full magic, which the reader checks
    // only in part; every other datagram comes back as it was.
    bool handshake = packet.type == VUDPPacketType::connRequest || packet.type == VUDPPacketType::connAccepted
        || packet.type == VUDPPacketType::connRejected || packet.type == VUDPPacketType::disconnect;
    if (writtenLength != length || (!handshake && memcmp(written, bytes, length) != 0))
        abort();

    bool readable = false;
    bool force = false;
    VUDPPacket ack;
    if (packet.type == VUDPPacketType::data || isFragmentType(packet.type)) {
        VUDPPacket copy;
        copy.copyFrom(packet);
        if (decryptPayload(copy, cryptor) == 0 && copy.length > packet.length)
            abort();
        VUDPPacket forQueue;
        forQueue.copyFrom(packet);
        clearQueue->receive(forQueue, &readable, &ack, &force);
        forQueue.copyFrom(packet);
        encryptedQueue->receive(forQueue, &readable, &ack, &force);
    } else if (packet.type == VUDPPacketType::shiftSeq) {
        clearQueue->shift(packet, &readable, &ack);
        encryptedQueue->shift(packet, &readable, &ack);
    } else {
        return;
    }
    if (ack.type != VUDPPacketType::ack || ack.length > 1356 || ack.length % 4 != 0)
        abort();
    uint8_t buffer[4096];
    uint64_t count = 0;
    bool built = false;
    int64_t channel = 0;
    clearQueue->readStream(&channel, buffer, sizeof buffer, &count, &built, &ack);
    if (count > sizeof buffer)
        abort();
    int64_t value = 0;
    VSmartPtr<VMutableData> message;
    (void)clearQueue->readMessage(&channel, &value, &message);
    if (clearQueue->bufferedBytes() < 0 || encryptedQueue->bufferedBytes() < 0)
        abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    VSmartPtr<VUDPRecvQueue> clearQueue = newObject<VUDPRecvQueue>(kVUDPMaxPacketSize, kVUDPReceiveWindow);
    VSmartPtr<VUDPRecvQueue> encryptedQueue = newObject<VUDPRecvQueue>(kVUDPMaxPacketSize, kVUDPReceiveWindow);
    encryptedQueue->setReadKey(VData::dataWithBytes(kKey, sizeof kKey));
    // The whole input is one datagram first.
    checkOne(data, uint32_t(size > 65535 ? 65535 : size), clearQueue.get(), encryptedQueue.get(),
        fixture.cryptor.get());
    size_t offset = 0;
    while (offset + 2 <= size) {
        size_t length = (size_t(data[offset]) << 8) | data[offset + 1];
        offset += 2;
        if (length > size - offset)
            length = size - offset;
        checkOne(data + offset, uint32_t(length), clearQueue.get(), encryptedQueue.get(), fixture.cryptor.get());
        offset += length;
    }
    return 0;
}

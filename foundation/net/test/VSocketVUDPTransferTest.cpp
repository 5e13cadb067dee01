/*
 * Sends generated byte streams and messages through a pair of VUDP sockets on loopback, with a
 * relay between them that can lose, duplicate and reorder packets, and checks what comes out.
 * transfer() connects the pair, optionally switches on encryption, then writes from the calling
 * thread while a reader thread drains the accepting side. Both ends compute the expected data from
 * a seed or a message id, so they share no buffer. The reader puts its findings into a
 * TransferResult, which expectIntact() judges once the thread has been joined.
 */
#include "foundation/net/VSocketVUDP.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamBufferInfo.h"
#include "foundation/net/VUDPSender.h"
#include "foundation/net/test/VUDPLossyRelay.h"
#include "foundation/net/test/VUDPTestSupport.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vudptest::loopback;

#if defined(__SANITIZE_ADDRESS__)
// The sanitised build runs several times slower; it moves a fifth of the data.
constexpr uint64_t kTransferBytes = 10u << 20;
#else
// Half goes to each stream channel: 52,428,800 bytes make 26,214,400 per channel, or 533 chunks of
// 48 KiB and a last one of 16 KiB.
constexpr uint64_t kTransferBytes = 50u << 20;
#endif

const uint8_t kSessionKey[16] = { 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
    0xcd, 0xef };

// A byte stream that both ends compute: the writer sends it, the reader
// checks every byte against it.
class PatternStream {
public:
    // The shifts and xors in next() would turn a state of zero into zero for ever. The + 1 gives
    // seed 0 the state 1.
    explicit PatternStream(uint64_t seed) : m_state(seed * 0x9e3779b97f4a7c15ull + 1) { }

    // Continues where the last call stopped, so the writer's chunk sizes need not match the sizes
    // the reader gets.
    void fill(uint8_t* bytes, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
            bytes[i] = next();
    }

    // The position of the first byte that differs, or length.
    size_t check(const uint8_t* bytes, size_t length)
    {
        // A mismatch at index i leaves the stream i + 1 bytes further, not length, so later calls
        // compare out of step. That is why transfer() keeps only the first position for each
        // channel.
        for (size_t i = 0; i < length; ++i) {
            if (bytes[i] != next())
                return i;
        }
        return length;
    }

private:
    uint8_t next()
    {
        // One step of the state yields eight bytes, taken lowest first by shifting, so the
        // sequence does not depend on the byte order of the machine.
        if (!m_left) {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 7;
            m_state ^= m_state << 17;
            m_word = m_state;
            m_left = 8;
        }
        --m_left;
        uint8_t byte = uint8_t(m_word);
        m_word >>= 8;
        return byte;
    }

    uint64_t m_state;
    uint64_t m_word = 0;
    int m_left = 0;
};

// The length follows from the id: id 0 gives 50 characters, id 5 gives 50 + 4885 % 4000 = 935, and
// none exceeds 4049. The filler depends on id and position, so shifted or mixed text shows up. The
// reader relies on the number starting at index 8.
std::string messageText(uint32_t id)
{
    std::string text = "message " + std::to_string(id) + ":";
    size_t size = 50 + (id * 977) % 4000;
    while (text.size() < size)
        text += char('a' + (id + text.size()) % 26);
    return text;
}

// Blocking read of exactly length stream bytes of any channel.
std::string readExactly(VSocketVUDP* socket, size_t length, double timeout = 20)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (text.size() < length && std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        uint64_t count = 0;
        // Asks for no more than is still missing, so bytes that follow the wanted ones are not
        // swallowed here.
        VResult result = socket->receive(buffer, std::min(sizeof buffer, length - text.size()), &count, nullptr);
        // Waits in short slices so that the deadline is looked at again. On a timeout or an error
        // the caller gets a shorter text, and its comparison fails.
        if (result == kVResultSocketEmpty) {
            (void)socket->waitReadable(0.2);
            continue;
        }
        if (result < 0)
            break;
        text.append(buffer, count);
    }
    return text;
}

// send() may take only part of the bytes, so the loop advances by what it reports. A failed ASSERT
// leaves just this function; the caller carries on with the failure recorded.
void writeAll(VSocketVUDP* socket, const void* bytes, uint64_t length)
{
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    while (length) {
        uint64_t sent = 0;
        VResult result = socket->send(cursor, length, &sent, nullptr);
        if (result == kVResultSocketInProgress) {
            ASSERT_GE(int32_t(socket->waitWritable(5.0)), -101);
            continue;
        }
        ASSERT_EQ(result, 0);
        cursor += sent;
        length -= sent;
    }
}

// The reader thread fills this without a lock, so it may be read only after the join.
struct TransferResult {
    uint64_t streamBytes[2] = { 0, 0 };
    // SIZE_MAX means that no differing byte was seen.
    size_t mismatchAt[2] = { SIZE_MAX, SIZE_MAX };
    std::set<uint32_t> messages;
    bool messageCorrupt = false;
    bool duplicateMessage = false;
    double seconds = 0;
};

// Connects two sockets through the relay, optionally switches on encryption
// as the protocol layer does, and moves bytes on channels 0 and 1 and
// messages on channel 5 from the connecting side to the accepting side.
TransferResult transfer(const VUDPLossyRelay::Options& options, bool encrypted, uint64_t totalBytes,
    uint32_t messageCount)
{
    TransferResult outcome;
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback());
    EXPECT_TRUE(listener);
    EXPECT_EQ(listener->listen(5), 0);
    // The relay forwards to the listener's port and the client connects to the relay's, which puts
    // the relay in the path before the first packet.
    VUDPLossyRelay relay(uint16_t(listener->localEndpoint()->port()), options);

    VSmartPtr<VSocketVUDP> client = VSocketVUDP::createBound(loopback());
    EXPECT_EQ(int32_t(client->connect(loopback(relay.port()))), -101);
    EXPECT_EQ(client->waitConnected(10), 0);
    EXPECT_EQ(listener->waitReadable(10), 0);
    VSmartPtr<VSocket> acceptedSocket;
    EXPECT_EQ(listener->accept(&acceptedSocket), 0);
    VSmartPtr<VSocketVUDP> server = acceptedSocket.cast<VSocketVUDP>();
    EXPECT_TRUE(server);
    // ASSERT cannot be used in a function that returns a value. The empty outcome then fails the
    // byte counts in expectIntact() as well.
    if (!server)
        return outcome;

    VSmartPtr<VData> key = VData::dataWithBytes(kSessionKey, sizeof kSessionKey);
    // The order matters: the server can decrypt before it answers, and the client starts
    // encrypting only after it has read that answer. "GO" then proves the encrypted direction
    // before the bulk data starts.
    if (encrypted) {
        writeAll(client.get(), "ENC?", 4);
        EXPECT_EQ(readExactly(server.get(), 4), "ENC?");
        server->enableReadEncryption(key);
        writeAll(server.get(), "OK", 2);
        // Sends "OK" off before write encryption begins, because the client reads it before it has
        // been given the key.
        server->flush();
        server->enableWriteEncryption(key);
        EXPECT_EQ(readExactly(client.get(), 2), "OK");
        client->enableReadEncryption(key);
        client->enableWriteEncryption(key);
        writeAll(client.get(), "GO", 2);
        EXPECT_EQ(readExactly(server.get(), 2), "GO");
    }

    auto start = std::chrono::steady_clock::now();
    uint64_t perChannel = totalBytes / 2;
    std::atomic<bool> readerDone { false };
    std::thread reader([&] {
        PatternStream expected[2] = { PatternStream(1), PatternStream(2) };
        std::vector<uint8_t> buffer(65536);
        // Bounds the reader, so a stalled transfer shows up as byte counts that fall short.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (std::chrono::steady_clock::now() < deadline) {
            int64_t channel = -1;
            uint64_t count = 0;
            VResult result = server->read(&channel, buffer.data(), buffer.size(), &count);
            bool progress = false;
            if (result == kVResultOK && (channel == 0 || channel == 1)) {
                size_t at = expected[channel].check(buffer.data(), count);
                // Turns the index within this read into a position in the whole channel: 65536
                // bytes seen before and a mismatch at 10 give 65546.
                if (at != count && outcome.mismatchAt[channel] == SIZE_MAX)
                    outcome.mismatchAt[channel] = size_t(outcome.streamBytes[channel] + at);
                outcome.streamBytes[channel] += count;
                progress = true;
            } else if (result != kVResultSocketEmpty) {
                break;
            }
            int64_t messageChannel = 0;
            int64_t value = 0;
            VSmartPtr<VMutableData> data;
            // Takes every waiting message before the next stream read, so neither kind of traffic
            // holds up the other.
            while (server->readMessage(&messageChannel, &value, &data) == kVResultOK) {
                std::string text(reinterpret_cast<const char*>(data->bytes()), data->length());
                // Skips "message " and parses up to the colon. The whole text is then built again
                // from that id and compared.
                uint32_t id = uint32_t(std::stoul(text.substr(8)));
                if (messageChannel != 5 || text != messageText(id))
                    outcome.messageCorrupt = true;
                if (!outcome.messages.insert(id).second)
                    outcome.duplicateMessage = true;
                progress = true;
            }
            // Only stream bytes decide the end. Messages still on their way are not waited for and
            // count as lost.
            if (outcome.streamBytes[0] >= perChannel && outcome.streamBytes[1] >= perChannel)
                break;
            if (!progress)
                (void)server->waitReadable(0.05);
        }
        readerDone = true;
    });

    // Channel 1 is written through its stream object and channel 0 through the socket's own
    // send(), so both ways of writing are exercised.
    VSmartPtr<VOutputStream> second = client->streamForChannel(1);
    MOutputStreamBufferInfo* secondInfo = vCast<MOutputStreamBufferInfo>(second.get());
    PatternStream sent[2] = { PatternStream(1), PatternStream(2) };
    std::vector<uint8_t> chunk(48 * 1024);
    uint64_t written[2] = { 0, 0 };
    uint32_t messagesSent = 0;
    uint64_t chunks = 0;
    while (written[0] < perChannel || written[1] < perChannel) {
        for (int channel = 0; channel < 2; ++channel) {
            uint64_t size = std::min<uint64_t>(chunk.size(), perChannel - written[channel]);
            if (!size)
                continue;
            sent[channel].fill(chunk.data(), size_t(size));
            if (channel == 0) {
                writeAll(client.get(), chunk.data(), size);
            } else {
                // Holds back until there is room for 256 KiB, more than the 48 KiB a chunk can
                // have, so that the stream does not pile up data without limit.
                while (secondInfo->waitForSpace(256 * 1024, 100000) == kVResultSocketInProgress) { }
                EXPECT_EQ(second->write(chunk.data(), size), 0);
            }
            written[channel] += size;
        }
        // Reached once per round, after both channels. 50 MiB take 534 rounds, so 133 of 200
        // messages go out between chunks and the loop below sends the other 67.
        if (messagesSent < messageCount && ++chunks % 4 == 0) {
            std::string text = messageText(messagesSent++);
            EXPECT_EQ(client->writeMessage(5, text.data(), text.size(), 0), 0);
        }
    }
    while (messagesSent < messageCount) {
        std::string text = messageText(messagesSent++);
        EXPECT_EQ(client->writeMessage(5, text.data(), text.size(), 0), 0);
    }
    client->flush();
    // The reader uses the server and outcome by reference, so it has to end before the sockets are
    // cancelled and the result is returned. The time measured therefore includes delivery, not
    // just writing.
    reader.join();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client->cancel();
    server->cancel();
    listener->cancel();
    relay.stop();
    return outcome;
}

// Stream bytes must match exactly, while messages need only reach a share: 0.25 of 200 asks for 50
// different ids.
void expectIntact(const TransferResult& outcome, uint64_t totalBytes, uint32_t messageCount, double minimumShare)
{
    EXPECT_EQ(outcome.streamBytes[0], totalBytes / 2);
    EXPECT_EQ(outcome.streamBytes[1], totalBytes / 2);
    EXPECT_EQ(outcome.mismatchAt[0], SIZE_MAX);
    EXPECT_EQ(outcome.mismatchAt[1], SIZE_MAX);
    EXPECT_FALSE(outcome.messageCorrupt);
    EXPECT_FALSE(outcome.duplicateMessage);
    // Messages are never sent again, so every loss gives one up, and on a
    // loaded machine the loopback socket buffers overflow as well: how many
    // arrive depends on timing. The floor only catches a transport that stops
    // delivering them.
    EXPECT_GE(double(outcome.messages.size()), minimumShare * messageCount);
}

class VSocketVUDPTransferTest : public ::testing::Test { };

TEST_F(VSocketVUDPTransferTest, CleanLoopbackCarriesEverything)
{
    VUDPLossyRelay::Options options;
    TransferResult outcome = transfer(options, false, kTransferBytes, 200);
    // Even without the relay's losses a burst may overflow a socket buffer.
    expectIntact(outcome, kTransferBytes, 200, 0.5);
    printf("clean: %.1f MB/s, %zu messages\n", double(kTransferBytes) / outcome.seconds / 1e6,
        outcome.messages.size());
}

TEST_F(VSocketVUDPTransferTest, LossReorderingAndDuplicatesLoseNoStreamByte)
{
    struct Case {
        double loss;
        bool encrypted;
    };
    // The encrypted case also sends its handshake through the lossy relay, as the relay is in
    // place from the start.
    const Case cases[] = { { 0.01, false }, { 0.05, true } };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.loss);
        VUDPLossyRelay::Options options;
        options.loss = item.loss;
        options.duplicate = 0.01;
        options.reorder = 0.01;
        // Gives seeds 10 and 50, fixed for each case from run to run.
        options.seed = uint32_t(item.loss * 1000);
        TransferResult outcome = transfer(options, item.encrypted, kTransferBytes, 200);
        expectIntact(outcome, kTransferBytes, 200, 0.25);
        printf("loss %.0f%% %s: %.1f MB/s, %zu messages\n", item.loss * 100, item.encrypted ? "encrypted" : "clear",
            double(kTransferBytes) / outcome.seconds / 1e6, outcome.messages.size());
    }
}

}

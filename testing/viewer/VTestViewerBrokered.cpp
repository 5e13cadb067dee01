/*
 * Sets up a brokered peer connection on a loop thread and then copies bytes between the stream it
 * yields and a local socket pair. Results cross from the loop to the caller through a
 * BrokeredOutcome guarded by its lock. connect must succeed before attach, which hands one end of
 * the pair to the viewer, while two pump threads serve the other end. On a VUDP socket the pumps
 * also translate between the viewer's single framed stream and the socket's separate channels, and
 * they share m_multiplexed to switch framing together. close ends the threads before it releases
 * what they use.
 */
#include "testing/viewer/VTestViewerBrokered.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/MMultichannelSource.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/text/VString.h"
#include "service/hyper/KTHyperConnection.h"
#include "service/hyper/KTHyperSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

namespace ktptest {

// What the set-up signalled, written on its loop, read by the caller.
class BrokeredOutcome final : public VObject {
    V_OBJECT(BrokeredOutcome, VObject)
public:
    BrokeredOutcome() = default;
    ~BrokeredOutcome() override = default;

    // Runs as a listener of the connection's signal. ended is set under the same lock as the
    // results, so a caller that sees hasEnded return true also finds mode, socket and streams
    // filled in.
    void onEstablished(KTHyperConnection* connection, VSmartPtr<VInputStream> input, VSmartPtr<VOutputStream> output)
    {
        std::lock_guard<std::mutex> locker(lock);
        mode = connection->mode();
        socket = connection->establishedSocket();
        this->input = input;
        this->output = output;
        ended = true;
    }
    void onFailed(KTHyperConnection*, int32_t code)
    {
        std::lock_guard<std::mutex> locker(lock);
        failed = true;
        result = code;
        ended = true;
    }
    bool hasEnded()
    {
        std::lock_guard<std::mutex> locker(lock);
        return ended;
    }

    std::mutex lock;
    bool ended = false;
    bool failed = false;
    int32_t mode = 0;
    int32_t result = 0;
    // Holds the connection from the set-up until connect lets go of it on the loop; the socket and
    // streams below stay referenced after that, for the pumps.
    VSmartPtr<KTHyperConnection> connection;
    VSmartPtr<VSocket> socket;
    VSmartPtr<VInputStream> input;
    VSmartPtr<VOutputStream> output;
};

namespace {

VSmartPtr<VString> vstring(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// Sends the whole length, since one send may take only part of it. It relies on a blocking
// descriptor: the bridge end stays blocking, as attach makes only the viewer's end non-blocking.
bool sendAll(int descriptor, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed other end into an error return; without it SIGPIPE would end
        // the process.
        ssize_t sent = ::send(descriptor, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= size_t(sent);
    }
    return true;
}

// The type and whole length of the record that the bytes start with; false
// while it is incomplete. What follows it may be in another framing.
bool firstRecord(const Bytes& bytes, bool varintFraming, int64_t* type, size_t* length)
{
    // The compact header is two bytes of type and two of payload length, low byte first. The bytes
    // 0a 00 03 00 give type 10 and length 4 + 3 = 7, so the record is complete once 7 bytes are
    // there.
    if (!varintFraming) {
        if (bytes.size() < 4)
            return false;
        *length = 4 + (size_t(bytes[2]) | size_t(bytes[3]) << 8);
        *type = int64_t(bytes[0]) | int64_t(bytes[1]) << 8;
        return bytes.size() >= *length;
    }
    size_t cursor = 0;
    int64_t size = 0;
    // The size counts the type and the payload but not its own prefix, so it is at least 1. A
    // one-byte prefix that says 5 makes a record of 6 bytes.
    if (!readVarint(bytes, &cursor, &size) || size < 1 || bytes.size() - cursor < size_t(size))
        return false;
    *length = cursor + size_t(size);
    return readVarint(bytes, &cursor, type);
}

}

std::vector<std::string> splitTunnels(const std::string& text)
{
    std::vector<std::string> entries;
    std::stringstream stream(text);
    std::string entry;
    // Empty entries are dropped: "a,,b" gives a and b, and an empty text gives an empty list.
    while (std::getline(stream, entry, ',')) {
        if (!entry.empty())
            entries.push_back(entry);
    }
    return entries;
}

Bytes bytesOfHex(const std::string& hex)
{
    Bytes bytes;
    // An odd number of digits is refused as a whole, so no half byte is made up: "00ff" gives two
    // bytes, "00f" gives none.
    if (hex.size() % 2)
        return {};
    for (size_t index = 0; index < hex.size(); index += 2) {
        unsigned value = 0;
        if (sscanf(hex.c_str() + index, "%2x", &value) != 1)
            return {};
        bytes.push_back(uint8_t(value));
    }
    return bytes;
}

BrokeredLink::BrokeredLink() = default;

// A std::thread that is still joinable when destroyed ends the process, so close must join both
// pumps first.
BrokeredLink::~BrokeredLink() { close(); }

const char* BrokeredLink::modeName() const { return KTHyperConnection::modeName(m_mode); }

bool BrokeredLink::connect(const Options& options, double seconds)
{
    // Ends a former session, so that connect may be called again on the same object.
    close();
    m_failure.clear();
    m_mode = 0;
    // close has just set this flag; left set, the new pumps would stop at once.
    m_stopping = false;
    m_loop = std::make_unique<VTestLoopThread>();
    m_outcome = newObject<BrokeredOutcome>();
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    if (!options.cryptKey.empty())
        settings->cryptKey = VData::dataWithBytes(options.cryptKey.data(), options.cryptKey.size());
    settings->cryptMethod = vstring("aes128_cbc");
    settings->udpEnabled = options.udp;
    settings->localTCPEnabled = options.localTCP;
    // The tunnels as the hub lists them: one tunnel with its entries.
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    for (const std::string& entry : options.tunnels)
        entries->addObject(vstring(entry));
    VSmartPtr<VMutableArray> tunnels = VMutableArray::array();
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
    VResult started = kVResultFail;
    VSmartPtr<BrokeredOutcome> outcome = m_outcome;
    // The lambda borrows locals by reference, which holds because the call waits for it to finish.
    bool ran = m_loop->runAndWait([&] {
        VSmartPtr<KTHyperConnection> connection = newObject<KTHyperConnection>(vstring(options.token), tunnels,
            vstring("viewer-session"), vstring(options.ownMachineUID), vstring(options.targetMachineUID), settings,
            nullptr);
        // Both listeners are in place before start, so an outcome signalled early is not missed.
        connection->establishedSignal().addMemberListener(outcome.get(), &BrokeredOutcome::onEstablished);
        connection->failedSignal().addMemberListener(outcome.get(), &BrokeredOutcome::onFailed);
        outcome->connection = connection;
        started = connection->start(m_loop->loop());
    });
    if (!ran || started.m_code < 0) {
        m_failure = "the set-up did not start";
        return false;
    }
    // The outcome is polled every 2 ms from the calling thread, while the loop thread does the
    // set-up.
    bool ended = waitUntil([&] { return outcome->hasEnded(); }, seconds, [] { usleep(2000); });
    // Released as the agent server does once a stream is handed over: the
    // streams stay open.
    m_loop->runAndWait([&] {
        if (VSmartPtr<KTHyperConnection> connection = outcome->connection) {
            connection->establishedSignal().removeTarget(outcome.get());
            connection->failedSignal().removeTarget(outcome.get());
            outcome->connection = nullptr;
        }
    });
    std::lock_guard<std::mutex> locker(outcome->lock);
    if (!ended) {
        m_failure = "no stream within " + std::to_string(int(seconds)) + " s";
        return false;
    }
    if (outcome->failed || !outcome->input || !outcome->output) {
        m_failure = "the set-up failed with " + std::to_string(outcome->result);
        return false;
    }
    // Set only now, so mode() is still 0 after any of the failures above.
    m_mode = outcome->mode;
    m_key = options.cryptKey;
    int pair[2] = { -1, -1 };
    // Bytes written to one end are read at the other: pair[0] serves the pumps, pair[1] waits for
    // attach.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        m_failure = "no socket pair";
        return false;
    }
    m_bridge = pair[0];
    m_viewerEnd = pair[1];
    // Reset before the threads start, since both of them read it.
    m_multiplexed = false;
    // Only a VUDP socket has channels to translate; any other outcome is one plain stream, copied
    // byte for byte.
    if (m_mode == KTHyperConnection::kModeVUDP && vCast<VSocketVUDP>(outcome->socket.get())) {
        m_down = std::thread([this] { pumpDownChannels(); });
        m_up = std::thread([this] { pumpUpChannels(); });
    } else {
        m_down = std::thread([this] { pumpDown(); });
        m_up = std::thread([this] { pumpUp(); });
    }
    return true;
}

bool BrokeredLink::attach(RemoteViewer& viewer)
{
    if (m_viewerEnd < 0)
        return viewer.fail("no brokered stream");
    // The descriptor passes to the viewer. Clearing the member keeps close from closing it as well
    // and makes a second attach fail.
    int descriptor = m_viewerEnd;
    m_viewerEnd = -1;
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    VSmartPtr<VSocketVUDP> udp(vCast<VSocketVUDP>(m_outcome->socket.get()));
    if (m_mode == KTHyperConnection::kModeVUDP && udp) {
        // The server reads enciphered packets from its answer on and writes
        // them once the answer has left in the clear.
        VSmartPtr<VData> key = VData::dataWithBytes(m_key.data(), m_key.size());
        // The callback holds its own references to the socket and the key, so it doesn't depend on
        // this link's members when the viewer calls it.
        viewer.useSessionKey(m_key, [udp, key] {
            udp->enableReadEncryption(key);
            udp->enableWriteEncryption(key);
            return true;
        });
    } else {
        viewer.useSessionKey(m_key);
    }
    return viewer.adopt(descriptor);
}

// The computer's bytes to the viewer.
void BrokeredLink::pumpDown()
{
    VSmartPtr<VInputStream> input = m_outcome->input;
    std::vector<uint8_t> buffer(1 << 16);
    while (!m_stopping) {
        // The short wait bounds how long a quiet stream can keep the thread from seeing
        // m_stopping.
        VResult ready = input->waitReadable(0.25);
        if (ready.m_code == kVResultSocketEmpty)
            continue;
        if (ready.m_code < 0)
            break;
        uint64_t count = 0;
        VResult result = input->read(buffer.data(), buffer.size(), &count);
        if (result.m_code == kVResultSocketEmpty)
            continue;
        if (result.m_code < 0 || !sendAll(m_bridge, buffer.data(), size_t(count)))
            break;
    }
    // Closes only this direction: the viewer reads what is still queued and then the end, while
    // its own bytes can still go up.
    shutdown(m_bridge, SHUT_WR);
}

// The viewer's bytes to the computer.
void BrokeredLink::pumpUp()
{
    VSmartPtr<VOutputStream> output = m_outcome->output;
    std::vector<uint8_t> buffer(1 << 16);
    while (!m_stopping) {
        pollfd entry = { m_bridge, POLLIN, 0 };
        if (poll(&entry, 1, 250) <= 0)
            continue;
        ssize_t count = ::recv(m_bridge, buffer.data(), buffer.size(), 0);
        // A count of 0 means that the viewer closed its end, which ends the pump just as an error
        // does.
        if (count <= 0 || output->write(buffer.data(), uint64_t(count)).m_code < 0)
            break;
    }
    output->close();
}

void BrokeredLink::pumpDownChannels()
{
    VSmartPtr<VSocketVUDP> udp(vCast<VSocketVUDP>(m_outcome->socket.get()));
    // A borrowed pointer to the same object; udp keeps it alive for the whole loop.
    MMultichannelSource* source = udp.get();
    std::vector<uint8_t> buffer(1 << 16);
    while (!m_stopping) {
        VResult ready = udp->waitReadable(0.25);
        if (ready.m_code == kVResultSocketEmpty || ready.m_code == kVResultTimeout)
            continue;
        if (ready.m_code < 0)
            break;
        int64_t channel = 0;
        uint64_t count = 0;
        VResult result = source->read(&channel, buffer.data(), buffer.size(), &count);
        if (result.m_code == kVResultSocketEmpty)
            continue;
        if (result.m_code < 0)
            break;
        Bytes bytes(buffer.begin(), buffer.begin() + long(count));
        // Before multichannel mode the viewer reads bare channel 0 bytes and could not tell
        // another channel's bytes apart, so those are dropped. Afterwards each read is wrapped in
        // a packet that names its channel.
        if (m_multiplexed)
            bytes = packet(0, channel, bytes);
        else if (channel != 0)
            continue;
        if (!sendAll(m_bridge, bytes.data(), bytes.size()))
            break;
    }
    shutdown(m_bridge, SHUT_WR);
}

void BrokeredLink::pumpUpChannels()
{
    VSmartPtr<VSocketVUDP> udp(vCast<VSocketVUDP>(m_outcome->socket.get()));
    // The hello goes in the compact framing, the records after it in the
    // varint framing, everything after the request for multichannel mode in
    // packets.
    bool varint = false;
    // Bytes received but not yet forwarded. A recv may end inside a record or hold several, so the
    // incomplete rest stays here for the next round.
    Bytes pending;
    std::vector<uint8_t> buffer(1 << 16);
    bool failed = false;
    while (!m_stopping && !failed) {
        pollfd entry = { m_bridge, POLLIN, 0 };
        if (poll(&entry, 1, 250) <= 0)
            continue;
        ssize_t count = ::recv(m_bridge, buffer.data(), buffer.size(), 0);
        if (count <= 0)
            break;
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + count);
        int64_t type = 0;
        size_t length = 0;
        while (!m_multiplexed && !failed && firstRecord(pending, varint, &type, &length)) {
            // The server's answers to the request for multichannel mode come
            // framed in packets: the viewer reads them so from its request on.
            if (type == 10)
                m_multiplexed = true;
            VSmartPtr<VOutputStream> stream = udp->streamForChannel(0);
            failed = !stream || stream->write(pending.data(), length).m_code < 0;
            // The hello itself was measured in the compact framing; only the record behind it is
            // read with varints.
            if (type == 0)
                varint = true;
            // Removes exactly one record, so that bytes which came in the same recv behind the
            // request are parsed as packets below.
            pending.erase(pending.begin(), pending.begin() + long(length));
        }
        if (!m_multiplexed)
            continue;
        std::vector<Packet> packets;
        size_t consumed = 0;
        if (!parsePackets(pending, &packets, &consumed))
            break;
        // An unfinished packet at the end stays in pending until more bytes arrive.
        pending.erase(pending.begin(), pending.begin() + long(consumed));
        for (const Packet& packet : packets) {
            // The viewer sends no control packets; the channels' data goes
            // on the channel's own stream.
            VSmartPtr<VOutputStream> stream
                = packet.type == 0 ? udp->streamForChannel(uint64_t(packet.channel)) : nullptr;
            if (stream && stream->write(packet.payload.data(), packet.payload.size()).m_code < 0)
                failed = true;
        }
    }
    if (m_outcome->output)
        m_outcome->output->close();
}

void BrokeredLink::close()
{
    // The order matters: the flag is raised first, then the shutdown and the cancel wake pumps
    // that are waiting, and only then are they joined.
    m_stopping = true;
    if (m_bridge >= 0)
        shutdown(m_bridge, SHUT_RDWR);
    if (m_outcome && m_outcome->input)
        m_outcome->input->cancel();
    if (m_down.joinable())
        m_down.join();
    if (m_up.joinable())
        m_up.join();
    // Closed only after the joins; earlier, a pump could use a descriptor number that had been
    // given to something else.
    if (m_bridge >= 0)
        ::close(m_bridge);
    if (m_viewerEnd >= 0)
        ::close(m_viewerEnd);
    // With the descriptors at -1 and the pointers empty, a second close finds nothing to do. The
    // mode, the failure text and the key stay until the next connect.
    m_bridge = -1;
    m_viewerEnd = -1;
    if (m_loop)
        (void)m_loop->stop();
    m_loop.reset();
    m_outcome = nullptr;
}

}

/*
 * Turns the incoming bytes of one connection into records and channel data and passes them on
 * through signals and channel handlers. The reader thread, or a caller of readOnce, repeats
 * readStep, which picks a plain record, a multiplexing socket or a packet stream as its source. On
 * the two multiplexed paths channel 0 carries control records and other channels go to registered
 * handlers. A recording is replayed through the packet stream path, paced by a playback clock. One
 * mutex guards the shared state and is let go while the reader waits for input, so the state has
 * to be checked again after such a gap.
 */
#include "Engine/KTP/KTPTransportSrc.h"

#include "Engine/KTP/KTPTransportChannelInfo.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Protocol/KTPControlPackets.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "Engine/KTP/Protocol/KTPRecordFraming.h"
#include "Engine/KTP/Protocol/KTPVersionHeader.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/io/MStreamSeeking.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/net/MMultichannelSource.h"
#include "foundation/net/MStreamSocketInfo.h"
#include "foundation/net/VSocket.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kModule[] = "KTPTransportSrc";
// Longest single wait, in seconds, while paused. waitWhilePaused looks at the state again after
// each one, so a missed wake-up costs at most about 10 ms.
constexpr double kPauseStep = 0.01;

// Ack timing and the time of the last data use this monotonic clock. Playback pacing asks
// m_clockSource instead, which setClockSource can replace, so values of the two should not be
// mixed.
int64_t nowMicroseconds() { return monotonicMicroseconds().m_timeMCS; }

// Both codes mean that the bytes so far are a valid beginning and more must arrive. Callers keep
// the buffer and read on, while other negative codes end the reading.
bool isIncomplete(int32_t code) { return code == kVResultIncomplete || code == kVResultInsufficientData; }

// Releases a locked mutex for a scope and takes it again at its end.
class VUnlocker {
public:
    // The calling thread must hold the mutex. Other threads may pause, drop or cancel the
    // transport during the scope, so code that goes on afterwards must not rely on state it looked
    // at before.
    explicit VUnlocker(VMutex& mutex) : m_mutex(mutex) { m_mutex.unlock(); }
    ~VUnlocker() { m_mutex.lock(); }
    VUnlocker(const VUnlocker&) = delete;
    VUnlocker& operator=(const VUnlocker&) = delete;

private:
    VMutex& m_mutex;
};

}

// Raises a signal of the transport with its mutex let go, as channel data
// reaches its handler: a listener (the protocol server) takes a lock of its
// own, under which it calls back into this transport. Only the reader thread
// changes the packet buffer, so the bytes being parsed stay put meanwhile.
template <class Signal, class... Args> void KTPTransportSrc::raise(Signal& signal, const Args&... arguments)
{
    VUnlocker unlocker(*m_mutex);
    signal.invoke(arguments...);
}

// Mutex and condition can be shared with the creator; whichever is null is replaced by an own one.
// Several methods call others that lock again, as cancel does with removeAllChannelHandlers, so a
// mutex handed in must let its holding thread take it repeatedly.
KTPTransportSrc::KTPTransportSrc(const VSmartPtr<KTPTransportDest>& dest, const VSmartPtr<VMutex>& mutex,
    const VSmartPtr<VCondition>& condition)
    : m_mutex(mutex ? mutex : newObject<VMutex>())
    , m_condition(condition ? condition : newObject<VCondition>())
    , m_dest(dest)
    , m_recordBuffer(VMutableData::data())
    , m_recordBody(VMutableData::data())
    , m_handlers(VMutableArray::array())
    , m_maxRecordLength(KTPRecordFraming::kDefaultMaxRecordLength)
    , m_clockSource(KTPClockSource::systemSource())
    , m_maxTrailerLength(kDefaultMaxTrailerLength)
{
}

// Cannot run while the reader thread is inside readerBody, because the body holds a reference
// until it returns.
KTPTransportSrc::~KTPTransportSrc() { logMessage(kModule, this, 3, "dtor"); }

void KTPTransportSrc::replaceStreams(const VSmartPtr<VInputStream>& input)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    logMessage(kModule, this, 3, "replacing transport streams");
    m_input = input;
    m_source = nullptr;
    m_sourceSocket = nullptr;
    // Part of a header read from the old stream must not become the beginning of a record on the
    // new one. m_readFilled is cleared likewise, since it promises that more bytes are ready on
    // the stream it was set for.
    m_headerCount = 0;
    m_readFilled = false;
    MStreamSocketInfo* socketInfo = vCast<MStreamSocketInfo>(input.get());
    VSmartPtr<VSocket> socket = socketInfo ? socketInfo->socket() : nullptr;
    // If the stream's socket does the multiplexing itself, packets are taken from the socket.
    // m_source is a plain pointer into that same object, so m_sourceSocket has to be kept with it
    // to hold it alive.
    if (MMultichannelSource* source = vCast<MMultichannelSource>(socket.get())) {
        m_sourceSocket = socket;
        m_source = source;
    }
}

void KTPTransportSrc::setVarintFraming()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    // The framing is looked up anew for each record, so a packet listener may call this while it
    // handles a record, and the very next record is read in the varint framing.
    m_varintFraming = true;
}

void KTPTransportSrc::setMultiplexed()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    // Takes effect at the next readStep. The direct path reads exactly one record and nothing
    // beyond it, so when a listener switches over during a record, the first packet byte is still
    // unread in the stream.
    m_multiplexed = true;
}

void KTPTransportSrc::setMaxRecordLength(int64_t length)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    // Bounds varint records read directly and the control records of channel 0. Compact records
    // read directly need no such check, as their two length bytes cannot exceed 65535.
    m_maxRecordLength = length;
}

void KTPTransportSrc::startReading()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    // Reading starts once: cancel leaves m_thread set, so a later call does nothing, nor does a
    // call on a stopped transport.
    if (m_thread || isStopped())
        return;
    m_thread = VThread::threadWithMember(this, &KTPTransportSrc::readerBody, "KTPTransportSrc", false);
    // The body owns this reference (see readerBody).
    retain();
    m_thread->start();
}

void KTPTransportSrc::pause()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    if (m_state != kStateRunning) {
        logMessage(kModule, this, 3, "transport in %d state, not pausing", int(m_state));
        return;
    }
    logMessage(kModule, this, 3, "pausing");
    m_state = kStatePaused;
    // Freezing the clock together with the state keeps the pause from counting as playback time.
    // Otherwise the packets of the paused span would all be overdue at resume and come out in a
    // burst.
    m_playbackClock.freeze(m_clockSource->nowMicroseconds());
}

void KTPTransportSrc::resume()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    // A replay that has reached its end stays paused for good, because m_endOfRecording refuses
    // the resume.
    if (m_state != kStatePaused || m_endOfRecording) {
        logMessage(kModule, this, 3, "transport in %d state, not resuming", int(m_state));
        return;
    }
    logMessage(kModule, this, 3, "resuming");
    m_state = kStateRunning;
    m_playbackClock.unfreeze(m_clockSource->nowMicroseconds());
    // Wakes a reader in waitWhilePaused or pacePacket, which would otherwise notice the change
    // only at the end of its wait step.
    m_condition->broadcast();
}

bool KTPTransportSrc::isPaused()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_state == kStatePaused;
}

int32_t KTPTransportSrc::state()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_state;
}

// Ends reading without cancelling the input stream, and leaves the channel handlers registered. A
// reader in the middle of a read holds its own reference to the stream, so clearing the members
// here does not pull it away. A cancelled transport keeps that state.
void KTPTransportSrc::dropStream()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    logMessage(kModule, this, 3, "drop stream");
    if (m_state != kStateCancelled)
        m_state = kStateDropped;
    m_input = nullptr;
    m_source = nullptr;
    m_sourceSocket = nullptr;
    m_condition->broadcast();
}

// Copies the stream and the thread under the mutex and cancels them after letting it go. The
// copies keep both alive even if dropStream clears the members meanwhile. A second call returns at
// once.
void KTPTransportSrc::cancel()
{
    VSmartPtr<VInputStream> input;
    VSmartPtr<VSocket> sourceSocket;
    VSmartPtr<VThread> thread;
    {
        VTMutexLocker<VMutex> locker(*m_mutex);
        if (m_state == kStateCancelled)
            return;
        logMessage(kModule, this, 3, "cancelling");
        input = m_input;
        sourceSocket = m_sourceSocket;
        m_state = kStateCancelled;
        thread = m_thread;
        removeAllChannelHandlers();
        m_condition->broadcast();
    }
    // Outside the mutex: a blocked read ends with -3 and the reader takes the
    // mutex to notice.
    if (input)
        input->cancel();
    if (thread)
        thread->cancel();
}

void KTPTransportSrc::addChannelHandler(int64_t channel, MKTPTransportCallback* handler, VObject* owner)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    logMessage(kModule, this, 3, "add handler for channel %d", int(channel));
    // Channel numbers are not checked for duplicates. The lookups stop at the first match, so a
    // second handler for a channel gets no data until the first is removed.
    m_handlers->addObject(newObject<KTPTransportChannelInfo>(channel, handler, owner));
}

// Removes the first entry with this handler; one registered for several channels needs a call for
// each. handleChannelData calls handlers with the mutex released and through its own reference, so
// an onData call already under way on the reader thread may still be running when this returns.
void KTPTransportSrc::removeChannelHandler(MKTPTransportCallback* handler)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    for (int64_t i = 0; i < m_handlers->count(); ++i) {
        auto* info = static_cast<KTPTransportChannelInfo*>(m_handlers->rawObjectAtIndex(i));
        if (info->handler.get() == handler) {
            logMessage(kModule, this, 3, "remove handler for channel %d", int(info->channel));
            m_handlers->removeObjectAtIndex(i);
            return;
        }
    }
}

void KTPTransportSrc::removeChannelHandler(int64_t channel)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    for (int64_t i = 0; i < m_handlers->count(); ++i) {
        auto* info = static_cast<KTPTransportChannelInfo*>(m_handlers->rawObjectAtIndex(i));
        if (info->channel == channel) {
            m_handlers->removeObjectAtIndex(i);
            return;
        }
    }
}

// Returns a counted reference, or null for an unknown channel, so the caller can go on using the
// entry after another thread has removed it.
VSmartPtr<KTPTransportChannelInfo> KTPTransportSrc::channelInfo(int64_t channel)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    for (int64_t i = 0; i < m_handlers->count(); ++i) {
        auto* info = static_cast<KTPTransportChannelInfo*>(m_handlers->rawObjectAtIndex(i));
        if (info->channel == channel)
            return VSmartPtr<KTPTransportChannelInfo>(info);
    }
    return nullptr;
}

void KTPTransportSrc::removeAllChannelHandlers()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    m_handlers->removeAllObjects();
}

int64_t KTPTransportSrc::lastDataTime()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_lastDataTime;
}

int64_t KTPTransportSrc::bytesReceived()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_bytesReceived;
}

bool KTPTransportSrc::isAcking()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_acking;
}

int64_t KTPTransportSrc::ackInterval()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_ackInterval;
}

bool KTPTransportSrc::usesVarintFraming()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_varintFraming;
}

bool KTPTransportSrc::isMultiplexed()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_multiplexed;
}

// Runs one step on the calling thread. It must not be used beside a running reader thread: the
// buffers are filled and parsed with the mutex released, on the understanding that a single thread
// reads.
VResult KTPTransportSrc::readOnce(double timeout)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return readStep(timeout);
}

void KTPTransportSrc::readerBody()
{
    // The reference taken in startReading: the transport lives while its
    // thread runs.
    VSmartPtr<KTPTransportSrc> protectedThis = VSmartPtr<KTPTransportSrc>::adopt(this);
    {
        VTMutexLocker<VMutex> locker(*m_mutex);
        while (!isStopped()) {
            // The time limit makes the loop come back regularly to look at the state even when the
            // peer is silent. A step that merely timed out counts as success.
            VResult result = readStep(kReadStepTimeout);
            // Any failure, the end of the stream included, is reported once and ends the thread.
            // When the transport was stopped on purpose the error is only a consequence of that,
            // so no signal is raised.
            if (result < 0 && !isStopped()) {
                raise(readerFailureSignal, result);
                break;
            }
            waitWhilePaused();
        }
    }
    logMessage(kModule, this, 3, "thread finished");
}

// Called with the mutex held; the condition gives it up during each wait, so that resume,
// dropStream and cancel can get in. Any state other than paused ends the loop, so the caller has
// to find out for itself whether the transport still runs.
void KTPTransportSrc::waitWhilePaused()
{
    while (m_state == kStatePaused)
        (void)m_condition->wait(m_mutex.get(), kPauseStep);
}

// Does one unit of work and returns 0 also when nothing arrived. The mode is chosen anew on each
// call, which lets a listener change the framing or switch to multiplexed packets between two
// records.
VResult KTPTransportSrc::readStep(double timeout)
{
    if (isStopped())
        return kVResultCancelled;
    if (!m_multiplexed)
        return readRecordDirect(timeout);
    if (m_source)
        return readPacketsFromSource(timeout);
    return readPacketsFromStream(timeout);
}

// The body points into a buffer that the reader reuses after the call. A listener that needs the
// bytes later has to copy them.
void KTPTransportSrc::raisePacket(int32_t type, const uint8_t* body, uint64_t length)
{
    VUnlocker unlocker(*m_mutex);
    packetSignal.invoke(type, body, length);
}

VResult KTPTransportSrc::readRecordDirect(double timeout)
{
    VSmartPtr<VInputStream> input = m_input;
    if (!input)
        return kVResultFail;
    input->setReadTimeout(timeout);
    return m_varintFraming ? readVarintRecord(input) : readCompactRecord(input);
}

VResult KTPTransportSrc::readCompactRecord(const VSmartPtr<VInputStream>& input)
{
    uint64_t got = 0;
    VResult result;
    {
        VUnlocker unlocker(*m_mutex);
        // Asks only for the bytes still lacking: if 3 of 4 header bytes came before a time-out,
        // the next attempt reads 1 byte behind them.
        result = input->readFully(m_header + m_headerCount, KTPRecordFraming::kCompactHeaderLength - m_headerCount,
            &got);
    }
    if (isStopped())
        return kVResultCancelled;
    if (result == kVResultTimeout) {
        // The bytes of the header that came stay for the next attempt.
        m_headerCount += got;
        return kVResultOK;
    }
    if (result < 0)
        return result;
    m_headerCount = 0;
    // Type and length are 16-bit values with the low byte first. The header 02 01 05 00 gives type
    // 258 and a body of 5 bytes.
    int32_t type = int32_t(uint32_t(m_header[0]) | (uint32_t(m_header[1]) << 8));
    int64_t length = int64_t(uint32_t(m_header[2]) | (uint32_t(m_header[3]) << 8));
    V_RETURN_IF_FAILED(readRecordBody(input, length));
    raisePacket(type, m_recordBody->bytes(), m_recordBody->length());
    return kVResultOK;
}

// Reads exactly the given length into m_recordBody, replacing the previous record. The bytes
// arrive with the mutex released, which works because only the reading thread touches this buffer.
VResult KTPTransportSrc::readRecordBody(const VSmartPtr<VInputStream>& input, int64_t length)
{
    m_recordBody->setLength(uint64_t(length));
    if (!length)
        return kVResultOK;
    VResult result;
    {
        VUnlocker unlocker(*m_mutex);
        result = input->readFully(m_recordBody->mutableBytes(), uint64_t(length), nullptr);
    }
    if (V_FAILED(result))
        return result;
    if (isStopped())
        return kVResultCancelled;
    return kVResultOK;
}

// The length prefix is read one byte at a time and parsed again after each byte, because its size
// is not known beforehand and a larger read could swallow bytes of the body. m_header and
// m_headerCount carry an unfinished prefix over to the next call after a time-out.
VResult KTPTransportSrc::readVarintRecord(const VSmartPtr<VInputStream>& input)
{
    int64_t length = 0;
    for (;;) {
        VReadByteBuffer reader { m_header, m_headerCount, 0 };
        if (m_headerCount && VReadByteBuffer::readVarInt64(reader, &length) == kVResultOK)
            break;
        if (m_headerCount >= uint64_t(kVarIntMaxLength)) {
            logMessage(kModule, this, 1, "bad varint");
            m_headerCount = 0;
            return kVResultFail;
        }
        uint64_t got = 0;
        VResult result;
        {
            VUnlocker unlocker(*m_mutex);
            result = input->readFully(m_header + m_headerCount, 1, &got);
        }
        if (isStopped())
            return kVResultCancelled;
        // A time-out keeps the bytes read so far; the thread tries again.
        if (result == kVResultTimeout)
            return kVResultOK;
        if (result < 0)
            return result;
        ++m_headerCount;
    }
    m_headerCount = 0;
    // The length comes from the peer, so it is checked before readRecordBody sizes the buffer by
    // it.
    if (!KTPRecordFraming::isValidRecordLength(length, m_maxRecordLength)) {
        logMessage(kModule, this, 1, "bad record length %lld", (long long)length);
        return kVResultFail;
    }
    V_RETURN_IF_FAILED(readRecordBody(input, length));
    int32_t type = 0;
    uint64_t typeLength = 0;
    if (KTPRecordFraming::parseVarintType(m_recordBody->bytes(), m_recordBody->length(), &type, &typeLength) < 0) {
        logMessage(kModule, this, 1, "bad record type");
        return kVResultFail;
    }
    // The length prefix covers the type as well as the body. With a prefix of 10 and a type that
    // takes 1 byte, the listener gets the remaining 9 bytes.
    raisePacket(type, m_recordBody->bytes() + typeLength, m_recordBody->length() - typeLength);
    return kVResultOK;
}

VResult KTPTransportSrc::readPacketsFromSource(double timeout)
{
    // The local reference keeps the socket, and with it the object behind the plain source
    // pointer, alive if dropStream clears the members while the mutex is released.
    VSmartPtr<VSocket> socket = m_sourceSocket;
    MMultichannelSource* source = m_source;
    VResult result;
    {
        VUnlocker unlocker(*m_mutex);
        result = socket->waitReadable(timeout);
    }
    if (isStopped())
        return kVResultCancelled;
    if (result == kVResultSocketEmpty || result == kVResultTimeout)
        return kVResultOK;
    if (result < 0)
        return result;
    uint8_t buffer[kReadLength];
    int64_t channel = 0;
    uint64_t count = 0;
    result = source->read(&channel, buffer, sizeof buffer, &count);
    if (result == kVResultSocketEmpty)
        return kVResultOK;
    if (result < 0)
        return result;
    (void)handleChannelData(channel, buffer, count);
    return kVResultOK;
}

// Waits for input, sends a flight record if one is due, then reads at most kReadLength bytes
// behind the unparsed rest and handles each complete packet.
VResult KTPTransportSrc::readPacketsFromStream(double timeout)
{
    VSmartPtr<VInputStream> input = m_input;
    if (!input)
        return kVResultFail;
    bool ackDue = m_acking && m_ackInterval > 0;
    if (ackDue) {
        // Shortens the wait so that a flight record goes out on time on a silent connection. With
        // the last one at 1000000, an interval of 500000 and a clock of 1300000, 200000
        // microseconds are left and the wait is at most 0.2 seconds.
        int64_t left = m_lastFlightRecordTime + m_ackInterval - nowMicroseconds();
        double untilDue = left > 0 ? double(left) / 1000000.0 : 0.0;
        if (untilDue < timeout)
            timeout = untilDue;
    }
    VResult waited = kVResultOK;
    // If the last read filled its whole length, more bytes are probably ready, so the stream is
    // read again without waiting first.
    if (!m_readFilled) {
        VUnlocker unlocker(*m_mutex);
        waited = input->waitReadable(timeout);
    }
    if (isStopped())
        return kVResultCancelled;
    int64_t now = nowMicroseconds();
    // Placed before the time-out return below, so that the peer gets its figures even when no data
    // came.
    if (m_acking && m_ackInterval > 0 && now - m_lastFlightRecordTime > m_ackInterval) {
        m_lastFlightRecordTime = now;
        if (m_dest)
            (void)m_dest->sendFlightRecord(m_bytesReceived, m_lastDataTime, now);
    }
    if (waited == kVResultSocketEmpty || waited == kVResultTimeout)
        return kVResultOK;
    if (waited < 0)
        return waited;
    uint64_t old = m_packetLength;
    // The storage only grows (to a packet and one read at most), so that a
    // packet that fills it up again costs no new allocation.
    if (m_packetBuffer.size() < old + kReadLength)
        m_packetBuffer.resize(old + kReadLength);
    uint64_t count = 0;
    VResult result;
    {
        VUnlocker unlocker(*m_mutex);
        result = input->read(m_packetBuffer.data() + old, kReadLength, &count);
    }
    // A stream may hand over its last bytes with the end (the record
    // stream of an encrypted session does): they are packets the peer sent
    // before it closed, and are handled before the end is reported.
    const bool endedWithBytes = result == kVResultEOF && count > 0;
    if (result < 0 && !endedWithBytes)
        count = 0;
    // m_packetLength counts the valid bytes, while the size of m_packetBuffer is only its capacity
    // and may be larger.
    m_packetLength = old + count;
    m_readFilled = result >= 0 && count == kReadLength;
    if (isStopped())
        return kVResultCancelled;
    if (result == kVResultSocketEmpty || result == kVResultTimeout)
        return kVResultOK;
    if (result < 0 && !endedWithBytes)
        return result;
    VResult parsed = parsePacketBuffer();
    // At the end of the stream an unfinished last packet can no longer be completed, so the end is
    // reported. A real parse error takes precedence over it.
    if (endedWithBytes)
        return parsed < 0 && !isIncomplete(parsed) ? parsed : VResult(kVResultEOF);
    if (isIncomplete(parsed))
        return kVResultOK;
    return parsed;
}

// Handles packets from the front of the buffer until one is unfinished or fails. Its result is
// that of the last step, so an incomplete code is the normal outcome when a packet is cut off at
// the end.
VResult KTPTransportSrc::parsePacketBuffer()
{
    uint64_t offset = 0;
    VResult result = kVResultOK;
    // Only this thread changes the buffer, so its bytes stay put while the
    // mutex is released for a handler.
    while ((m_state == kStateRunning || m_state == kStatePaused) && offset < m_packetLength) {
        const uint8_t* bytes = m_packetBuffer.data() + offset;
        KTPPacketHeader header;
        result = KTPPacket::parseHeader(bytes, m_packetLength - offset, KTPPacket::kMaxPayloadLength, &header);
        if (result < 0) {
            if (!isIncomplete(result))
                logMessage(kModule, this, 1, "bad packet header");
            break;
        }
        // Only recorded packets of a playback carry a time to wait for; others are handled as soon
        // as they are parsed.
        if (m_playback && header.isRecorded()) {
            result = pacePacket(header.timestamp);
            if (result < 0)
                break;
        }
        result = handlePacket(header, bytes + header.headerLength);
        if (result < 0)
            break;
        // Moves on only after the packet was handled, so a packet whose handling failed or whose
        // pacing was cancelled stays in the buffer.
        offset += header.headerLength + uint64_t(header.length);
        waitWhilePaused();
    }
    if (offset) {
        // The unread rest moves to the front for the next read to extend. With 100 bytes holding
        // two packets of 40, offset is 80 and the last 20 bytes move down. The regions may
        // overlap, which memmove allows.
        memmove(m_packetBuffer.data(), m_packetBuffer.data() + offset, size_t(m_packetLength - offset));
        m_packetLength -= offset;
    }
    return result;
}

VResult KTPTransportSrc::handlePacket(const KTPPacketHeader& header, const uint8_t* payload)
{
    if (header.type == KTPC_ChannelData || header.type == KTPC_RecordedChannelData)
        return handleChannelData(header.channel, payload, uint64_t(header.length));
    return handleControlPacket(header, payload);
}

VResult KTPTransportSrc::handleChannelData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    // Counts payload bytes without packet headers, on channel 0 and on channels without a handler
    // too. This total and the time go to the peer in flight records.
    m_bytesReceived += int64_t(length);
    m_lastDataTime = nowMicroseconds();
    if (channel == 0) {
        m_recordBuffer->appendBytes(bytes, length);
        VResult result = splitControlRecords();
        // A control record may span several packets, so an unfinished one is no error. The code
        // must not be passed on: parsePacketBuffer would leave this packet in its buffer, and the
        // next round would append the same bytes to m_recordBuffer again.
        return isIncomplete(result) ? VResult(kVResultOK) : result;
    }
    VSmartPtr<MKTPTransportCallback> handler;
    for (int64_t i = 0; i < m_handlers->count(); ++i) {
        auto* info = static_cast<KTPTransportChannelInfo*>(m_handlers->rawObjectAtIndex(i));
        if (info->channel == channel) {
            handler = info->handler;
            break;
        }
    }
    if (!handler) {
        logMessage(kModule, this, 3, "ignoring channel data on unknown channel %d", int(channel));
        return kVResultOK;
    }
    VUnlocker unlocker(*m_mutex);
    handler->onData(channel, bytes, length);
    return kVResultOK;
}

// Passes on each complete record in m_recordBuffer and keeps an unfinished one for the next packet
// of channel 0. The processed bytes are removed together after the loop, since bodies handed to
// listeners point into the buffer.
VResult KTPTransportSrc::splitControlRecords()
{
    uint64_t offset = 0;
    VResult result = kVResultOK;
    while ((m_state == kStateRunning || m_state == kStatePaused) && offset < m_recordBuffer->length()) {
        KTPRecord record;
        result = KTPRecordFraming::parse(m_varintFraming, m_recordBuffer->bytes() + offset,
            m_recordBuffer->length() - offset, m_maxRecordLength, &record);
        if (result < 0) {
            if (!isIncomplete(result))
                logMessage(kModule, this, 1, "bad control record");
            break;
        }
        // Only this thread changes the buffer while the mutex is released.
        raisePacket(record.type, m_recordBuffer->bytes() + offset + record.bodyOffset, record.bodyLength);
        offset += record.totalLength;
        waitWhilePaused();
    }
    if (offset)
        m_recordBuffer->deleteBytesInRange(0, offset);
    return result;
}

// A failure returned here travels up through parsePacketBuffer and readStep and ends the reader
// thread with the failure signal. Unknown types are therefore skipped with success, which lets a
// peer send types this side does not know.
VResult KTPTransportSrc::handleControlPacket(const KTPPacketHeader& header, const uint8_t* payload)
{
    uint64_t length = uint64_t(header.length);
    // The packet is complete: a payload too short for its type cannot grow,
    // and skipping it would leave the peer waiting for an answer.
    auto tooShort = [&]() -> VResult {
        logMessage(kModule, this, 1, "bad ktpc packet type %d, length %d", int(header.type), int(length));
        return kVResultFail;
    };
    switch (header.type) {
    case KTPC_AckRequest: {
        KTPCAckRequest request;
        if (request.decode(payload, length) < 0) {
            logMessage(kModule, this, 1, "bad ack request");
            return kVResultFail;
        }
        if (request.interval == -1) {
            logMessage(kModule, this, 2, "ack request - no acking");
            m_acking = false;
            m_ackInterval = -1;
            return kVResultOK;
        }
        // Intervals are microseconds. Small positive ones are raised to kMinAckInterval, so that a
        // peer cannot demand a flood of flight records. Zero marks acking as on but sends no timed
        // records, as those need an interval above 0.
        int64_t interval = request.interval;
        if (interval > 0 && interval < kMinAckInterval)
            interval = kMinAckInterval;
        logMessage(kModule, this, 2, "ack request - every %d ms", int(interval / 1000));
        m_acking = true;
        m_ackInterval = interval;
        return kVResultOK;
    }
    case KTPC_FlightRecord: {
        KTPCFlightRecord record;
        // Flight records only feed statistics, so one that cannot be decoded is dropped and the
        // connection goes on.
        if (record.decode(payload, length) == kVResultOK && m_dest)
            m_dest->onFlightRecord(record);
        return kVResultOK;
    }
    case KTPC_NetInfoRequest: {
        KTPCNetInfoRequest request;
        if (request.decode(payload, length) < 0)
            return tooShort();
        raise(netInfoRequestSignal, request.interval);
        return kVResultOK;
    }
    case KTPC_ProxyRate: {
        if (!m_dest)
            return kVResultOK;
        KTPCProxyRate rate;
        if (rate.decode(payload, length) < 0)
            return tooShort();
        m_dest->onProxyRate(rate.rtt, rate.rate, rate.buffered);
        return kVResultOK;
    }
    case KTPC_Credentials: {
        KTPCCredentials credentials;
        if (credentials.decode(payload, length) < 0)
            return tooShort();
        raise(credentialsSignal, int32_t(credentials.method), credentials.dictionary);
        return kVResultOK;
    }
    case KTPC_AskAuthResult: {
        KTPCAskAuthResult answer;
        if (answer.decode(payload, length) < 0)
            return tooShort();
        raise(askAuthResultSignal, int32_t(answer.result));
        return kVResultOK;
    }
    case KTPC_ChannelPriority: {
        KTPCChannelPriority priority;
        if (priority.decode(payload, length) < 0)
            return tooShort();
        raise(channelPrioritySignal, priority.channel, int32_t(priority.priority));
        return kVResultOK;
    }
    case KTPC_InjectSAS:
        raise(sasRequestSignal);
        return kVResultOK;
    case KTPC_StateChange: {
        KTPCStateChange change;
        if (change.decode(payload, length) < 0)
            return tooShort();
        raise(stateChangeSignal, change.state != 0, change.text);
        return kVResultOK;
    }
    case KTPC_CurtainStatus: {
        KTPCCurtainStatus status;
        if (status.decode(payload, length) < 0)
            return tooShort();
        raise(curtainStatusSignal, status.locked, status.flag, int32_t(status.result));
        return kVResultOK;
    }
    case KTPC_QueryCurtainStatus:
        logMessage(kModule, this, 2, "query curtain mode status");
        raise(queryCurtainStatusSignal);
        return kVResultOK;
    case KTPC_PeerInfo: {
        KTPCPeerInfo info;
        (void)info.decode(payload, length);
        // The dictionary decides, not the result of decode: without one the packet is logged and
        // skipped.
        if (!info.dictionary) {
            logMessage(kModule, this, 1, "Bad peer info");
            return kVResultOK;
        }
        logMessage(kModule, this, 2, "Got peer info");
        raise(peerInfoSignal, info.dictionary);
        return kVResultOK;
    }
    case KTPC_RecordedChannelOpen:
    case KTPC_RecordedChannelClose:
    case KTPC_RecordedMarker:
    case KTPC_RecordingEnd:
        if (m_playback)
            return handleRecordedPacket(header, payload);
        // Only a recording being played back may open channels, set markers
        // or end; from a live peer they would let it pause this transport for
        // good.
        logMessage(kModule, this, 1, "ignoring recorded packet type %d on a live connection", int(header.type));
        return kVResultOK;
    default:
        logMessage(kModule, this, 2, "unknown ktpc packet type %d, ignoring", int(header.type));
        return kVResultOK;
    }
}

void KTPTransportSrc::setMaxTrailerLength(int64_t length)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    m_maxTrailerLength = length;
}

void KTPTransportSrc::setClockSource(const VSmartPtr<KTPClockSource>& source)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    m_clockSource = source ? source : KTPClockSource::systemSource();
}

bool KTPTransportSrc::isPlayback()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_playback;
}

// The information is read completely before anything is changed, so a bad recording leaves the
// current stream and both output values as they were. Every failure is reported as the same code.
// The trailer may come back null if its property list is not a dictionary.
VResult KTPTransportSrc::openPlayback(const VSmartPtr<VInputStream>& input, KTPVersionHeader* version,
    VSmartPtr<VDictionary>* trailer)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    KTPVersionHeader header;
    VSmartPtr<VDictionary> dictionary;
    VResult result = input ? readPlaybackInfo(input.get(), &header, &dictionary) : VResult(kVResultFail);
    if (result < 0) {
        logMessage(kModule, this, 1, "bad playback info");
        return kResultBadPlaybackInfo;
    }
    if (version)
        *version = header;
    if (trailer)
        *trailer = dictionary;
    replaceStreams(input);
    m_multiplexed = true;
    m_playback = true;
    return kVResultOK;
}

// Expects the version header first, then the packets, the trailer and, in the last 4 bytes, the
// trailer's length. The stream must be seekable, and on success it stands right behind the version
// header, where the packets begin.
VResult KTPTransportSrc::readPlaybackInfo(VInputStream* input, KTPVersionHeader* version,
    VSmartPtr<VDictionary>* trailer)
{
    uint8_t bytes[KTPVersionHeader::kEncodedLength];
    V_RETURN_IF_FAILED(input->readFully(bytes, sizeof bytes, nullptr));
    V_RETURN_IF_FAILED(version->decode(bytes, sizeof bytes));
    MStreamSeeking* seeking = vCast<MStreamSeeking>(input);
    if (!seeking)
        return kVResultFail;
    int64_t position = seeking->offset();
    int64_t size = seeking->seekToEnd();
    if (position < 0 || size < 4)
        return kVResultFail;
    V_RETURN_IF_FAILED(seeking->seekToOffset(size - 4));
    uint8_t lengthBytes[4];
    V_RETURN_IF_FAILED(input->readFully(lengthBytes, sizeof lengthBytes, nullptr));
    // The low byte comes first, so 64 00 00 00 is a length of 100. The unsigned arithmetic keeps
    // the value from becoming negative. In a file of 1000 bytes that trailer starts at 1000 - 4 -
    // 100 = 896.
    int64_t length = int64_t(uint32_t(lengthBytes[0]) | (uint32_t(lengthBytes[1]) << 8)
        | (uint32_t(lengthBytes[2]) << 16) | (uint32_t(lengthBytes[3]) << 24));
    // The trailer lies behind the version header and is bounded before it is
    // allocated.
    if (length > size - 4 - position || length > m_maxTrailerLength) {
        logMessage(kModule, this, 1, "bad header");
        return kVResultFail;
    }
    V_RETURN_IF_FAILED(seeking->seekToOffset(size - 4 - length));
    std::vector<uint8_t> body(static_cast<size_t>(length));
    if (length)
        V_RETURN_IF_FAILED(input->readFully(body.data(), uint64_t(length), nullptr));
    uint64_t offset = 0;
    int64_t tag = 0;
    if (KTPPacket::readVarint(body.data(), uint64_t(length), &offset, &tag) < 0 || tag != 2)
        V_RETURN_IF_FAILED(VResult(kResultBadTrailerTag));
    VSmartPtr<VObject> list = VPropertyList::propertyListWithBytes(body.data() + offset, uint64_t(length) - offset);
    if (VDictionary* dictionary = vCast<VDictionary>(list.get()))
        *trailer = VSmartPtr<VDictionary>(dictionary);
    V_RETURN_IF_FAILED(seeking->seekToOffset(position));
    return kVResultOK;
}

VResult KTPTransportSrc::setPlaybackSpeed(int64_t numerator, int64_t denominator)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    VResult result = m_playbackClock.setSpeed(numerator, denominator, m_clockSource->nowMicroseconds());
    if (result < 0) {
        logMessage(kModule, this, 1, "bad playback speed %lld/%lld", (long long)numerator, (long long)denominator);
        return result;
    }
    // Wakes pacePacket, whose current wait was worked out with the old speed.
    m_condition->broadcast();
    return kVResultOK;
}

int64_t KTPTransportSrc::playbackClock()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_playbackClock.value(m_clockSource->nowMicroseconds());
}

// Holds a recorded packet back until the playback clock reaches its timestamp. The first such
// packet starts the clock at its own timestamp and is therefore due at once, whatever time the
// recording begins with.
VResult KTPTransportSrc::pacePacket(int64_t timestamp)
{
    m_lastRecordedTimestamp = timestamp;
    if (!m_playbackClock.isRunning()) {
        int64_t now = m_clockSource->nowMicroseconds();
        m_playbackClock.start(timestamp, now);
        logMessage(kModule, this, 3, "play reset ts %f clock %f", double(timestamp) / 1000000.0,
            double(m_playbackClock.value(now)) / 1000000.0);
    }
    // A paused transport keeps waiting with its clock frozen, so that no
    // packet runs ahead of its time while the owner holds the replay.
    while (m_state == kStateRunning || m_state == kStatePaused) {
        // Timestamps come from the recording and may be extreme, so the difference is taken in 128
        // bits, where it cannot overflow. With timestamp 5000000 and the clock at 4400000, 600000
        // microseconds of playback time are left.
        __int128 left = __int128(timestamp) - m_playbackClock.value(m_clockSource->nowMicroseconds());
        if (left < 1)
            break;
        // Long gaps are waited out in steps of at most kPlaybackWaitStep, and the time left is
        // worked out anew after each. While paused the clock stands still, so no due time can be
        // computed and the full step is used.
        double seconds = kPlaybackWaitStep;
        if (m_state == kStateRunning)
            seconds = std::min(m_playbackClock.wallSeconds(int64_t(std::min<__int128>(left, INT64_MAX))),
                kPlaybackWaitStep);
        m_clockSource->wait(m_condition.get(), m_mutex.get(), seconds);
    }
    if (isStopped())
        return kVResultCancelled;
    int64_t now = m_clockSource->nowMicroseconds();
    // If the replay has fallen behind by more than kPlaybackMaxLag, the clock is set back to this
    // packet. The following packets then keep their recorded spacing instead of rushing out to
    // catch up.
    if (!m_playbackClock.isFrozen() && __int128(m_playbackClock.value(now)) - timestamp > kPlaybackMaxLag)
        m_playbackClock.start(timestamp, now);
    return kVResultOK;
}

// Reached only during playback, through handleControlPacket. A channel open or close that cannot
// be decoded is logged and skipped, so the replay goes on without it.
VResult KTPTransportSrc::handleRecordedPacket(const KTPPacketHeader& header, const uint8_t* payload)
{
    uint64_t length = uint64_t(header.length);
    switch (header.type) {
    case KTPC_RecordedChannelOpen: {
        KTPCRecordedChannelOpen open;
        if (open.decode(payload, length) < 0) {
            logMessage(kModule, this, 1, "failed to parse KTPC_RecordedChannelOpen");
            return kVResultOK;
        }
        recordedChannelOpenSignal.invoke(open.channel, open.parameters);
        return kVResultOK;
    }
    case KTPC_RecordedChannelClose: {
        KTPCRecordedChannelClose close;
        if (close.decode(payload, length) < 0) {
            logMessage(kModule, this, 1, "failed to parse KTPC_RecordedChannelClose");
            return kVResultOK;
        }
        recordedChannelCloseSignal.invoke(close.channel);
        return kVResultOK;
    }
    case KTPC_RecordedMarker:
        recordedMarkerSignal.invoke();
        return kVResultOK;
    default:
        // The default case is the end of the recording, the only other type passed in here. The
        // flag makes resume refuse, and the pause then holds the reader in waitWhilePaused right
        // behind this packet, so the trailer that follows in the file is not parsed as packets.
        m_endOfRecording = true;
        pause();
        recordingEndSignal.invoke();
        return kVResultOK;
    }
}

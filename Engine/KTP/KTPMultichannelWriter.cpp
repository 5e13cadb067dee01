/*
 * One thread drains a control queue and the channel streams into a single output as KTP packets.
 * Producers copy bytes into a stream, or whole packets into the control queue, and wake the
 * thread; it sends control packets first, then channel data chunk by chunk, with waiting control
 * packets let in after each chunk. The mutex shared with the streams guards the writer's state but
 * is released around each output write, so queues, tables and the cancelled flag may have changed
 * when a write returns. Running totals noted for sent chunks are matched with the peer's flight
 * records to work out round-trip time and receive rate.
 */
#include "Engine/KTP/KTPMultichannelWriter.h"

#include "Engine/KTP/KTPMultichannelDest.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/io/MOutputStreamGather.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"

namespace {

constexpr char kModule[] = "KTPMultichnlWrt";

int64_t nowMicroseconds() { return monotonicMicroseconds().m_timeMCS; }

// The length of the longest run of whole packets at the front of the queue
// that fits limit bytes; -1 when the front is no packet.
int64_t wholePacketRun(const uint8_t* bytes, uint64_t length, uint64_t limit)
{
    // With packets of 40, 50 and 30 bytes and a limit of 100, run goes 0, 40, 90 and stops, since
    // 120 would pass the limit. An empty queue gives 0.
    uint64_t run = 0;
    while (run < length) {
        KTPPacketHeader header;
        VResult result = KTPPacket::parseHeader(bytes + run, length - run, int64_t(limit), &header);
        // Good packets ahead of an unreadable one are still returned; the next call then finds it
        // at the front and answers -1.
        if (result < 0)
            return run ? int64_t(run) : -1;
        uint64_t packet = header.headerLength + uint64_t(header.length);
        if (run + packet > limit)
            break;
        run += packet;
    }
    return int64_t(run);
}

}

KTPMultichannelWriter::KTPMultichannelWriter(const VSmartPtr<VOutputStream>& output)
    : m_mutex(newObject<KTPMultichannelLock>())
    , m_output(output)
{
    // Room for the longest header and a full chunk: the payload lands at a fixed offset, and the
    // header is fitted in before it once its length is known.
    m_packet.resize(KTPPacket::kMaxHeaderLength + KTPPacket::kMaxChunkLength);
    m_statisticsTime = nowMicroseconds();
}

KTPMultichannelWriter::~KTPMultichannelWriter()
{
    logMessage(kModule, this, 3, "dtor");
    // A started thread holds its own reference, so its body is no longer using the writer here.
    // The mutex keeps a producer in wakeWriter from using the back pointer while it is being
    // cleared.
    VTMutexLocker<VMutex> locker(*m_mutex);
    // Streams may outlive the writer; they must not wake it any more.
    for (const VSmartPtr<KTPMultichannelDest>& stream : m_streams)
        stream->detachFromWriter();
}

void KTPMultichannelWriter::start()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    // m_thread is not reset, so the thread starts at most once, and not at all after cancel.
    if (m_thread || m_cancelled)
        return;
    m_thread = VThread::threadWithMember(this, &KTPMultichannelWriter::threadBody, "KTPMultichannelWriter", false);
    // The body owns this reference (see threadBody).
    retain();
    // The reference must be taken before this, because the body adopts it as its first act.
    m_thread->start();
}

VSmartPtr<KTPMultichannelDest> KTPMultichannelWriter::channelStream(int64_t channel)
{
    // Search and insertion share one lock, so two callers asking for the same new channel get the
    // same stream.
    VTMutexLocker<VMutex> locker(*m_mutex);
    for (size_t i = 0; i < m_channels.size(); ++i) {
        if (m_channels[i] == channel)
            return m_streams[i];
    }
    VSmartPtr<KTPMultichannelDest> stream
        = newObject<KTPMultichannelDest>(this, m_mutex, channel, KTPMultichannelDest::kInitialRingSize);
    // A stream made after cancel is closed from the start, as all others are.
    if (m_cancelled)
        stream->close();
    // The two tables run in parallel: entry i of one belongs to entry i of the other, so both must
    // grow together.
    m_channels.push_back(channel);
    m_streams.push_back(stream);
    return stream;
}

VSmartPtr<VOutputStream> KTPMultichannelWriter::streamForChannel(uint64_t channel)
{
    // Channels are kept as signed numbers; a larger value would turn negative in the cast.
    if (channel > uint64_t(INT64_MAX))
        return nullptr;
    return channelStream(int64_t(channel));
}

VResult KTPMultichannelWriter::writeMessage(int32_t, const void*, uint64_t, double) { return kVResultFail; }

VResult KTPMultichannelWriter::queueControlPacket(const void* bytes, uint64_t length)
{
    // All packets are checked before any is queued, so a bad second packet also keeps the first
    // out. The mutex is not needed yet, as only the caller's bytes are read.
    const uint8_t* packets = static_cast<const uint8_t*>(bytes);
    // Every packet must be whole and short enough to leave the queue.
    for (uint64_t position = 0; position < length;) {
        KTPPacketHeader header;
        VResult result = KTPPacket::parseHeader(packets + position, length - position, KTPPacket::kMaxPayloadLength,
            &header);
        if (result < 0)
            return kVResultFail;
        uint64_t packet = header.headerLength + uint64_t(header.length);
        // sendControlQueue takes runs of at most this length. A longer packet would never fit one
        // and would hold up everything queued behind it.
        if (packet > KTPPacket::kMaxControlPacketLength) {
            logMessage(kModule, this, 1, "control packet of %llu bytes refused", (unsigned long long)packet);
            return kVResultOverflow;
        }
        position += packet;
    }
    VTMutexLocker<VMutex> locker(*m_mutex);
    if (m_cancelled)
        return kVResultCancelled;
    // Acknowledgements and figures the peer's pace would pile up are
    // refused past the bound; the next ones carry the news again.
    if (m_controlQueue.size() + length > kMaxControlQueueBytes) {
        logMessage(kModule, this, 1, "control queue full, %llu bytes refused", (unsigned long long)length);
        return kVResultOverflow;
    }
    m_controlQueue.insert(m_controlQueue.end(), packets, packets + length);
    wake();
    return kVResultOK;
}

void KTPMultichannelWriter::setBufferLimits(int64_t perChannel, int64_t perConnection)
{
    // A limit below 1 becomes 1, because with no room at all a waiting producer would never get a
    // byte in. The limits are atomic, so producers read them without the writer's mutex and a
    // waiting one sees the new value at its next recheck.
    m_mutex->channelLimit.store(perChannel > 0 ? perChannel : 1);
    m_mutex->sessionLimit.store(perConnection > 0 ? perConnection : 1);
}

void KTPMultichannelWriter::setFlightTracking(bool on)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    m_flightTracking = on;
}

bool KTPMultichannelWriter::isFlightTracking()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_flightTracking;
}

void KTPMultichannelWriter::wake()
{
    // Call with the writer's mutex held. The flag keeps a wake-up that arrives while the thread is
    // busy writing and not waiting on the condition, where the broadcast alone would be lost.
    m_workPending = true;
    m_condition.broadcast();
}

void KTPMultichannelWriter::cancel()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    if (m_cancelled)
        return;
    logMessage(kModule, this, 3, "cancelling");
    // Closing the streams releases producers waiting for space, who would otherwise wait on a
    // thread that is about to stop. Each close takes this mutex again, which works because it is
    // recursive.
    for (const VSmartPtr<KTPMultichannelDest>& stream : m_streams)
        stream->close();
    m_cancelled = true;
    if (m_thread)
        m_thread->cancel();
    // The thread may be waiting for work; once woken it sees m_cancelled and leaves its loop.
    m_condition.broadcast();
}

void KTPMultichannelWriter::reportFailure(int32_t code)
{
    // The thread calls this with the mutex held, so a handler must not wait for another thread
    // that needs the writer. Errors that follow a cancel are not reported.
    if (!m_cancelled)
        m_failureSignal.invoke(code);
}

void KTPMultichannelWriter::threadBody()
{
    // The reference taken in start: the writer lives while its thread runs.
    VSmartPtr<KTPMultichannelWriter> protectedThis = VSmartPtr<KTPMultichannelWriter>::adopt(this);
    // Declared after protectedThis and so destroyed first: the mutex is released before what may
    // be the last reference to the writer goes.
    VTMutexLocker<VMutex> locker(*m_mutex);
    for (;;) {
        if (m_cancelled)
            break;
        // Cleared before the sending starts, so a wake during any write below leaves it set and
        // the thread goes round again instead of sleeping.
        m_workPending = false;
        while (!m_cancelled) {
            VResult result = sendControlQueue();
            if (result < 0 && m_cancelled)
                return;
            if (result < 0) {
                logMessage(kModule, this, 1, "fail write1 %d", int(result));
                reportFailure(result);
                return;
            }
            result = sendChannelData();
            if (result < 0 && m_cancelled)
                return;
            if (result < 0) {
                logMessage(kModule, this, 1, "fail write2 %d", int(result));
                reportFailure(result);
                return;
            }
            if (!anyStreamHasData())
                break;
        }
        if (m_cancelled)
            break;
        // Packets in the control queue do not show in anyStreamHasData; this flag is what keeps
        // the thread from sleeping on them.
        if (!m_workPending) {
            m_mutex->writerSleeping.store(true);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // A producer that wrote before the flag was set is seen here;
            // one that writes after it sees the flag and wakes the thread.
            if (!anyStreamHasData())
                (void)m_condition.wait(m_mutex->inlineMutex(), -1);
            // While the flag is down, producers skip the writer's mutex. Waking for no reason does
            // no harm, as the loop simply looks at everything again.
            m_mutex->writerSleeping.store(false);
        }
    }
}

VResult KTPMultichannelWriter::sendControlQueue()
{
    while (!m_cancelled) {
        int64_t run = wholePacketRun(m_controlQueue.data(), m_controlQueue.size(), KTPPacket::kMaxControlPacketLength);
        if (run <= 0)
            return kVResultOK;
        // The run is copied out because queueControlPacket may add to the queue, and move its
        // storage, while the mutex is released. Small packets that fit together leave in one
        // write.
        m_controlRun.assign(m_controlQueue.begin(), m_controlQueue.begin() + run);
        m_controlQueue.erase(m_controlQueue.begin(), m_controlQueue.begin() + run);
        VSmartPtr<VOutputStream> output = m_output;
        m_mutex->unlock();
        VResult result = output->write(m_controlRun.data(), m_controlRun.size());
        m_mutex->lock();
        if (result < 0) {
            logMessage(kModule, this, 1, "write fail %d", int(result));
            return result;
        }
    }
    return kVResultOK;
}

VResult KTPMultichannelWriter::writeChunk(KTPMultichannelDest* stream)
{
    // The result is 1 when a chunk went out, 0 when the stream had no data, and negative on
    // failure or cancel; sendChannelData steers by it.
    if (MOutputStreamGather* gather = vCast<MOutputStreamGather>(m_output.get()))
        return writeChunkGathered(stream, gather);
    uint8_t header[KTPPacket::kMaxHeaderLength];
    // The header goes right before the payload in the packet buffer, so the
    // packet leaves in one write without a second copy.
    uint64_t n = stream->takeData(m_packet.data() + KTPPacket::kMaxHeaderLength, KTPPacket::kMaxChunkLength);
    if (!n)
        return 0;
    uint64_t headerLength = KTPPacket::encodeHeader(KTPC_ChannelData, stream->channel(), int64_t(n), header);
    // The header is aligned to the right: if the maximum were 20 bytes and this header took 6, it
    // would start at 14 and end at 20, where the payload begins.
    uint8_t* start = m_packet.data() + KTPPacket::kMaxHeaderLength - headerLength;
    memcpy(start, header, headerLength);
    // Only payload is counted, without headers. Chunks of 1000 and 500 bytes note the totals 1000
    // and 1500, so a record reporting 1500 bytes received answers the second.
    m_payloadWritten += int64_t(n);
    // Noted before the write, so that a flight record that answers it at once
    // finds its entry.
    if (m_flightTracking)
        m_inFlight.push_back(InFlight { m_payloadWritten, int32_t(stream->channel()), nowMicroseconds() });
    VSmartPtr<VOutputStream> output = m_output;
    m_mutex->unlock();
    VResult result = output->write(start, headerLength + n);
    m_mutex->lock();
    if (m_cancelled)
        return kVResultCancelled;
    if (result < 0)
        return result;
    // Sending control packets here means they wait behind one chunk at most, not behind a whole
    // backlog.
    V_RETURN_IF_FAILED(sendControlQueue());
    return 1;
}

VResult KTPMultichannelWriter::writeChunkGathered(KTPMultichannelDest* stream, MOutputStreamGather* gather)
{
    // The header and the ring's runs leave in one gathering write, straight
    // from the ring: the same bytes as the packet buffer would hold.
    VByteRun runs[3];
    // The bytes stay in the ring during the write. If 30 bytes start at offset 80 of a 100-byte
    // ring, the runs are 20 and 10 bytes, and with the header three runs are written; without a
    // wrap there are two.
    uint64_t n = stream->peekData(KTPPacket::kMaxChunkLength, &runs[1], &runs[2]);
    if (!n) {
        stream->sentData(0);
        return 0;
    }
    uint8_t header[KTPPacket::kMaxHeaderLength];
    runs[0].bytes = header;
    runs[0].length = KTPPacket::encodeHeader(KTPC_ChannelData, stream->channel(), int64_t(n), header);
    m_payloadWritten += int64_t(n);
    // Noted before the write, so that a flight record that answers it at once
    // finds its entry.
    if (m_flightTracking)
        m_inFlight.push_back(InFlight { m_payloadWritten, int32_t(stream->channel()), nowMicroseconds() });
    // The stream (held by the table) and the output stay alive through the
    // write.
    VSmartPtr<VOutputStream> output = m_output;
    m_mutex->unlock();
    VResult result = gather->writeRuns(runs, runs[2].length ? 3 : 2);
    m_mutex->lock();
    // This must follow every peek, even after a failed or cancelled write: it ends the hold on the
    // ring's storage and frees any that a growth replaced. Until then the bytes count as buffered,
    // whereas takeData gives their room back before the write.
    stream->sentData(n);
    if (m_cancelled)
        return kVResultCancelled;
    if (result < 0)
        return result;
    V_RETURN_IF_FAILED(sendControlQueue());
    return 1;
}

VResult KTPMultichannelWriter::sendChannelData()
{
    // Unframed bytes first.
    for (size_t i = 0; i < m_streams.size(); ++i) {
        VSmartPtr<KTPMultichannelDest> stream = m_streams[i];
        while (stream->hasRaw()) {
            if (m_cancelled)
                return kVResultCancelled;
            // m_packet serves as scratch space here; only the writer's thread touches it, so it
            // may be read with the mutex released. Raw bytes are not added to m_payloadWritten and
            // so do not disturb the matching of flight records.
            uint64_t n = stream->takeRaw(m_packet.data(), KTPPacket::kMaxChunkLength);
            logMessage(kModule, this, 3, "writing pre raw");
            VSmartPtr<VOutputStream> output = m_output;
            m_mutex->unlock();
            VResult result = output->write(m_packet.data(), n);
            m_mutex->lock();
            if (m_cancelled)
                return kVResultCancelled;
            if (result < 0)
                return result;
        }
    }
    for (;;) {
        // Urgent streams take turns, a chunk each, until a full pass finds them all empty.
        bool urgentWrote = true;
        while (urgentWrote) {
            urgentWrote = false;
            // The table may grow while the mutex is released in a write.
            for (size_t i = 0; i < m_streams.size(); ++i) {
                VSmartPtr<KTPMultichannelDest> stream = m_streams[i];
                if (stream->priority() < KTPMultichannelDest::kUrgentPriority)
                    continue;
                VResult result = writeChunk(stream.get());
                if (result < 0)
                    return result;
                if (result > 0)
                    urgentWrote = true;
            }
        }
        // One chunk goes out from the first stream in table order that has data, then the urgent
        // streams are looked at again. If an urgent stream fills up during that write, it waits
        // for this one chunk only.
        bool wrote = false;
        for (size_t i = 0; i < m_streams.size() && !wrote; ++i) {
            VSmartPtr<KTPMultichannelDest> stream = m_streams[i];
            VResult result = writeChunk(stream.get());
            if (result < 0)
                return result;
            wrote = result > 0;
        }
        if (!wrote)
            return kVResultOK;
    }
}

bool KTPMultichannelWriter::anyStreamHasData()
{
    for (const VSmartPtr<KTPMultichannelDest>& stream : m_streams) {
        if (stream->hasData())
            return true;
    }
    return false;
}

int64_t KTPMultichannelWriter::bufferedLocked()
{
    // Needs the writer's mutex, which keeps the table still; each stream's own mutex is taken
    // after it, the order used throughout. Raw bytes are included, unlike in bufferedTotal.
    int64_t total = 0;
    for (const VSmartPtr<KTPMultichannelDest>& stream : m_streams)
        total += stream->bytesBuffered();
    return total;
}

VNetworkRate KTPMultichannelWriter::rateInfo()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    VNetworkRate rate;
    rate.rtt = m_rtt;
    rate.rate = uint64_t(m_rate);
    rate.buffered = bufferedLocked();
    rate.time = nowMicroseconds();
    return rate;
}

void KTPMultichannelWriter::onFlightRecord(uint32_t bytesReceived, uint32_t lastDataTime, uint32_t sendTime)
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    int64_t now = nowMicroseconds();
    // The peer's count has 32 bits and is extended here to 64. After 4294967000, a count of 704 is
    // smaller, so the base grows by 4294967296, the new total is 4294968000 and delta is 1000.
    // This relies on records arriving in order with at most one wrap between two.
    int64_t oldTotal = m_wrapBase + int64_t(m_previousReceived);
    if (bytesReceived < m_previousReceived)
        m_wrapBase += int64_t(1) << 32;
    int64_t newTotal = m_wrapBase + int64_t(bytesReceived);
    int64_t delta = newTotal - oldTotal;
    // The first record has no earlier time to measure from, so it gives no rate.
    if (m_previousSendTime != 0 && delta != 0) {
        int64_t dt = int64_t(lastDataTime) - int64_t(m_previousLastData);
        if (dt < 0)
            dt += int64_t(1) << 32;
        // Two records with the same time of last data give no rate sample.
        if (dt > 0) {
            double sample = double(delta) / (double(dt) / 1000000.0);
            // Each new sample weighs one tenth. 50000 bytes in 100000 microseconds give 500000
            // bytes per second; with an old rate of 400000 the result is 410000. The first sample
            // is taken as it is.
            double smoothed = m_rate ? (sample + 9.0 * double(m_rate)) / 10.0 : sample;
            m_rate = smoothed > 0 ? int64_t(uint64_t(smoothed)) : 0;
        }
    }
    if (delta != 0) {
        size_t index = 0;
        // Totals only grow from front to back, so the first entry not below newTotal is the only
        // one that can match.
        while (index < m_inFlight.size() && m_inFlight[index].total < newTotal)
            ++index;
        if (index < m_inFlight.size() && m_inFlight[index].total == newTotal) {
            int64_t peerDelay = int64_t(sendTime) - int64_t(lastDataTime);
            if (peerDelay < 0)
                peerDelay += int64_t(1) << 32;
            // The time the peer held its answer is taken off: sent at 1000, answered at 61000
            // after a peer delay of 10000, the round trip is 50000 microseconds.
            m_rtt = now - m_inFlight[index].time - peerDelay;
            m_inFlight.erase(m_inFlight.begin(), m_inFlight.begin() + int64_t(index) + 1);
        } else if (index < m_inFlight.size()) {
            logMessage(kModule, this, 3, "misflight");
            // The count ends inside a chunk. With entries 1000 and 1500 and a count of 1200, the
            // first is dropped and the second kept for a later record.
            m_inFlight.erase(m_inFlight.begin(), m_inFlight.begin() + int64_t(index));
        } else {
            logMessage(kModule, this, 3, "misflight");
            // The count lies past every noted total, as happens for chunks sent with tracking off,
            // so no entry can match any more.
            m_inFlight.clear();
        }
    }
    m_previousReceived = bytesReceived;
    m_previousLastData = lastDataTime;
    m_previousSendTime = sendTime;
    m_lastFlightRecordTime = now;
}

int32_t KTPMultichannelWriter::bytesInFlight()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    // Subtracting in 32 bits stays right across a wrap: 4294967396 written has low bits 100, and
    // taking 4294967196 from that gives 200.
    return int32_t(uint32_t(uint64_t(m_payloadWritten)) - m_previousReceived);
}

int64_t KTPMultichannelWriter::payloadBytesWritten()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return m_payloadWritten;
}

int64_t KTPMultichannelWriter::inFlightCount()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    return int64_t(m_inFlight.size());
}

void KTPMultichannelWriter::logStatistics()
{
    VTMutexLocker<VMutex> locker(*m_mutex);
    int64_t now = nowMicroseconds();
    int64_t writeRate = 0;
    int64_t elapsed = now - m_statisticsTime;
    // Calls closer together than this log a write rate of 0 and leave the interval open, so the
    // bytes count in a later one. 2048000 bytes in 2 seconds show as 1000 KB/s.
    if (elapsed >= 1000001) {
        writeRate = int64_t(double(m_payloadWritten - m_statisticsBytes) / (double(elapsed) / 1000000.0)) / 1024;
        m_statisticsBytes = m_payloadWritten;
        m_statisticsTime = now;
    }
    // The round trip is logged in milliseconds, bp is the bytes buffered in the streams, and bf is
    // the same figure bytesInFlight gives.
    logMessage(kModule, this, 2, "rate %d KB/s, write %d KB/s, rtt %d bp %d bf %d", int(m_rate / 1024),
        int(writeRate), int(m_rtt / 1000), int(bufferedLocked()),
        int(int32_t(uint32_t(uint64_t(m_payloadWritten)) - m_previousReceived)));
}

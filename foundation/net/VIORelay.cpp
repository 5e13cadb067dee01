/*
 * Carries bytes both ways between two pairs of streams with two independent one-way pumps, each
 * alternating one asynchronous read with one asynchronous write. In a pump, readNext starts a
 * read, readCompleted hands the bytes to the writer, and writeCompleted calls readNext again, so a
 * single buffer serves both steps. The flags under m_lock decide whether a completion still
 * counts: stop clears them, and a completion that finds its flag cleared returns without effect. A
 * failure ends its own pump and travels by signal to directionFailed, which logs it and signals
 * the relay's listeners.
 */
#include "foundation/net/VIORelay.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VInputStreamAsyncReader.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

namespace {

constexpr const char* kModule = "VIORelay";

}

// An output that cannot write asynchronously leaves m_asyncWriter null. That is not refused here;
// readCompleted reports it as kVResultNotImplemented once the first bytes arrive.
VIORelaySingle::VIORelaySingle(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const char* name)
    : m_runLoop(runLoop)
    , m_name(name)
    , m_input(input)
    , m_reader(newObject<VInputStreamAsyncReader>())
    , m_output(output)
    , m_asyncWriter(output.cast<MOutputStreamAsyncWrite>())
    , m_buffer(VMutableData::dataWithLength(kBufferSize))
    , m_writeDone(vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VIORelaySingle::writeCompleted))
    , m_readDone(vNetListener<int32_t>(this, &VIORelaySingle::readCompleted))
{
}

VIORelaySingle::~VIORelaySingle()
{
    stop();
}

void VIORelaySingle::start()
{
    readNext();
}

void VIORelaySingle::readNext()
{
    {
        VMutexLocker locker(m_lock);
        if (m_stopped || m_reading)
            return;
        // The flag is claimed under the lock before the read exists, so two callers arriving
        // together cannot both start a read into the shared buffer and m_bytesRead.
        m_reading = true;
    }
    m_reader->start(m_input, m_runLoop, m_buffer->mutableBytes(), kBufferSize, &m_bytesRead, m_readDone);
    // A stop from another thread between the flag and the start found no
    // read to forget; this one must not outlive it.
    if (isStopped())
        m_reader->stop();
}

// m_stopped is never set back to false, so an answer of true is final, while false may be out of
// date as soon as the lock is released.
bool VIORelaySingle::isStopped()
{
    VMutexLocker locker(m_lock);
    return m_stopped;
}

void VIORelaySingle::stop()
{
    bool reading = false;
    bool writing = false;
    {
        VMutexLocker locker(m_lock);
        m_stopped = true;
        // Copying and clearing the flags in one locked step means that a second stop finds nothing
        // to cancel, and that a completion arriving later sees its flag down and returns.
        reading = m_reading;
        writing = m_writing;
        m_reading = false;
        m_writing = false;
        m_writePending = 0;
    }
    // The reader and the writer take locks of their own; they are called
    // with this relay's lock released.
    if (reading)
        m_reader->stop();
    if (writing && m_asyncWriter)
        m_asyncWriter->cancelAsyncWrite();
}

// Sets no flag: pumping ends because the callers return without reaching readNext. The extra
// reference keeps this object alive if a listener drops the last other one during the signal.
void VIORelaySingle::fail(int32_t result)
{
    VSmartPtr<VIORelaySingle> protectedThis(this);
    m_failureSignal.invoke(this, result);
}

void VIORelaySingle::readCompleted(int32_t result)
{
    uint64_t length = 0;
    {
        VMutexLocker locker(m_lock);
        // A lowered flag means stop has already disowned this read, so its result, good or bad, is
        // ignored.
        if (!m_reading)
            return;
        m_reading = false;
        // The write is claimed in the same locked step that ends the read, so a stop on another
        // thread sees one or the other. For a read of 1000 bytes, length and m_writePending both
        // become 1000; the read is bounded by kBufferSize, 32768, so the cast to int32_t cannot
        // overflow.
        if (result == kVResultOK && m_bytesRead > 0 && m_asyncWriter) {
            length = m_bytesRead;
            m_writing = true;
            m_writePending = int32_t(length);
        }
    }
    if (result != kVResultOK) {
        fail(result);
        return;
    }
    // A read that delivered nothing has nothing to write: an empty write
    // would be taken for the end of the output.
    if (m_bytesRead == 0) {
        readNext();
        return;
    }
    if (!m_asyncWriter) {
        fail(kVResultNotImplemented);
        return;
    }
    VResult started = m_asyncWriter->startAsyncWrite(m_runLoop, m_buffer->bytes(), length, m_writeDone);
    if (started < 0) {
        {
            VMutexLocker locker(m_lock);
            // If stop cleared the flag while the write was being started, the refusal is dropped,
            // as stop promises no failure for the forgotten write.
            if (!m_writing)
                return;
            m_writing = false;
            m_writePending = 0;
        }
        fail(started);
        return;
    }
    // As in readNext: a stop that came meanwhile saw the flag before the
    // write existed.
    if (isStopped())
        m_asyncWriter->cancelAsyncWrite();
}

void VIORelaySingle::writeCompleted(VSmartPtr<VOutputStream>, int32_t result)
{
    {
        VMutexLocker locker(m_lock);
        if (!m_writing)
            return;
        m_writing = false;
        m_writePending = 0;
    }
    // Only negative results count as failures here, whereas readCompleted treats everything but
    // kVResultOK as one.
    if (result < 0) {
        fail(result);
        return;
    }
    readNext();
}

// Copies the state under the lock and formats it afterwards, so the output's own description runs
// with the lock released. With 1000 bytes being written the text is "RS: isRead 0 write pending
// 1000", a space and the output's description.
VSmartPtr<VString> VIORelaySingle::description() const
{
    bool reading = false;
    int32_t writePending = 0;
    {
        VMutexLocker locker(m_lock);
        reading = m_reading;
        writePending = m_writePending;
    }
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCFormat("RS: isRead %d write pending %d", reading ? 1 : 0, writePending);
    if (writePending > 0 && m_output) {
        text->appendCString(" ");
        text->appendString(m_output->description());
    }
    return text;
}

VSmartPtr<VIORelay> VIORelay::create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& clientInput,
    const VSmartPtr<VOutputStream>& clientOutput, const VSmartPtr<VInputStream>& agentInput,
    const VSmartPtr<VOutputStream>& agentOutput, const char* name)
{
    return newObject<VIORelay>(runLoop, clientInput, clientOutput, agentInput, agentOutput, name);
}

// Each socket is wrapped twice, once for reading and once for writing, so both directions share
// the two sockets.
VSmartPtr<VIORelay> VIORelay::createWithSockets(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VSocket>& clientSocket, const VSmartPtr<VSocket>& agentSocket, const char* name)
{
    return create(runLoop, VSmartPtr<VInputStream>(VSocketInputStream::create(clientSocket)),
        VSmartPtr<VOutputStream>(VSocketOutputStream::create(clientSocket)),
        VSmartPtr<VInputStream>(VSocketInputStream::create(agentSocket)),
        VSmartPtr<VOutputStream>(VSocketOutputStream::create(agentSocket)), name);
}

// The streams are crossed: what the client sends goes to the agent's output, and what the agent
// sends goes to the client's output. Both directions report to the same method, which tells them
// apart by pointer.
VIORelay::VIORelay(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& clientInput,
    const VSmartPtr<VOutputStream>& clientOutput, const VSmartPtr<VInputStream>& agentInput,
    const VSmartPtr<VOutputStream>& agentOutput, const char* name)
    : m_clientToAgent(newObject<VIORelaySingle>(runLoop, clientInput, agentOutput, "c->a"))
    , m_agentToClient(newObject<VIORelaySingle>(runLoop, agentInput, clientOutput, "a->c"))
    , m_name(name)
{
    m_clientToAgent->failureSignal().addMemberListener(this, &VIORelay::directionFailed);
    m_agentToClient->failureSignal().addMemberListener(this, &VIORelay::directionFailed);
}

VIORelay::~VIORelay()
{
    // A direction may outlive the relay for as long as a completion of its
    // own is under way; it must not call back into a relay that is gone.
    m_clientToAgent->failureSignal().removeTarget(this);
    m_agentToClient->failureSignal().removeTarget(this);
}

void VIORelay::start()
{
    m_clientToAgent->start();
    m_agentToClient->start();
}

// Final for both directions, since neither resets its stopped flag; a later start has no effect.
void VIORelay::stop()
{
    m_clientToAgent->stop();
    m_agentToClient->stop();
}

// Runs for either direction, so listeners can be called a second time if the other one fails
// later. isAgent names the direction and not the faulty side: a failed write to the client also
// logs 1. The extra reference lets a listener release the relay during the signal.
void VIORelay::directionFailed(VIORelaySingle* direction, int32_t result)
{
    VSmartPtr<VIORelay> protectedThis(this);
    logMessage(kModule, this, 3, "relay %s fail %d, isAgent %d", m_name ? m_name : "", result,
        direction == m_agentToClient.get() ? 1 : 0);
    m_failureSignal.invoke(this, result);
}

// Each direction is sampled under its own lock, so the two lines may show slightly different
// moments.
VSmartPtr<VString> VIORelay::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCString("a2c: ");
    text->appendString(m_agentToClient->description());
    text->appendCString("\nc2a: ");
    text->appendString(m_clientToAgent->description());
    text->appendCString("\n");
    return text;
}

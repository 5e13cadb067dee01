/*
 * Collects an exact number of bytes from an input stream on a run loop and passes writes to an
 * asynchronous output. readBytes records the request, then either posts postedPump, when bytes are
 * already waiting, or registers the input's source so that sourceEvent runs once they come. Both
 * paths end in pump, which reads until the request is met, the input runs dry or a read fails, and
 * finishRead then delivers the outcome. The request state has no lock here, so calls must be
 * serialized by the caller.
 */
#include "foundation/net/VIOStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"

namespace {

constexpr const char* kModule = "VIOStream";
constexpr uint64_t kInitialBufferSize = 32768;

}

VIOStream::VIOStream(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const char* name)
    : m_input(input)
    , m_output(output)
    , m_asyncWriter(output.cast<MOutputStreamAsyncWrite>())
    , m_name(name ? name : kModule)
    , m_runLoop(runLoop)
{
}

VIOStream::~VIOStream()
{
    close();
}

VSmartPtr<VIOStream> VIOStream::create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const char* name)
{
    return newObject<VIOStream>(runLoop, input, output, name);
}

VSmartPtr<VIOStream> VIOStream::createWithSocket(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VSocket>& socket,
    const char* name)
{
    return create(runLoop, VSmartPtr<VInputStream>(VSocketInputStream::create(socket)),
        VSmartPtr<VOutputStream>(VSocketOutputStream::create(socket)), name);
}

VSmartPtr<VSocket> VIOStream::socket()
{
    // The cast gives null for an input of another kind, such as one passed directly to create.
    VSocketInputStream* input = vCast<VSocketInputStream>(m_input.get());
    return input ? input->socket() : nullptr;
}

// MARK: - Reading

void VIOStream::readBytes(uint64_t count, const VSmartPtr<VIOStreamReadHandler>& handler,
    const VSmartPtr<VIOStreamReadHandler>& chunkHandler)
{
    // Adds instead of assigning, so a request made in the middle of another extends it. If 100
    // bytes were asked for and a chunk handler calls readBytes(10) after the first 40, 60 + 10 =
    // 70 are still awaited.
    m_bytesRemaining += int64_t(count);
    m_readHandler = handler;
    m_chunkHandler = chunkHandler;
    if (!m_buffer)
        m_buffer = VMutableData::dataWithCapacity(kInitialBufferSize);
    // pump appends at the current length when there is no chunk handler, so without this reset the
    // previous message would stand in front of the new one.
    m_buffer->setLength(0);
    // The zero timeout only polls. Any code but 0, a failure included, leads to watching the
    // source instead of reading now.
    if (!m_input || m_input->waitReadable(0).m_code != 0) {
        startWatching();
        return;
    }
    // Bytes are waiting: the pump runs from the loop, never inside this
    // call. A registration for reading stays: the pump never reads beyond
    // the request, so whichever of the two comes first does the reading.
    if (!m_pumpSelector)
        m_pumpSelector = VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VIOStream::postedPump));
    m_runLoop->performSelector(m_pumpSelector, false);
}

void VIOStream::postedPump()
{
    // The source event may have served the request first, or close may have dropped it; there is
    // then nothing for the posted call to do.
    if (!m_readHandler)
        return;
    VResult result = pump();
    if (result.m_code < 0 || !readPending())
        stopWatching();
}

bool VIOStream::readPending() const
{
    // A request made from inside a handler keeps the registration, so that
    // reading message after message does not add and remove the source
    // each time; a request of nothing waits for readability too.
    return bool(m_readHandler);
}

void VIOStream::startWatching()
{
    // Both readBytes and pump call this without checking, so the flag keeps the source from being
    // added twice.
    if (m_watching || !m_input || !m_runLoop)
        return;
    VSmartPtr<MRunLoopSource> source = m_input->runLoopSource();
    if (!source)
        return;
    if (!m_sourceHandler)
        m_sourceHandler = vNetListener<MObject*, int32_t>(this, &VIOStream::sourceEvent);
    if (m_runLoop->addSource(source.get(), m_sourceHandler, kVRunLoopEventRead, m_name).m_code < 0)
        return;
    m_watchedSource = source;
    m_watching = true;
}

void VIOStream::stopWatching()
{
    if (!m_watching)
        return;
    // The state is reset before the loop is called, so a nested call finds nothing left to remove.
    m_watching = false;
    VSmartPtr<MRunLoopSource> source = std::move(m_watchedSource);
    if (source && m_runLoop)
        (void)m_runLoop->removeSource(source.get(), kVRunLoopEventRead);
}

void VIOStream::sourceEvent(MObject*, int32_t flags)
{
    // Error wins when both flags are set: the handler then gets kVResultFail, and kVResultEOF only
    // for a plain end.
    if (flags & (kVRunLoopEventError | kVRunLoopEventEOF)) {
        VSmartPtr<VIOStreamReadHandler> handler = m_readHandler;
        if (handler)
            handler->perform(VSmartPtr<VIOStream>(this), nullptr, (flags & kVRunLoopEventError) ? kVResultFail : kVResultEOF);
        m_readHandler = nullptr;
        stopWatching();
        return;
    }
    VResult result = pump();
    if (result.m_code < 0) {
        logMessage(kModule, this, 3, "stopping reads");
        stopWatching();
    } else if (!readPending()) {
        // The request was met and its handler asked for nothing more. Left registered, the source
        // could keep waking the loop for bytes nobody has requested.
        stopWatching();
    }
}

void VIOStream::finishRead(const VSmartPtr<VMutableData>& buffer, int32_t result)
{
    // Moved to a local first, so m_readHandler is empty during the call and a readBytes made by
    // the handler is not wiped out afterwards.
    VSmartPtr<VIOStreamReadHandler> handler = std::move(m_readHandler);
    if (handler)
        handler->perform(VSmartPtr<VIOStream>(this), buffer, result);
}

// Without a chunk handler the pieces gather in m_buffer. For a request of 10 where 4 arrive first,
// the buffer grows to 10 and is cut back to 4; the next round reads the missing 6 at offset 4.
// With a chunk handler each piece starts at offset 0 and overwrites the one before, so the handler
// must use or copy it during the call. Returns a failure only when a read failed; waiting for more
// counts as kVResultOK.
VResult VIOStream::pump()
{
    while (m_bytesRemaining > 0) {
        uint64_t wanted = uint64_t(m_bytesRemaining);
        uint64_t offset = 0;
        if (m_chunkHandler) {
            m_buffer->setLength(wanted);
        } else {
            offset = m_buffer->length();
            m_buffer->setLength(offset + wanted);
        }
        uint64_t got = 0;
        VResult result = m_input->read(m_buffer->mutableBytes() + offset, wanted, &got);
        if (result.m_code == 0 && got > 0) {
            // Keeps m_bytesRemaining from going below zero and the length within the space
            // prepared above.
            if (got > wanted)
                got = wanted;
            m_buffer->setLength(offset + got);
            // Counted before the chunk handler runs, so a readBytes made inside it adds to the
            // true remainder.
            m_bytesRemaining -= int64_t(got);
            if (m_chunkHandler) {
                // The local reference keeps the handler alive if it calls readBytes, which
                // replaces m_chunkHandler. The loop reads the count and the handler afresh each
                // round, so such a change takes effect at once.
                VSmartPtr<VIOStreamReadHandler> chunkHandler = m_chunkHandler;
                chunkHandler->perform(VSmartPtr<VIOStream>(this), m_buffer, 0);
            }
            continue;
        }
        if (result.m_code == kVResultSocketEmpty || result.m_code == 0) {
            // Nothing more for now (a read of nothing counts the same).
            m_buffer->setLength(offset);
            break;
        }
        if (result.m_code == kVResultEOF)
            logMessage(kModule, this, 3, "end of stream");
        else
            logMessage(kModule, this, 3, "ERROR %d", int32_t(result.m_code));
        // The handler gets null, not the bytes gathered so far: a request is delivered whole or
        // reported as failed.
        finishRead(nullptr, result.m_code);
        return result;
    }
    if (m_bytesRemaining > 0) {
        startWatching();
        return kVResultOK;
    }
    // With a chunk handler the bytes have already been passed on, so the last call carries null
    // and only marks the end. A request for 0 bytes skips the loop and arrives here directly.
    finishRead(m_chunkHandler ? VSmartPtr<VMutableData>() : m_buffer, 0);
    return kVResultOK;
}

// MARK: - Writing

VResult VIOStream::writeBytes(const void* bytes, uint64_t length, const VSmartPtr<VIOStreamWriteCompletion>& completion)
{
    if (!m_asyncWriter)
        return kVResultFail;
    if (!m_writeDoneHandler)
        m_writeDoneHandler = vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VIOStream::writeDone);
    // Stored before the write starts, so writeDone finds both in place however soon it is called.
    m_writeCompletion = completion;
    m_writing = true;
    VResult result = m_asyncWriter->startAsyncWrite(m_runLoop, bytes, length, m_writeDoneHandler);
    // A refused write is reported by the return value alone; the completion is dropped uncalled.
    if (result.m_code < 0) {
        m_writing = false;
        m_writeCompletion = nullptr;
    }
    return result;
}

void VIOStream::writeDone(VSmartPtr<VOutputStream>, int32_t result)
{
    // Flag and completion are cleared before the call, so the completion may start the next write
    // itself.
    m_writing = false;
    VSmartPtr<VIOStreamWriteCompletion> completion = std::move(m_writeCompletion);
    if (completion)
        completion->perform(VSmartPtr<VIOStream>(this), result);
}

// Calls no handler, and repeating it is harmless because the flags are down by then. The cancel
// must come before m_writing is cleared, since that flag tells whether a write exists.
void VIOStream::close()
{
    stopWatching();
    if (m_writing && m_asyncWriter)
        m_asyncWriter->cancelAsyncWrite();
    m_writing = false;
    m_readHandler = nullptr;
    m_writeCompletion = nullptr;
}

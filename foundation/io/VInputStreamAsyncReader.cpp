/*
 * Drives reads of an input stream from a run loop through one chain: start either queues readStep
 * on the loop or registers a source, sourceEvent leads back to readStep, and finish hands the
 * completion to performCompletion. readAll sits on top by passing a handler for readAllStep as
 * that completion, and readAllStep calls start again for the bytes still missing. The fields are
 * shared between the caller's thread and the loop's under m_mutex, while calls to the run loop and
 * completions are made with it released.
 */
#include "foundation/io/VInputStreamAsyncReader.h"

#include "foundation/base/VCallback.h"
#include "foundation/io/VInputStream.h"

VInputStreamAsyncReader::VInputStreamAsyncReader()
{
    m_sourceHandler = VSmartPtr<VRunLoopSourceHandler>(
        new VSelectorDetail::MemberListener<VInputStreamAsyncReader, decltype(&VInputStreamAsyncReader::sourceEvent),
            MObject*, int32_t>(this, &VInputStreamAsyncReader::sourceEvent));
    m_readAllStepHandler = VSmartPtr<Completion>(
        new VSelectorDetail::MemberListener<VInputStreamAsyncReader, decltype(&VInputStreamAsyncReader::readAllStep),
            int32_t>(this, &VInputStreamAsyncReader::readAllStep));
}

VInputStreamAsyncReader::~VInputStreamAsyncReader()
{
    // The loop must not keep calling a handler whose reader is gone.
    unregister();
}

void VInputStreamAsyncReader::performCompletion(const VSmartPtr<Completion>& completion, int32_t result)
{
    if (!completion)
        return;
    // The target is held across the call, so a callback that drops the last other reference does
    // not destroy it while it is still running.
    completion->retainTarget();
    completion->perform(result);
    completion->releaseTarget();
}

void VInputStreamAsyncReader::start(const VSmartPtr<VInputStream>& stream, const VSmartPtr<VRunLoop>& runLoop,
    void* buffer, uint64_t length, uint64_t* count, const VSmartPtr<Completion>& completion)
{
    {
        VMutexLocker lock(m_mutex);
        m_stream = stream;
        m_completion = completion;
        m_buffer = static_cast<uint8_t*>(buffer);
        m_length = length;
        m_countOut = count;
        m_runLoop = runLoop;
    }
    if (!stream || !runLoop)
        return;
    // A zero timeout only polls. Any answer other than empty, a failure included, is left to a
    // readStep queued on the loop, so the completion cannot run inside this call.
    if (stream->waitReadable(0.0).m_code == kVResultSocketEmpty) {
        registerSource();
        return;
    }
    runLoop->performSelector(VSelectorWithTarget::create(this, &VInputStreamAsyncReader::readStep), false);
}

void VInputStreamAsyncReader::readAll(const VSmartPtr<VInputStream>& stream, const VSmartPtr<VRunLoop>& runLoop,
    void* buffer, uint64_t length, const VSmartPtr<Completion>& completion)
{
    uint8_t* start;
    {
        VMutexLocker lock(m_mutex);
        m_readAllCompletion = completion;
        m_readAllStream = stream;
        m_remaining = length;
        m_buffer = static_cast<uint8_t*>(buffer);
        m_stream = stream;
        m_runLoop = runLoop;
        start = m_buffer;
    }
    if (!length) {
        // Nothing to read: done, but still on the loop's thread.
        if (runLoop && completion)
            runLoop->performSelector(VSelectorWithTarget::create(this, &VInputStreamAsyncReader::readAllStep, int32_t(0)), false);
        return;
    }
    this->start(stream, runLoop, start, length, &m_lastCount, m_readAllStepHandler);
}

void VInputStreamAsyncReader::readAllStep(int32_t result)
{
    VSmartPtr<Completion> completion;
    VSmartPtr<VInputStream> stream;
    VSmartPtr<VRunLoop> runLoop;
    uint8_t* next = nullptr;
    uint64_t remaining = 0;
    {
        VMutexLocker lock(m_mutex);
        // An empty completion, as stop leaves it, ends the chain here.
        if (!m_readAllCompletion)
            return;
        if (result < 0) {
            completion = std::move(m_readAllCompletion);
            m_readAllStream.reset();
            m_stream.reset();
        } else {
            // The smaller of the two keeps m_remaining from wrapping, and makes the step queued
            // for a zero length ignore a count left by an earlier read. With 10 bytes wanted and 4
            // read, 6 remain and the next read goes to the buffer plus 4.
            uint64_t got = m_lastCount < m_remaining ? m_lastCount : m_remaining;
            m_remaining -= got;
            m_buffer += got;
            if (m_remaining) {
                stream = m_readAllStream;
                runLoop = m_runLoop;
                next = m_buffer;
                remaining = m_remaining;
            } else {
                completion = std::move(m_readAllCompletion);
                m_readAllStream.reset();
            }
        }
    }
    if (stream) {
        start(stream, runLoop, next, remaining, &m_lastCount, m_readAllStepHandler);
        return;
    }
    performCompletion(completion, result < 0 ? result : 0);
}

void VInputStreamAsyncReader::registerSource()
{
    VSmartPtr<VInputStream> stream;
    VSmartPtr<VRunLoop> runLoop;
    MObject* watched = nullptr;
    {
        VMutexLocker lock(m_mutex);
        // A source already registered stays in place while reads keep finding the stream empty, so
        // one registration serves the whole wait.
        if (m_registration || !m_stream || !m_runLoop)
            return;
        stream = m_stream;
        runLoop = m_runLoop;
        VSmartPtr<MRunLoopSource> source = stream->runLoopSource();
        watched = source.get();
        // A stream without a device of its own computes its readiness itself.
        if (!watched)
            watched = vCast<MRunLoopSourcePoll>(stream.get());
        m_registration = watched;
    }
    // The loop's lock is never taken under the reader's.
    if (runLoop->addSource(watched, m_sourceHandler, kVRunLoopEventRead, stream->className()).m_code < 0) {
        VMutexLocker lock(m_mutex);
        // unregister may have taken the registration in the meantime and a new one may have
        // replaced it, so the field is cleared only if it still names this source.
        if (m_registration.get() == watched)
            m_registration.reset();
    }
}

void VInputStreamAsyncReader::unregister()
{
    VSmartPtr<MObject> registration;
    VSmartPtr<VRunLoop> runLoop;
    {
        VMutexLocker lock(m_mutex);
        registration = std::move(m_registration);
        runLoop = m_runLoop;
    }
    if (!runLoop)
        return;
    if (registration)
        (void)runLoop->removeSource(registration.get(), kVRunLoopEventRead);
    // The read may be waiting as a queued readStep instead of a source, so performs are cancelled
    // even without a registration.
    runLoop->cancelPerformsForTarget(vSelectorTargetIdentity(this));
}

// Clears the read before its completion runs, because the completion may call start again, as
// readAllStep does; clearing afterwards would wipe out the new read.
VSmartPtr<VInputStreamAsyncReader::Completion> VInputStreamAsyncReader::finish()
{
    unregister();
    VMutexLocker lock(m_mutex);
    VSmartPtr<Completion> completion = std::move(m_completion);
    m_stream.reset();
    return completion;
}

void VInputStreamAsyncReader::readStep()
{
    VResult result = 0;
    {
        VMutexLocker lock(m_mutex);
        if (!m_completion || !m_stream)
            return;
        uint64_t count = 0;
        // The read runs under the mutex, so stop waits for it before it clears the fields.
        result = m_stream->read(m_buffer, m_length, &count);
        if (m_countOut)
            *m_countOut = count;
    }
    if (result.m_code == kVResultSocketEmpty) {
        registerSource();
        return;
    }
    VSmartPtr<Completion> completion = finish();
    performCompletion(completion, result.m_code);
}

void VInputStreamAsyncReader::sourceEvent(MObject*, int32_t events)
{
    if (events & kVRunLoopEventError) {
        VSmartPtr<Completion> completion = finish();
        performCompletion(completion, kVResultFail);
        return;
    }
    // The end is reported with the last bytes still to be read: the read
    // delivers them first and then finds the end itself.
    readStep();
}

void VInputStreamAsyncReader::stop()
{
    unregister();
    VMutexLocker lock(m_mutex);
    m_completion.reset();
    m_readAllCompletion.reset();
    m_readAllStream.reset();
    m_stream.reset();
}

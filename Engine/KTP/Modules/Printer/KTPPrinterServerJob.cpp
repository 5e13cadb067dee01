/*
 * Buffers a document's bytes and hands them out in order as chunks, while the sender keeps its
 * request number, job ID and state here. Appending data and marking completion notify the
 * listeners; the setters do not.
 */
#include "Engine/KTP/Modules/Printer/KTPPrinterServerJob.h"

#include "foundation/base/VClassFactory.h"

KTPPrinterServerJob::KTPPrinterServerJob()
    : m_pending(VMutableData::data())
{
}

KTPPrinterServerJob::~KTPPrinterServerJob() = default;

void KTPPrinterServerJob::fireChange()
{
    VMutexLocker locker(m_lock);
    if (m_state == kCancelled)
        return;
    // A listener may take its own lock and then call back into this job. Keeping the job's lock
    // here would reverse that order and could deadlock.
    locker.unlock();
    m_changeSignal.invoke(VSmartPtr<KTPPrinterServerJob>(this));
}

void KTPPrinterServerJob::appendData(const uint8_t* bytes, uint64_t length)
{
    {
        VMutexLocker locker(m_lock);
        if (m_pendingPosition == m_pending->length()) {
            m_pending->setLength(0);
            m_pendingPosition = 0;
        }
        m_pending->appendBytes(bytes, length);
    }
    fireChange();
}

void KTPPrinterServerJob::markComplete()
{
    {
        VMutexLocker locker(m_lock);
        m_complete = true;
    }
    // Fired even without new data: a ready job with nothing pending waits for this signal before
    // it can be closed.
    fireChange();
}

// With 10 bytes pending and a length of 4, successive calls give 4, 4 and 2 bytes at offsets 0, 4
// and 8, then null, which leaves *offset untouched.
VSmartPtr<VData> KTPPrinterServerJob::takeChunk(uint64_t length, uint64_t* offset)
{
    VMutexLocker locker(m_lock);
    uint64_t pending = m_pending->length() - m_pendingPosition;
    if (!pending)
        return nullptr;
    uint64_t taken = length < pending ? length : pending;
    VSmartPtr<VData> chunk = VData::dataWithBytes(m_pending->bytes() + m_pendingPosition, taken);
    m_pendingPosition += taken;
    *offset = m_offset;
    // Counts over the whole document, so it is not reset when the pending buffer is replaced.
    m_offset += taken;
    if (m_pendingPosition == m_pending->length()) {
        m_pending = VMutableData::data();
        m_pendingPosition = 0;
    }
    return chunk;
}

uint64_t KTPPrinterServerJob::pendingLength()
{
    VMutexLocker locker(m_lock);
    return m_pending->length() - m_pendingPosition;
}

uint32_t KTPPrinterServerJob::number()
{
    VMutexLocker locker(m_lock);
    return m_number;
}

void KTPPrinterServerJob::setNumber(uint32_t number)
{
    VMutexLocker locker(m_lock);
    m_number = number;
}

int32_t KTPPrinterServerJob::jobID()
{
    VMutexLocker locker(m_lock);
    return m_jobID;
}

void KTPPrinterServerJob::setJobID(int32_t jobID)
{
    VMutexLocker locker(m_lock);
    m_jobID = jobID;
}

uint64_t KTPPrinterServerJob::offset()
{
    VMutexLocker locker(m_lock);
    return m_offset;
}

int KTPPrinterServerJob::state()
{
    VMutexLocker locker(m_lock);
    return m_state;
}

// Fires no change signal, so a caller that makes the job ready has to take the next step itself.
void KTPPrinterServerJob::setState(int state)
{
    VMutexLocker locker(m_lock);
    m_state = state;
}

bool KTPPrinterServerJob::isComplete()
{
    VMutexLocker locker(m_lock);
    return m_complete;
}

VSmartPtr<VString> KTPPrinterServerJob::name()
{
    VMutexLocker locker(m_lock);
    return m_name;
}

void KTPPrinterServerJob::setName(const VSmartPtr<VString>& name)
{
    VMutexLocker locker(m_lock);
    m_name = name;
}

VSmartPtr<VString> KTPPrinterServerJob::format()
{
    VMutexLocker locker(m_lock);
    return m_format;
}

void KTPPrinterServerJob::setFormat(const VSmartPtr<VString>& format)
{
    VMutexLocker locker(m_lock);
    m_format = format;
}

V_REGISTER_CLASS(KTPPrinterServerJob)

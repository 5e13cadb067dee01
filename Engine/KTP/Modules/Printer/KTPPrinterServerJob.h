#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// One document on its way to the viewer over the "PRINTER" channel: its
// pending bytes, how far it has been sent and the state of its one
// outstanding request. Each field is read and written under the job's own
// lock; the change signal is fired after that lock is released, whenever
// data is appended or the job is marked complete, except once cancelled.
//
// Taken chunks leave the pending data by a moving position, so a large
// document is not moved once per chunk.
class KTPPrinterServerJob : public VObject {
    V_OBJECT(KTPPrinterServerJob, VObject)
public:
    enum State { kNew = 0, kCreateSent = 1, kReady = 2, kChunkSent = 3, kCloseSent = 4, kCancelled = 5 };

    KTPPrinterServerJob();
    ~KTPPrinterServerJob() override;

    void appendData(const uint8_t* bytes, uint64_t length);
    void markComplete();
    // Removes up to length bytes from the front of the pending data; null
    // when none is pending.
    VSmartPtr<VData> takeChunk(uint64_t length, uint64_t* offset);
    uint64_t pendingLength();

    uint32_t number();
    void setNumber(uint32_t number);
    int32_t jobID();
    void setJobID(int32_t jobID);
    uint64_t offset();
    int state();
    void setState(int state);
    bool isComplete();
    VSmartPtr<VString> name();
    void setName(const VSmartPtr<VString>& name);
    VSmartPtr<VString> format();
    void setFormat(const VSmartPtr<VString>& format);

    template <class Target, class Method> void addChangeListener(Target* target, Method method)
    {
        VMutexLocker locker(m_lock);
        m_changeSignal.addMemberListener(target, method);
    }
    template <class Target> void removeChangeListeners(const Target* target)
    {
        VMutexLocker locker(m_lock);
        m_changeSignal.removeTarget(target);
    }

private:
    void fireChange();

    VMutexInlineRec m_lock;
    uint32_t m_number = 0;
    int32_t m_jobID = -1;
    uint64_t m_offset = 0;
    VSmartPtr<VMutableData> m_pending;
    uint64_t m_pendingPosition = 0;
    int m_state = kNew;
    bool m_complete = false;
    VSmartPtr<VString> m_name;
    VSmartPtr<VString> m_format;
    VCallback<VSmartPtr<KTPPrinterServerJob>> m_changeSignal;
};

#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VInputStream.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMutableData;

// An input stream that passes its source through unchanged and keeps a copy
// of every byte it delivers, for a second reader (VDoublerInputStream) to
// consume, so that two consumers see the same byte sequence. The copy grows
// with every byte this stream delivers and shrinks only as the second reader
// takes bytes: the second reader must keep up.
//
// Any thread may use either stream. The doubler's mutex guards the copy and
// is held while reading from and waiting on the source, so a second reader's
// read waits until such a wait ends. Lock order: the second reader's mutex,
// then the doubler's. Cancelling does not reach the source.
class VSourceStreamDoubler : public VInputStream {
    V_OBJECT(VSourceStreamDoubler, VInputStream)
public:
    explicit VSourceStreamDoubler(const VSmartPtr<VInputStream>& source);
    ~VSourceStreamDoubler() override;

    // -1 when the copy is empty, else 0.
    VResult copiedBytesPending();

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;

private:
    friend class VDoublerInputStream;

    VMutexInlineRec m_mutex;
    VSmartPtr<VMutableData> m_copy;
    VSmartPtr<VInputStream> m_source;
    // Signalled when the copy grows, for a second reader blocked in
    // readFully.
    VConditionInline m_copyGrew;
};

// The second reader of a doubler: it consumes the doubler's copy. It never
// waits in read or waitReadable and never sees the source's end: once the copy
// is empty, read answers 0 with a count of 0 and waitReadable -102 at once.
// Its readFully waits for the copy to grow, up to the read timeout.
class VDoublerInputStream : public VInputStream {
    V_OBJECT(VDoublerInputStream, VInputStream)
public:
    explicit VDoublerInputStream(const VSmartPtr<VSourceStreamDoubler>& doubler);
    ~VDoublerInputStream() override;

    static VSmartPtr<VDoublerInputStream> create(const VSmartPtr<VSourceStreamDoubler>& doubler);

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    // Answers 0 once length bytes are in, -2 with the count when the read
    // timeout passed first, -3 when cancelled meanwhile.
    VResult readFully(void* buffer, uint64_t length, uint64_t* count) override;

private:
    // Moves up to length bytes from the front of the copy; both mutexes held.
    uint64_t take(void* buffer, uint64_t length);

    VMutexInlineRec m_mutex;
    VSmartPtr<VSourceStreamDoubler> m_doubler;
};

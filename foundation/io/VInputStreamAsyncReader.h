#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>

class VInputStream;

// Reads an input stream from a run loop without blocking it. start makes one
// read of whatever is there (up to a length); readAll repeats reads until the
// length is in. The completion is always performed on the run loop's thread,
// never inside start, with the read's result (0, -103 at the end of the
// stream, -1 when the loop reports an error on the stream, or the stream's
// failure); the count is stored before it.
//
// The owner keeps the reader through a holder and calls stop before it lets
// go of it: the run loop keeps no reference to the reader while it waits for
// the stream, only its pending performs do. One read at a time; start and stop
// may be called from any thread.
class VInputStreamAsyncReader : public VObject {
    V_OBJECT(VInputStreamAsyncReader, VObject)
public:
    using Completion = VSelectorMethod<int32_t>;

    VInputStreamAsyncReader();
    ~VInputStreamAsyncReader() override;

    void start(const VSmartPtr<VInputStream>& stream, const VSmartPtr<VRunLoop>& runLoop, void* buffer, uint64_t length,
        uint64_t* count, const VSmartPtr<Completion>& completion);
    // The completion gets 0 once length bytes are in, or the first failure.
    void readAll(const VSmartPtr<VInputStream>& stream, const VSmartPtr<VRunLoop>& runLoop, void* buffer,
        uint64_t length, const VSmartPtr<Completion>& completion);
    // Leaves the run loop and forgets the read under way: its completion is
    // never performed.
    void stop();

private:
    void readStep();
    void sourceEvent(MObject* source, int32_t events);
    void readAllStep(int32_t result);
    void registerSource();
    void unregister();
    // Ends the read under way and hands out its completion.
    VSmartPtr<Completion> finish();
    static void performCompletion(const VSmartPtr<Completion>& completion, int32_t result);

    VMutexInlineRec m_mutex;
    VSmartPtr<VInputStream> m_stream;
    VSmartPtr<Completion> m_completion;
    uint64_t m_length = 0;
    VSmartPtr<MObject> m_registration;
    uint8_t* m_buffer = nullptr;
    uint64_t* m_countOut = nullptr;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<Completion> m_readAllCompletion;
    VSmartPtr<VInputStream> m_readAllStream;
    uint64_t m_remaining = 0;
    uint64_t m_lastCount = 0;
    VSmartPtr<VRunLoopSourceHandler> m_sourceHandler;
    VSmartPtr<Completion> m_readAllStepHandler;
};

#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Protocol/KTPRecordFraming.h"
#include "foundation/base/VConsole.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Checks every record the reader delivers.
class RecordChecker : public VObject {
    V_OBJECT(RecordChecker, VObject)
public:
    void record(int32_t type, const uint8_t* body, uint64_t length)
    {
        if (length && !body)
            abort();
        if (length > uint64_t(KTPRecordFraming::kDefaultMaxRecordLength))
            abort();
        if (!m_varint && (type < 0 || type > 0xFFFF || length > KTPRecordFraming::kMaxCompactBodyLength))
            abort();
        // Touch every byte, so a body outside its buffer shows.
        volatile uint8_t sum = 0;
        for (uint64_t i = 0; i < length; ++i)
            sum = uint8_t(sum + body[i]);
        ++m_records;
    }

    bool m_varint = false;
    uint64_t m_records = 0;
};

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("KTPTransportSrc"));
    return 0;
}

// The direct-phase record reader, in the framing the first byte picks, over
// the rest of the input: whatever the bytes, every step ends in a record or
// a failure, and the records are whole.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    VSmartPtr<VDataInputStream> input = VDataInputStream::inputStreamWithBytes(data + 1, size - 1);
    VSmartPtr<KTPTransportSrc> src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    VSmartPtr<RecordChecker> checker = newObject<RecordChecker>();
    checker->m_varint = data[0] & 1;
    src->packetSignal.addMemberListener(checker.get(), &RecordChecker::record);
    src->replaceStreams(input);
    if (checker->m_varint)
        src->setVarintFraming();
    for (size_t steps = 0; steps <= size; ++steps) {
        if (src->readOnce(0) < 0)
            break;
    }
    src->packetSignal.removeTarget(checker.get());
    src->cancel();
    return 0;
}

/*
 * Cuts the input into a model text, a firmware text and two binary blocks, and builds a S.M.A.R.T.
 * report from them. When a report comes back, the block sizes and the attribute counts are
 * checked.
 */
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "platform/mac/SystemReport/VSmart.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Decodes arbitrary S.M.A.R.T. blocks for arbitrary model and firmware
// texts: two length bytes, the model and firmware texts, then the data and
// threshold blocks (refused unless each is exactly 512 bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;
    size_t modelLength = std::min<size_t>(data[0], size - 2);
    // Each length is cut to what is left: with 10 bytes in all and lengths 5 and 9, the model
    // takes 5 and the firmware 3.
    size_t firmwareLength = std::min<size_t>(data[1], size - 2 - modelLength);
    const uint8_t* at = data + 2;
    VSmartPtr<VString> model = VString::stringWithBytes(at, modelLength, kVStringEncodingUTF8);
    at += modelLength;
    VSmartPtr<VString> firmware = VString::stringWithBytes(at, firmwareLength, kVStringEncodingUTF8);
    at += firmwareLength;
    size_t rest = size_t(data + size - at);
    size_t first = std::min<size_t>(rest, 512);
    VSmartPtr<VData> block = VData::dataWithBytes(at, first);
    // The thresholds take the whole remainder uncut, so 1030 bytes give 512 and 518, which must be
    // refused.
    VSmartPtr<VData> thresholds = VData::dataWithBytes(at + first, rest - first);
    VSmartPtr<VSmart> smart = VSmart::create(model.get(), firmware.get(), block.get(), thresholds.get());
    if (smart) {
        if (block->length() != 512 || thresholds->length() != 512)
            abort();
        // Failed attributes are among those listed, so they cannot outnumber them.
        if (smart->attributes()->count() > 30 || smart->failedAttributeNames()->count() > smart->attributes()->count())
            abort();
    }
    return 0;
}

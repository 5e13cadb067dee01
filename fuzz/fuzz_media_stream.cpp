/*
 * Reads arbitrary bytes from memory as a media stream, taking the types first and then samples
 * until none comes back. Results are discarded, so nothing here compares them with an expected
 * value.
 */
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VVideoInFromStream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    VLogger::sharedLogger()->muteModule(VString::stringWithCString("VVideoInFromStream"));
    return 0;
}

// A recorded media stream: the header of types, then every sample.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<VVideoInFromStream> in = newObject<VVideoInFromStream>();
    in->setMaxLength(1 << 20);
    (void)in->setStream(VDataInputStream::inputStreamWithBytes(data, size));
    (void)in->outputTypes();
    // The input's size bounds the reads: 10 bytes allow at most 11 calls, so the loop ends even if
    // samples keep coming without consuming input.
    for (size_t count = 0; count <= size; ++count) {
        VSmartPtr<VMediaSample> sample = in->readSample();
        if (!sample)
            break;
        (void)sample->time();
    }
    return 0;
}

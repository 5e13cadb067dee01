/*
 * Hands raw bytes to the appcast parser and turns its outcome into the return value: 0 for each
 * permitted outcome code, 1 for another code.
 */
#include "foundation/base/VConsole.h"
#include "platform/mac/Updater/VUpdater.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"

#include <cstddef>
#include <cstdint>

// Reads arbitrary appcast bytes to their outcome: an item or 2001 or 2002.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    VSmartPtr<VDictionary> item;
    int32_t outcome = VUpdater::parseAppcast(VData::dataWithBytes(data, size), &item);
    // Success must come with an item, so a zero outcome without one counts as failure.
    if (outcome == 0 && !item)
        return 1;
    return outcome == 0 || outcome == VUpdater::kErrorAppcastXML || outcome == VUpdater::kErrorNoItem ? 0 : 1;
}

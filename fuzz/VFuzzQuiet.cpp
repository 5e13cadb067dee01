#include "foundation/base/VConsole.h"

// A target that links no foundation has no console to quiet.
extern std::atomic<int32_t> consoleVerbosity __attribute__((weak));

namespace {

// Every target runs with the console at 0: failure reports and the logger's
// console lines stay off standard output, which a campaign of many targets
// would otherwise fill with what every rejected input logs.
struct VFuzzQuiet {
    VFuzzQuiet()
    {
        if (&consoleVerbosity)
            consoleVerbosity.store(0);
    }
};

VFuzzQuiet gQuiet;

}

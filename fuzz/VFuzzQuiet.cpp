#include "foundation/base/VConsole.h"

namespace {

// Every target runs with the console at 0: failure reports and the logger's
// console lines stay off standard output, which a campaign of many targets
// would otherwise fill with what every rejected input logs.
struct VFuzzQuiet {
    VFuzzQuiet() { consoleVerbosity.store(0); }
};

VFuzzQuiet gQuiet;

}

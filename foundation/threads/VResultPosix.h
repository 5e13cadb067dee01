#pragma once

#include "foundation/base/VResult.h"

// The result codes of POSIX errno values.
class VResultPosix {
public:
    // An errno value the table does not know is logged and gives -1.
    static VResult fromErrno(int value);
    // fromErrno of the calling thread's errno.
    static VResult lastError();
};

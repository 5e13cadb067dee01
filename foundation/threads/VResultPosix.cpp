/*
 * Translates errno values into the foundation's result codes by a linear search of a fixed table,
 * with a logged general failure for the rest.
 */
#include "foundation/threads/VResultPosix.h"

#include "foundation/base/VLogMessage.h"

#include <cerrno>
#include <cstring>

namespace {

struct ErrnoCode {
    int value;
    int32_t code;
};

const ErrnoCode kErrnoCodes[] = {
    { EPERM, kVResultNoPermission },
    { ENOENT, kVResultFileNoSuchFile },
    { EIO, kVResultFileIOError },
    { EBADF, -14 },
    { EACCES, kVResultFileAccessDenied },
    { EBUSY, kVResultFileBusy },
    { EEXIST, kVResultFileExists },
    { EFBIG, -508 },
    { ENOSPC, -509 },
    { EROFS, kVResultFileReadOnlyFileSystem },
    { EPIPE, -109 },
    { EINPROGRESS, kVResultSocketInProgress },
    { EADDRINUSE, kVResultSocketAddressInUse },
    { EADDRNOTAVAIL, -113 },
    { ENETDOWN, -111 },
    { ENETUNREACH, -112 },
    { ECONNRESET, kVResultSocketResetByPeer },
    { ENOBUFS, kVResultBufferFull },
    { ENOTCONN, -108 },
    { ETIMEDOUT, kVResultTimeout },
    { ECONNREFUSED, kVResultSocketConnectionRefused },
    { EHOSTDOWN, kVResultSocketHostDown },
    { EHOSTUNREACH, kVResultSocketHostUnreachable },
    { EDQUOT, -507 },
    { EOPNOTSUPP, -114 },
};

}

// The first entry with the value wins: EPIPE gives -109 and ETIMEDOUT gives kVResultTimeout. Zero
// is not in the table, so calling this without a real error also logs and returns a failure.
VResult VResultPosix::fromErrno(int value)
{
    for (const ErrnoCode& entry : kErrnoCodes) {
        if (entry.value == value)
            return entry.code;
    }
    logMessage("VResultPosix", nullptr, 3, "errno %d %s", value, strerror(value));
    return kVResultFail;
}

// Call this straight after the failed system call, since a later library call may overwrite errno.
VResult VResultPosix::lastError() { return fromErrno(errno); }

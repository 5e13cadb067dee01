/*
 * Wraps a system pipe in two file handles, with SIGPIPE turned off per descriptor where the system
 * can do that. A pipe is handed out only after open has made both handles.
 */
#include "foundation/threads/VPipe.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/io/VFileHandle.h"

#include <fcntl.h>
#include <unistd.h>

bool setNoSigPipe(int descriptor)
{
#ifdef F_SETNOSIGPIPE
    return fcntl(descriptor, F_SETNOSIGPIPE, 1) == 0;
#else
    return descriptor >= 0;
#endif
}

VSmartPtr<VPipe> VPipe::create()
{
    VSmartPtr<VPipePosix> pipe(new VPipePosix);
    if (pipe->open().isFailure())
        return nullptr;
    return pipe;
}

VPipePosix::~VPipePosix() = default;

VResult VPipePosix::open()
{
    int descriptors[2];
    if (::pipe(descriptors) != 0)
        return kVResultFail;
    // A failure here is only logged; the pipe still works without the option.
    if (!setNoSigPipe(descriptors[0]))
        logMessage("VPipePosix", this, 3, "F_SETNOSIGPIPE on read fail");
    VResult result = VFileHandle::createWithFileDescriptor(descriptors[0], true, m_readHandle);
    if (result.isFailure()) {
        // No handle owns either descriptor yet, so both are closed by hand.
        close(descriptors[0]);
        close(descriptors[1]);
        return result;
    }
    if (!setNoSigPipe(descriptors[1]))
        logMessage("VPipePosix", this, 3, "F_SETNOSIGPIPE on write fail");
    result = VFileHandle::createWithFileDescriptor(descriptors[1], true, m_writeHandle);
    if (result.isFailure()) {
        // m_readHandle already owns descriptors[0] and closes it, so closing it here as well would
        // close it twice.
        close(descriptors[1]);
        return result;
    }
    return 0;
}

VSmartPtr<VFileHandle> VPipePosix::readHandle() { return m_readHandle; }

VSmartPtr<VFileHandle> VPipePosix::writeHandle() { return m_writeHandle; }

#include "host/BSD/VBSDProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

int VBSDProcess::setNoSigPipe(int descriptor)
{
    // NOTE: Linux has no per-descriptor flag; SIGPIPE is ignored process-wide.
    if (fcntl(descriptor, F_GETFD) < 0)
        return -1;
    return 0;
}

int VBSDProcess::closeDescriptorsFrom(int first)
{
    if (close_range(unsigned(first), ~0u, 0) == 0)
        return 0;
    // Kernels without close_range: close one by one up to the limit.
    long limit = sysconf(_SC_OPEN_MAX);
    for (long descriptor = first; descriptor < (limit > 0 ? limit : 1024); ++descriptor)
        close(int(descriptor));
    return 0;
}

void VBSDProcess::resetSignalsForExec()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
}

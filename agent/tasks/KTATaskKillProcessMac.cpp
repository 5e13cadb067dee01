/*
 * Turns the request's type into a signal, SIGTERM when it is null, and reports a failed call as a
 * result code.
 */
#include "agent/tasks/KTATaskKillProcessMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/threads/VResultPosix.h"

#include <signal.h>

int32_t KTATaskKillProcessMac::kill(int32_t pid, const VString* type)
{
    int signal = type && type->compareCString("kill") == 0 ? SIGKILL : SIGTERM;
    // The leading :: selects the system call over this method of the same name.
    if (::kill(pid_t(pid), signal) != 0)
        return VResultPosix::lastError().m_code;
    return 0;
}

V_REGISTER_IMPLEMENTATION(KTATaskKillProcessMac, KTATaskKillProcess, 1)

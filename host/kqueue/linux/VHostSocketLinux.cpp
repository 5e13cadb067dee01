/*
 * Wraps the socket calls and options that are particular to Linux. The descriptors made here are
 * close-on-exec from birth. Openers hand back the system call's own result and leave errno set,
 * while the queries return 0 or an errno value and fill their outputs only on success.
 */
#include "host/kqueue/VHostSocket.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

void VHostSocket::ignoreBrokenPipeSignal()
{
    static std::once_flag once;
    // The setting is process-wide and also covers plain write(), which has no flag to suppress the
    // signal.
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int VHostSocket::sendFlags()
{
    return MSG_NOSIGNAL;
}

int VHostSocket::openSocket(int family, int type, int protocol)
{
    // Setting the flag within the call leaves no gap in which another thread could fork and exec
    // with the descriptor inheritable.
    return socket(family, type | SOCK_CLOEXEC, protocol);
}

int VHostSocket::acceptConnection(int listening, sockaddr* address, socklen_t* length)
{
    // On Linux an accepted socket does not take over the listening socket's close-on-exec flag, so
    // it is asked for here.
    return accept4(listening, address, length, SOCK_CLOEXEC);
}

int VHostSocket::openPipe(int ends[2])
{
    return pipe2(ends, O_CLOEXEC);
}

int VHostSocket::bytesReadable(int descriptor, int64_t* count)
{
    int value = 0;
    if (ioctl(descriptor, FIONREAD, &value) < 0)
        return errno;
    *count = value;
    return 0;
}

int VHostSocket::bytesUnsent(int descriptor, int64_t* count)
{
    int value = 0;
    // On TCP this includes bytes already sent but not yet acknowledged.
    if (ioctl(descriptor, SIOCOUTQ, &value) < 0)
        return errno;
    *count = value;
    return 0;
}

int VHostSocket::keepAliveIdle(int descriptor, int32_t* seconds)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length) < 0)
        return errno;
    *seconds = value;
    return 0;
}

int VHostSocket::setKeepAliveIdle(int descriptor, int32_t seconds)
{
    int value = seconds;
    return setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof value) < 0 ? errno : 0;
}

// A request of 65536 matches a read-back of 131072. Widening before the multiplication keeps large
// requests from overflowing, and a size the kernel capped does not match.
bool VHostSocket::bufferSizeMatches(int32_t requested, int32_t readBack)
{
    // NOTE: Linux doubles the size it is given to leave room for its own
    // bookkeeping and reports the doubled value.
    return int64_t(readBack) == 2 * int64_t(requested);
}

int VHostSocket::peerCredentials(int descriptor, uid_t* user, gid_t* group, pid_t* process)
{
    // Other sockets answer with the kernel's placeholders; they have no
    // credentials to check.
    int domain = 0;
    socklen_t domainLength = sizeof domain;
    if (getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) < 0)
        return errno;
    if (domain != AF_UNIX)
        return EOPNOTSUPP;
    ucred credentials {};
    socklen_t length = sizeof credentials;
    // The kernel recorded these when the connection or pair was made; later changes of identity do
    // not show.
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return errno;
    if (length != sizeof credentials)
        return EINVAL;
    *user = credentials.uid;
    *group = credentials.gid;
    *process = credentials.pid;
    return 0;
}

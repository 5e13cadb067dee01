#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

// The socket calls of the BSD layer that differ on the system the program
// runs on: how a write to a connection whose peer has gone is kept from
// raising SIGPIPE, the bytes waiting to be read and still unsent, the
// keep-alive idle time, the buffer sizes as the kernel reports them back, and
// the credentials of a Unix-domain peer. Each call answers 0 (or true) on
// success and an errno value (or false) on failure, keeps no state and may
// run on any thread.
class VHostSocket {
public:
    // Ignores SIGPIPE for the whole process (once; later calls do nothing),
    // so that a write to a closed connection fails with EPIPE.
    static void ignoreBrokenPipeSignal();
    // The flags that every send and sendto passes for the same purpose.
    static int sendFlags();

    // A new socket, a connection taken from a listening socket, a pipe: each
    // descriptor is closed on exec from the moment it exists, so a program
    // started later inherits none. These answer as the system calls do: the
    // descriptor (0 for the pipe), or -1 with errno set.
    static int openSocket(int family, int type, int protocol);
    static int acceptConnection(int listening, sockaddr* address, socklen_t* length);
    static int openPipe(int ends[2]);

    // Bytes that a read would return now.
    static int bytesReadable(int descriptor, int64_t* count);
    // Bytes written but not yet sent or acknowledged.
    static int bytesUnsent(int descriptor, int64_t* count);

    // The idle time, in seconds, before the first keep-alive probe.
    static int keepAliveIdle(int descriptor, int32_t* seconds);
    static int setKeepAliveIdle(int descriptor, int32_t seconds);

    // Whether a receive or send buffer size read back after setting it is
    // the one that was asked for. Some kernels report a size that includes
    // their own bookkeeping.
    static bool bufferSizeMatches(int32_t requested, int32_t readBack);

    // The user, group and process of the peer of a connected Unix-domain
    // stream socket, as the kernel recorded them when the connection was
    // made. EOPNOTSUPP for any other socket.
    static int peerCredentials(int descriptor, uid_t* user, gid_t* group, pid_t* process);
};

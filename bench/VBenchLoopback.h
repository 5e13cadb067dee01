#pragma once

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// A loopback port that nothing listens on now, chosen by the kernel, so that
// benchmark runs side by side never give their peer servers the same port.
inline int benchFreeLoopbackPort()
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(descriptor);
    return port;
}

// A log path of this process's own for a peer server.
inline std::string benchPeerLogPath(const std::string& name)
{
    return "/tmp/kt-bench-" + name + "-" + std::to_string(getpid()) + ".log";
}

#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A program that a test starts as its peer (a TLS server, a proxy), started
// with an argument vector, its input from /dev/null and its output in a log
// file, with no descriptor of the test beyond those. The object stops it
// (SIGTERM, then SIGKILL) when it goes.
class VTestPeerProcess {
public:
    VTestPeerProcess(const std::vector<std::string>& arguments, const std::string& logPath);
    ~VTestPeerProcess();
    VTestPeerProcess(const VTestPeerProcess&) = delete;
    VTestPeerProcess& operator=(const VTestPeerProcess&) = delete;

    bool started() const { return m_pid > 0; }
    bool isRunning();
    // Waits until the program accepts connections on 127.0.0.1:port, or it
    // ended, or the time ran out.
    bool waitForPort(int port, double timeoutSeconds = 10.0);
    void stop();
    std::string log() const;

    // Whether the program is on the search path.
    static bool programExists(const std::string& name);

private:
    pid_t m_pid = -1;
    std::string m_logPath;
};

// A loopback port that nothing listens on right now and that no other
// process of the tests is given while this one runs.
int freeLoopbackPort();
// Whether a connection to 127.0.0.1:port is accepted now.
bool loopbackPortAccepts(int port);

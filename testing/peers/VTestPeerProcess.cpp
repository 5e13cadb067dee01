#include "testing/peers/VTestPeerProcess.h"

#include "testing/main/VTestSpawn.h"
#include "testing/main/VTestWait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>

extern char** environ;

VTestPeerProcess::VTestPeerProcess(const std::vector<std::string>& arguments, const std::string& logPath)
    : m_logPath(logPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (!arguments.empty() && spawnTestProgram(&pid, arguments[0], true, &actions, nullptr, arguments, environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

VTestPeerProcess::~VTestPeerProcess()
{
    stop();
}

bool VTestPeerProcess::isRunning()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid || (done < 0 && errno == ECHILD)) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool VTestPeerProcess::waitForPort(int port, double timeoutSeconds)
{
    bool accepted = false;
    waitUntil([&] { return (accepted = loopbackPortAccepts(port)) || !isRunning(); }, timeoutSeconds);
    return accepted;
}

void VTestPeerProcess::stop()
{
    if (m_pid <= 0)
        return;
    signalTestProgramGroup(m_pid, SIGTERM);
    if (!waitUntil([&] { return !isRunning(); }, 5.0) && m_pid > 0) {
        signalTestProgramGroup(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

std::string VTestPeerProcess::log() const
{
    std::ifstream file(m_logPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool VTestPeerProcess::programExists(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

namespace {

// Holds the port for this process until it ends, against the other test
// processes of the machine: each takes an abstract local socket named after
// the port, which only one process can bind and which goes when its holder
// ends, however it ends.
bool reservePort(int port)
{
    static std::vector<int> reservations;
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string name = "kt-test-port-" + std::to_string(port);
    memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(descriptor);
        return false;
    }
    reservations.push_back(descriptor);
    return true;
}

}

int freeLoopbackPort()
{
    // A port below the kernel's ephemeral range (32768 up), which it never
    // hands out on its own: a port it just gave this test could go to the
    // next connection of a test beside it before this test's server binds it.
    // A port is handed out once per process: two servers of one test that
    // are given ports before either binds must not get the same one. Nor is
    // it handed to two processes: both would see it free until the first
    // server binds it, and the second would take the first's server for its
    // own.
    static std::mutex mutex;
    static std::mt19937 generator(std::random_device {}() ^ uint32_t(getpid()));
    static std::set<int> given;
    std::uniform_int_distribution<int> range(20000, 32767);
    std::lock_guard<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 64; ++attempt) {
        int port = range(generator);
        if (given.count(port))
            continue;
        int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
            return -1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        bool free = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(descriptor);
        if (free && reservePort(port)) {
            given.insert(port);
            return port;
        }
    }
    return -1;
}

bool loopbackPortAccepts(int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(descriptor);
    return accepted;
}

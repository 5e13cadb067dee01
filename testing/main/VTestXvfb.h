#pragma once

#include "host/base/VHostSettings.h"
#include "testing/main/VTestSpawn.h"
#include "testing/main/VTestWait.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// A private X server for a test: Xvfb on a display number nobody uses, with
// -noreset so that the server outlives its clients, a 1920 x 1080 x 24
// screen, no TCP. The server itself picks the first free number and takes its
// lock (-displayfd), so tests that start servers at the same moment never
// share one. While it runs, DISPLAY (the host settings and the environment
// that outside programs inherit) names it. The destructor stops it and
// restores the previous DISPLAY.
class VTestXvfb {
public:
    VTestXvfb(int width = 1920, int height = 1080)
    {
        const char* old = getenv("DISPLAY");
        m_hadDisplay = old != nullptr;
        if (old)
            m_oldDisplay = old;
        for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt) {
            int numberPipe[2];
            if (pipe2(numberPipe, O_CLOEXEC) != 0)
                return;
            std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            std::vector<std::string> arguments = { "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-noreset",
                "-nolisten", "tcp", "+extension", "DAMAGE" };
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, numberPipe[1], 3);
            pid_t pid = 0;
            int spawned = spawnTestProgram(&pid, "Xvfb", true, &actions, nullptr, arguments, environ);
            posix_spawn_file_actions_destroy(&actions);
            close(numberPipe[1]);
            if (spawned != 0) {
                close(numberPipe[0]);
                return;
            }
            // The number arrives as a line once the server listens.
            std::string line;
            (void)fcntl(numberPipe[0], F_SETFL, O_NONBLOCK);
            bool up = waitUntil([&] {
                char buffer[32];
                ssize_t count = read(numberPipe[0], buffer, sizeof buffer);
                if (count > 0)
                    line.append(buffer, size_t(count));
                if (line.find('\n') != std::string::npos)
                    return true;
                int status = 0;
                return count == 0 || waitpid(pid, &status, WNOHANG) == pid;
            }, 20.0);
            close(numberPipe[0]);
            int status = 0;
            if (!up || line.find('\n') == std::string::npos || line[0] < '0' || line[0] > '9'
                || waitpid(pid, &status, WNOHANG) == pid) {
                signalTestProgramGroup(pid, SIGTERM);
                waitpid(pid, &status, 0);
                continue;
            }
            m_pid = pid;
            m_name = ":" + std::to_string(std::stoi(line));
        }
        if (m_pid > 0) {
            setenv("DISPLAY", m_name.c_str(), 1);
            VHostSettings::setDisplayForTesting(m_name);
        }
    }

    ~VTestXvfb()
    {
        if (m_pid > 0) {
            // The server notices SIGTERM only as it wakes: one that came while
            // it was busy may leave it waiting for a client that never comes.
            signalTestProgramGroup(m_pid, SIGTERM);
            int status = 0;
            if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5.0)) {
                signalTestProgramGroup(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_hadDisplay)
            setenv("DISPLAY", m_oldDisplay.c_str(), 1);
        else
            unsetenv("DISPLAY");
        VHostSettings::setDisplayForTesting(std::string());
    }

    VTestXvfb(const VTestXvfb&) = delete;
    VTestXvfb& operator=(const VTestXvfb&) = delete;

    bool running() const { return m_pid > 0; }
    const std::string& name() const { return m_name; }

private:
    pid_t m_pid = 0;
    std::string m_name;
    bool m_hadDisplay = false;
    std::string m_oldDisplay;
};

// An X client of a test (xlogo, say), started with an argument vector and
// stopped by the destructor.
class VTestXClient {
public:
    explicit VTestXClient(const std::vector<std::string>& arguments)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (arguments.empty() || spawnTestProgram(&m_pid, arguments[0], true, &actions, nullptr, arguments, environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A client that hangs on its way out (in its display's close, say) is
    // killed after a bound.
    ~VTestXClient()
    {
        if (m_pid > 0) {
            signalTestProgramGroup(m_pid, SIGTERM);
            int status = 0;
            if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5.0)) {
                signalTestProgramGroup(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
    }
    VTestXClient(const VTestXClient&) = delete;
    VTestXClient& operator=(const VTestXClient&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
};

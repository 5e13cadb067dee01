#pragma once

#include "testing/main/VTestSpawn.h"
#include "testing/main/VTestWait.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// A program under test in a process of its own (a test binary's helper, one
// of the programs): started with an argument vector and extra environment
// entries ("NAME=value"), its input from /dev/null, its standard output and
// error in a log file. The test signals it, waits for it to end and reads
// what it wrote. The destructor kills a child that still runs.
class VTestChildProcess {
public:
    VTestChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
        const std::string& logPath)
        : m_logPath(logPath)
    {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string variable = *entry;
            bool replaced = false;
            for (const std::string& extra : environment)
                replaced = replaced || variable.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
            if (!replaced)
                variables.push_back(variable);
        }
        variables.insert(variables.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The child starts as from a shell: no signal blocked and the usual
        // ones at their defaults, whatever this process's threads did, so
        // that a script under test can trap them.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int number : { SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2 })
            sigaddset(&defaults, number);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (arguments.empty()
            || spawnTestProgram(&m_pid, arguments[0], false, &actions, &attributes, arguments, envp.data()) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }

    ~VTestChildProcess()
    {
        if (m_pid > 0 && !m_exited) {
            signalTestProgramGroup(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

    VTestChildProcess(const VTestChildProcess&) = delete;
    VTestChildProcess& operator=(const VTestChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void signal(int number)
    {
        if (m_pid > 0 && !m_exited)
            kill(m_pid, number);
    }

    // Whether the child catches the signal within the time (its handler is
    // installed), as the kernel reports it.
    bool catchesSignal(int number, double timeoutSeconds = 60)
    {
        return waitUntil([&] {
            std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("SigCgt:", 0) == 0)
                    return ((std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1) != 0;
            }
            return false;
        }, timeoutSeconds, [] { usleep(2000); });
    }

    // Whether the child ended within the time; its exit status then (-1 when
    // a signal ended it).
    bool waitForExit(double timeoutSeconds, int* status)
    {
        if (m_pid <= 0)
            return false;
        bool ended = waitUntil([&] {
            if (m_exited)
                return true;
            int raw = 0;
            if (waitpid(m_pid, &raw, WNOHANG) == m_pid) {
                m_exited = true;
                m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            return m_exited;
        }, timeoutSeconds, [] { usleep(2000); });
        if (ended && status)
            *status = m_status;
        return ended;
    }
    bool exited()
    {
        int status = 0;
        return waitForExit(0, &status);
    }

    std::string output() const
    {
        std::ifstream file(m_logPath, std::ios::binary);
        std::stringstream contents;
        contents << file.rdbuf();
        return contents.str();
    }

private:
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = -1;
    std::string m_logPath;
};

// How often text occurs in the haystack.
inline int occurrences(const std::string& haystack, const std::string& text)
{
    int count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size()))
        ++count;
    return count;
}

#include "host/launchd/VHostAgentLauncher.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {
constexpr int kMaxGroups = 256;

bool replacedVariable(const char* entry)
{
    for (const char* name : { "KT_HOST_SESSION_ID=", "HOME=", "USER=", "LOGNAME=" }) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return true;
    }
    return false;
}
}

pid_t VHostAgentLauncher::spawn(Role role, int32_t sessionID, uid_t uid, const std::string& userName)
{
    // Everything the child needs is made before the fork: after it only
    // calls that are safe in a forked child run.
    std::vector<std::string> arguments = { m_program };
    if (role == Role::RemoteControl)
        arguments.push_back("--rc");
    arguments.push_back("--managed");
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        if (!replacedVariable(*entry))
            variables.push_back(*entry);
    }
    variables.push_back("KT_HOST_SESSION_ID=" + std::to_string(sessionID));
    bool asRoot = geteuid() == 0;
    gid_t gid = getegid();
    std::vector<gid_t> groups;
    if (asRoot) {
        passwd record {};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || !found)
            return -1;
        gid = found->pw_gid;
        // The launcher's own user keeps the home the launcher was given, as
        // HOME names the user's home for the whole host.
        const char* home = uid == geteuid() ? getenv("HOME") : nullptr;
        variables.push_back(std::string("HOME=") + (home && *home ? home : found->pw_dir));
        variables.push_back(std::string("USER=") + found->pw_name);
        variables.push_back(std::string("LOGNAME=") + found->pw_name);
        int count = kMaxGroups;
        groups.resize(size_t(count));
        if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0)
            count = 0;
        groups.resize(size_t(count));
    } else {
        (void)userName;
        if (const char* home = getenv("HOME"))
            variables.push_back(std::string("HOME=") + home);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (child == 0) {
        int error = 0;
        if (asRoot && (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            error = errno ? errno : EPERM;
        if (!error) {
            // No descriptor of the launcher goes on but the report pipe,
            // which closes on exec.
            for (int descriptor = 3; descriptor < 65536; ++descriptor) {
                if (descriptor != report[1])
                    (void)close(descriptor);
            }
            execve(argv[0], argv.data(), envp.data());
            error = errno;
        }
        ssize_t written = write(report[1], &error, sizeof error);
        (void)written;
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        int status = 0;
        (void)waitpid(child, &status, 0);
        return -1;
    }
    return child;
}

#pragma once

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// Starts an outside program of a test (a stand-in server, a display server, a
// program under test) as posix_spawn does, with two differences that make it
// end with the test whatever way the test ends:
// - it leads a process group of its own, so that signalTestProgramGroup
//   reaches whatever it started in turn;
// - started on the main thread, it is tied to the test process: the kernel
//   kills it when the test process ends, by a sanitizer's report, an abort or
//   a time-out as much as by a normal exit. The tie goes through util-linux's
//   setpriv, which sets the parent-death signal and then runs the program in
//   its place (the same process id). The kernel ties that signal to the
//   thread that starts the child, so a program started on another thread,
//   which may end long before the test, is not tied.
// searchPath chooses posix_spawnp's look-up of the program on PATH.
inline int spawnTestProgram(pid_t* pid, const std::string& program, bool searchPath,
    const posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes, const std::vector<std::string>& arguments,
    char* const* environment)
{
    posix_spawnattr_t own;
    if (!attributes) {
        posix_spawnattr_init(&own);
        attributes = &own;
    }
    short flags = 0;
    posix_spawnattr_getflags(attributes, &flags);
    posix_spawnattr_setflags(attributes, short(flags | POSIX_SPAWN_SETPGROUP));
    posix_spawnattr_setpgroup(attributes, 0);
    bool tied = syscall(SYS_gettid) == getpid();
    std::vector<std::string> command;
    if (tied)
        command = { "/usr/bin/setpriv", "--pdeathsig", "KILL", "--" };
    command.push_back(program);
    command.insert(command.end(), arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // setpriv looks the program up on PATH itself.
    int result = tied || searchPath ? posix_spawnp(pid, argv[0], actions, attributes, argv.data(), environment)
                                    : posix_spawn(pid, argv[0], actions, attributes, argv.data(), environment);
    if (attributes == &own)
        posix_spawnattr_destroy(&own);
    return result;
}

// Signals the program's whole process group, and the program itself should
// it have left the group.
inline void signalTestProgramGroup(pid_t pid, int number)
{
    if (pid <= 0)
        return;
    kill(-pid, number);
    kill(pid, number);
}

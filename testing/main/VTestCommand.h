#pragma once

#include "host/base/VHostSettings.h"

#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// Runs an outside program of the tests (an independent implementation to
// compare with) from an argument vector, never through a shell. Answers its
// exit status (-1 when it could not be started or was killed) and, when output
// is given, what it wrote to its standard output. Its standard error goes to
// the test's.
inline int runTestCommand(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return -1;
    }
    char buffer[65536];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        if (output)
            output->append(buffer, size_t(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Debian's interpreter, which has the python3-* packages of the test
// dependencies (the first python3 on the path may be another one).
inline const char* testPython()
{
    return "/usr/bin/python3";
}

// A file of the test's host root ("/tmp/<name>" under it) holding contents;
// answers its path.
inline std::string writeTestFile(const std::string& name, const std::string& contents)
{
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string path = hostPath("/tmp/" + name);
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return std::string();
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
    return path;
}

inline std::string readTestFile(const std::string& path)
{
    std::string contents;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return contents;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        contents.append(buffer, got);
    fclose(file);
    return contents;
}

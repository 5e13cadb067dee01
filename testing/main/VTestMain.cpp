#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

std::string makeTemporaryRoot()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kt-test-root-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        exit(2);
    }
    return pattern;
}

// A test binary that ends without reaching the end of main (a sanitizer's
// report, an abort, a signal) cannot remove its root itself. A small shell
// waits for that: it reads a pipe whose other end only this process holds
// (close-on-exec, so no child inherits it), which the kernel closes as the
// process ends, and then removes the root. It sits in a process group of its
// own, out of reach of an interrupt meant for the test.
void removeRootWhenThisProcessEnds(const std::string& root)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string copy = root;
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char script[] = "cat >/dev/null; exec rm -rf -- \"$1\"";
    char name[] = "kt-test-root-remover";
    char* argv[] = { shell, option, script, name, copy.data(), nullptr };
    pid_t pid = 0;
    posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[0]);
    // The write end stays open for the life of the process.
}

}

int main(int argc, char** argv)
{
    // As the programs do at start-up: a write to a closed socket answers an
    // error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    std::string temporaryRoot;
    const char* given = getenv("KT_HOST_ROOT");
    if (!given || !*given) {
        temporaryRoot = makeTemporaryRoot();
        setenv("KT_HOST_ROOT", temporaryRoot.c_str(), 1);
        removeRootWhenThisProcessEnds(temporaryRoot);
    }
    // Tests and the programs they start keep the headless widget tree even
    // under a display of theirs; a test that draws starts the bridge itself.
    setenv("KT_HOST_HEADLESS", "1", 0);
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (!temporaryRoot.empty())
        nftw(temporaryRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return result;
}

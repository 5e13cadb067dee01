/*
 * Runs command-line programs and uses them to make, fill and delete a network namespace.
 * runTestProgram starts a program, waits for it and hands back its exit status and output; the
 * constructor, the destructor and the rule methods build on it with ip and nft. m_made records
 * success, and loading rules or entering the namespace is refused without it. Entering is done by
 * a direct system call, since a child process cannot move a thread of its parent.
 */
#include "testing/tunnel/VTestNetworkNamespace.h"

#include "testing/peers/VTestCertificates.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int runTestProgram(const std::vector<std::string>& arguments, std::string* output)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The output goes to a file rather than a pipe, so a program that prints a lot cannot block on
    // a full pipe while this side waits for its end.
    char outputPath[] = "/tmp/kt-test-program-XXXXXX";
    int outputFile = mkstemp(outputPath);
    if (outputFile < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFile, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFile, 2);
    // This follows the two dup2 actions, which still need the output file's descriptor. It keeps
    // the test's open sockets and files out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outputFile);
    int status = -1;
    // A program that could not be started and one ended by a signal both give -1, which no exit
    // status (0 to 255) can equal.
    if (spawned == 0 && waitpid(pid, &status, 0) == pid)
        status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    else
        status = -1;
    if (output) {
        std::ifstream file(outputPath);
        std::stringstream text;
        text << file.rdbuf();
        *output = text.str();
    }
    unlink(outputPath);
    return status;
}

// The process id keeps test runs side by side apart: tag "ah" in process 1234 gives "ktah1234".
VTestNetworkNamespace::VTestNetworkNamespace(const std::string& tag)
    : m_name("kt" + tag + std::to_string(getpid()))
{
    if (!available())
        return;
    if (runTestProgram({ "ip", "netns", "add", m_name }) != 0)
        return;
    m_made = true;
    if (runTestProgram({ "ip", "-n", m_name, "link", "set", "lo", "up" }) != 0)
        m_made = false;
}

VTestNetworkNamespace::~VTestNetworkNamespace()
{
    // The path is checked too, because a namespace whose loopback device did not come up exists
    // although m_made is false.
    if (m_made || access(("/run/netns/" + m_name).c_str(), F_OK) == 0)
        runTestProgram({ "ip", "netns", "del", m_name });
}

bool VTestNetworkNamespace::available()
{
    // Root alone decides: iproute2 and nftables are installed with the build's
    // packages, so a test that finds them missing fails where it makes the
    // namespace or loads its rules rather than skipping.
    return geteuid() == 0;
}

bool VTestNetworkNamespace::addRules(const std::string& rules)
{
    if (!m_made)
        return false;
    char path[] = "/tmp/kt-test-rules-XXXXXX";
    int descriptor = mkstemp(path);
    if (descriptor < 0)
        return false;
    close(descriptor);
    bool written = writeTestFile(path, rules, 0600);
    // nft applies a file as one transaction, so a mistake in it leaves the earlier rules in place.
    int status = written ? runTestProgram({ "ip", "netns", "exec", m_name, "nft", "-f", path }) : -1;
    unlink(path);
    return status == 0;
}

std::string VTestNetworkNamespace::rules() const
{
    std::string output;
    runTestProgram({ "ip", "netns", "exec", m_name, "nft", "list", "ruleset" }, &output);
    return output;
}

bool VTestNetworkNamespace::enterOnThisThread()
{
    if (!m_made)
        return false;
    int descriptor = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // Only the calling thread moves, and sockets it already has stay in their old namespace.
    // Nothing here moves it back.
    bool entered = setns(descriptor, CLONE_NEWNET) == 0;
    close(descriptor);
    return entered;
}

/*
 * Starts a command as a chosen user in a child process and connects it to the caller through three
 * pipes. A factory method settles the command and the user id, the setters adjust the task, and
 * launch reads all of it once, forks and wraps the parent's pipe ends in streams. The caller then
 * reads and writes the streams and calls waitUntilExit for the exit code. Waiting does not read
 * the pipes, so large output has to be read first or the child blocks on a full pipe.
 */
#include "platform/mac/SystemActions/VSystemActionsUnixTask.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileInputStream.h"
#include "foundation/io/VFileOutputStream.h"
#include "host/BSD/VBSDProcess.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kModule = "VSystemActionsUnixTask";
// The search path of a command run in a user's own environment.
constexpr const char* kUserPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The user id of a name in the user database, or -1.
int32_t userIDOf(const char* name)
{
    // The strings of the entry lie in the buffer, which must outlive their use. An unknown name is
    // no error for getpwnam_r: it returns 0 and leaves found null, hence both tests.
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (!name || !*name || getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return -1;
    return int32_t(entry.pw_uid);
}

// The console user's id (the window server's console session), or -1.
int32_t consoleUserID()
{
    std::vector<VHostCGSessionInfo> sessions;
    if (!VHostCGSCopySessionList(&sessions))
        return -1;
    // The first session marked as on the console wins.
    for (const VHostCGSessionInfo& session : sessions) {
        if (session.onConsole)
            return session.uid;
    }
    return -1;
}

// Ends that were not opened hold -1 and are skipped, so a half-filled array may be passed. Each
// end is set back to -1, so that a second call closes nothing twice.
void closePipes(int (&pipes)[3][2])
{
    for (auto& pipe : pipes) {
        for (int& end : pipe) {
            if (end >= 0)
                close(end);
            end = -1;
        }
    }
}

VSmartPtr<VFileHandle> handleOf(int descriptor)
{
    return VFileHandle::fileHandleWithFileDescriptor(descriptor, true);
}

}

VSmartPtr<VSystemActionsUnixTask> VSystemActionsUnixTask::taskWithCommand(const VSmartPtr<VString>& command,
    const VSmartPtr<VString>& userName, bool fallBackToConsoleUser)
{
    if (!command || command->length() == 0)
        return nullptr;
    VSmartPtr<VSystemActionsUnixTask> task = newObject<VSystemActionsUnixTask>();
    task->m_command = command;
    // An unknown user still gives a task, with the id -1, which launch then refuses. The fall-back
    // is tried only when a name object was passed, even an empty one.
    if (userName) {
        int32_t uid = userName->length() ? userIDOf(userName->UTF8String()) : -1;
        if (uid == -1 && fallBackToConsoleUser)
            uid = consoleUserID();
        task->m_uid = uid;
    }
    return task;
}

VSmartPtr<VSystemActionsUnixTask> VSystemActionsUnixTask::taskWithArguments(
    const std::vector<std::string>& arguments, const VSmartPtr<VString>& userName)
{
    if (arguments.empty() || arguments[0].empty())
        return nullptr;
    VSmartPtr<VSystemActionsUnixTask> task = newObject<VSystemActionsUnixTask>();
    // A filled argument vector is what makes launch run the program directly and not through bash;
    // m_command is set as well because launch refuses a task without one.
    task->m_arguments = arguments;
    task->m_command = VString::stringWithUTF8String(arguments[0].c_str());
    if (userName)
        task->m_uid = userName->length() ? userIDOf(userName->UTF8String()) : -1;
    return task;
}

VSmartPtr<VArray> VSystemActionsUnixTask::localUsers()
{
    VSmartPtr<VMutableArray> users = VMutableArray::array();
    std::set<std::string> seen;
    // The insertion into the set fails for a name already seen, so the first record of a name is
    // kept and the order of the records is preserved.
    for (const VHostODUserRecord& record : VHostOpenDirectory::userRecords()) {
        if (record.name.empty() || record.name[0] == '_' || !seen.insert(record.name).second)
            continue;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(VString::stringWithUTF8String(record.name.c_str()), VSTR("username"));
        users->addObject(entry.get());
    }
    return users;
}

VSystemActionsUnixTask::~VSystemActionsUnixTask()
{
    // A child never waited for is reaped here, so that it leaves no zombie.
    if (m_pid > 0 && !m_waited) {
        int status = 0;
        // WNOHANG keeps the destructor from waiting for a child that is still running.
        waitpid(m_pid, &status, WNOHANG);
    }
}

VResult VSystemActionsUnixTask::launch()
{
    // m_pid leaves -1 at the first successful fork and is not set back, which is what limits a
    // task to one launch.
    if (!m_command || m_command->length() == 0 || m_pid != -1 || m_uid == -1)
        return -1;
    int pipes[3][2] = { { -1, -1 }, { -1, -1 }, { -1, -1 } };
    enum { kOutput = 0, kError = 1, kInput = 2 };
    for (auto& each : pipes) {
        if (pipe(each) != 0) {
            logMessage(kModule, this, 1, "Can't open pipe");
            closePipes(pipes);
            return -1;
        }
    }
    int order[6] = { pipes[kOutput][0], pipes[kOutput][1], pipes[kError][0], pipes[kError][1], pipes[kInput][0],
        pipes[kInput][1] };
    // On macOS this makes a write to a pipe without a reader fail with an error instead of raising
    // SIGPIPE. A failure here is only logged; index 5, for example, is the end that writes to the
    // child's input.
    for (int index = 0; index < 6; ++index) {
        if (VBSDProcess::setNoSigPipe(order[index]) != 0)
            logMessage(kModule, this, 1, "SETNOSIGPIPE[%d] failed: %d", index, errno);
    }

    // Everything the child needs is looked up here: after fork, in a process
    // with threads, the user database may be locked by a thread that is gone.
    bool asRoot = geteuid() == 0;
    std::vector<gid_t> groups;
    gid_t primaryGroup = 0;
    // Without root there are no groups to switch, so nothing has to be looked up. As root, a
    // failed lookup leaves this false and the child exits before it runs the command.
    bool haveIdentity = !asRoot;
    if (asRoot) {
        passwd entry {};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(uid_t(m_uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            primaryGroup = entry.pw_gid;
            std::vector<uint32_t> list;
            if (VHostOpenDirectory::groupsOfUser(entry.pw_name, entry.pw_gid, &list)) {
                groups.assign(list.begin(), list.end());
                haveIdentity = true;
            }
        }
    }
    std::string command = m_command->UTF8String();
    // The vector only points into command and m_arguments, so both must stay unchanged until the
    // child has called exec.
    std::vector<const char*> argv;
    if (m_arguments.empty()) {
        argv = { "/bin/bash", "-c", command.c_str() };
    } else {
        for (const std::string& argument : m_arguments)
            argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    uid_t uid = uid_t(m_uid);
    bool merge = m_mergeStandardError;
    std::vector<std::string> environment;
    std::vector<char*> envp;
    std::string home = "/";
    if (m_userEnvironment) {
        passwd entry {};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            if (entry.pw_dir && *entry.pw_dir)
                home = entry.pw_dir;
            environment.push_back(std::string("HOME=") + home);
            environment.push_back(std::string("USER=") + entry.pw_name);
            environment.push_back(std::string("LOGNAME=") + entry.pw_name);
            environment.push_back(std::string("SHELL=") + (entry.pw_shell && *entry.pw_shell ? entry.pw_shell : "/bin/sh"));
        }
        environment.push_back(std::string("PATH=") + kUserPath);
        // The pointers are taken after the last push_back, since a growing vector moves its
        // strings and would leave earlier pointers dangling.
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
    }
    bool userEnvironment = m_userEnvironment;

    pid_t child = fork();
    if (child < 0) {
        logMessage(kModule, this, 1, "fork() failed: %d", errno);
        closePipes(pipes);
        return -1;
    }
    if (child == 0) {
        close(pipes[kOutput][0]);
        close(pipes[kError][0]);
        close(pipes[kInput][1]);
        // When merged, descriptors 1 and 2 share the output pipe, so both streams arrive in the
        // order written, and the error pipe reports its end without data.
        bool ok = dup2(pipes[kOutput][1], 1) == 1 && dup2(pipes[kInput][0], 0) == 0
            && dup2(merge ? pipes[kOutput][1] : pipes[kError][1], 2) == 2;
        // Closes the pipes' original descriptors too; a spare writing end kept here could hold
        // back the end of file from a reader.
        VBSDProcess::closeDescriptorsFrom(3);
        VBSDProcess::resetSignalsForExec();
        // The groups must change before the user id: after setuid the process is no longer root
        // and may not set them.
        if (ok && asRoot)
            ok = haveIdentity && setgroups(groups.size(), groups.data()) == 0 && setgid(primaryGroup) == 0;
        if (ok)
            ok = setuid(uid) == 0;
        // Done after setuid, so the home folder is entered with the user's own rights; the root
        // folder serves when that fails.
        if (ok && userEnvironment && chdir(home.c_str()) != 0)
            ok = chdir("/") == 0;
        if (ok && userEnvironment)
            execve(argv[0], const_cast<char* const*>(argv.data()), envp.data());
        else if (ok)
            execv(argv[0], const_cast<char* const*>(argv.data()));
        // Reached only when a step failed or exec returned. The parent's launch has already
        // succeeded by then, so the failure shows as exit code 1. _exit leaves the parent's exit
        // handlers and buffered output alone.
        close(1);
        close(2);
        _exit(1);
    }
    m_pid = child;
    // While the parent held these ends, it would not see the end of the child's output. Each close
    // stands before the && so that it runs even after an earlier one failed.
    bool closed = close(pipes[kOutput][1]) == 0;
    closed = close(pipes[kError][1]) == 0 && closed;
    closed = close(pipes[kInput][0]) == 0 && closed;
    if (!closed) {
        logMessage(kModule, this, 1, "close() failed: %d", errno);
        (void)terminate();
        close(pipes[kOutput][0]);
        close(pipes[kError][0]);
        close(pipes[kInput][1]);
        return -1;
    }
    m_standardOutput = VFileInputStream::inputStreamWithFileHandle(handleOf(pipes[kOutput][0]));
    m_standardError = VFileInputStream::inputStreamWithFileHandle(handleOf(pipes[kError][0]));
    m_standardInput = VFileOutputStream::outputStreamWithFileHandle(handleOf(pipes[kInput][1]));
    return 0;
}

// SIGKILL cannot be caught or ignored. The child still has to be collected with waitUntilExit
// afterwards.
VResult VSystemActionsUnixTask::terminate()
{
    if (m_pid == -1)
        return -1;
    if (kill(m_pid, SIGKILL) != 0) {
        logMessage(kModule, this, 1, "Kill error: %d", errno);
        return -1;
    }
    return 0;
}

VResult VSystemActionsUnixTask::waitUntilExit(int32_t* exitStatus)
{
    if (m_pid == -1) {
        if (exitStatus)
            *exitStatus = -1;
        return -1;
    }
    int status = 0;
    pid_t waited = 0;
    // A signal handled by this process can interrupt the wait, which is then simply repeated.
    while ((waited = waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
    m_waited = true;
    // "exit 3" gives 3, while a child ended by SIGKILL has no exit code and gives -1. A repeated
    // call finds no child and also stores -1, though it still returns 0.
    if (exitStatus)
        *exitStatus = waited == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/text/VString.h"

#include <sys/types.h>

#include <string>
#include <vector>

// One shell command ("/bin/bash -c <command>"), or one program from an
// argument vector that no shell sees, run as a user, with pipes for
// its standard input, output and error. Launched at most once; the child gets
// the user's groups and user id (looked up before fork), no descriptor beyond
// the three standard ones, SIGPIPE at its default and an empty signal mask.
// Used by one task at a time; the child runs on its own.
class VSystemActionsUnixTask final : public VObject {
    V_OBJECT(VSystemActionsUnixTask, VObject)
public:
    // Null for a missing or empty command. The user id is that of the named
    // user; an unknown or empty name falls back to the console user when
    // asked, else -1; without a name object it stays -1.
    static VSmartPtr<VSystemActionsUnixTask> taskWithCommand(const VSmartPtr<VString>& command,
        const VSmartPtr<VString>& userName, bool fallBackToConsoleUser);
    // The program (the first argument, an absolute path) with its arguments,
    // run as the named user (-1, so never launched, for an unknown one).
    // Null for an empty vector.
    static VSmartPtr<VSystemActionsUnixTask> taskWithArguments(const std::vector<std::string>& arguments,
        const VSmartPtr<VString>& userName);
    // Dictionaries {"username": name}, one per local user, without duplicates,
    // leaving out names that begin with "_".
    static VSmartPtr<VArray> localUsers();

    ~VSystemActionsUnixTask() override;

    void setMergeStandardError(bool merge) { m_mergeStandardError = merge; }
    // The child gets the user's own environment (HOME, USER, LOGNAME, SHELL
    // and the plain system PATH) and starts in the user's home folder, in
    // place of this program's environment and folder.
    void setUserEnvironment(bool userEnvironment) { m_userEnvironment = userEnvironment; }
    [[nodiscard]] VResult launch();
    [[nodiscard]] VResult terminate();
    // The exit code (0 to 255), or -1 when a signal ended the child; the
    // result is -1 only for a task never launched.
    [[nodiscard]] VResult waitUntilExit(int32_t* exitStatus);

    const VSmartPtr<VOutputStream>& standardInput() const { return m_standardInput; }
    const VSmartPtr<VInputStream>& standardOutput() const { return m_standardOutput; }
    const VSmartPtr<VInputStream>& standardError() const { return m_standardError; }

    pid_t pid() const { return m_pid; }
    int32_t uid() const { return m_uid; }

private:
    pid_t m_pid = -1;
    int32_t m_uid = -1;
    VSmartPtr<VString> m_command;
    std::vector<std::string> m_arguments;
    bool m_mergeStandardError = false;
    bool m_userEnvironment = false;
    bool m_waited = false;
    VSmartPtr<VInputStream> m_standardOutput;
    VSmartPtr<VInputStream> m_standardError;
    VSmartPtr<VOutputStream> m_standardInput;
};

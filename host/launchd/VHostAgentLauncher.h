#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The jobs that start the agent application in the login sessions, as the
// system's launch jobs do on the Mac. On "<bundle id>.rc.allcall" it starts
// the remote-control agent ("--rc --managed") in every login session of the
// window server's table, the login window's as root; on
// "<bundle id>.gui.allcall" the GUI agent ("--managed") in every user
// session. Only a wake-up that root or the launcher's own user posted starts
// anything (any user may post the names). Each agent runs with an argument vector, KT_HOST_SESSION_ID set
// to its session's number, as the session's user with the user's groups and
// HOME (when the launcher runs as root; its own user keeps the launcher's
// HOME), and with no descriptor beyond the standard three. At most one agent per session and role lives at a time;
// ended ones are reaped.
//
// Threads: the notifications arrive on the main thread; every operation runs
// there.
class VHostAgentLauncher {
public:
    enum class Role { RemoteControl, GUI };
    struct Child {
        pid_t pid = -1;
        int32_t sessionID = 0;
        Role role = Role::GUI;
        uid_t uid = 0;
    };

    VHostAgentLauncher(std::string program, std::string bundleID);
    ~VHostAgentLauncher();
    VHostAgentLauncher(const VHostAgentLauncher&) = delete;
    VHostAgentLauncher& operator=(const VHostAgentLauncher&) = delete;

    // Registers for the two notification names; false when that fails.
    bool start();
    void stop();
    // One round for the role: reaps, then starts the agents that are
    // missing. Answers how many were started; a launch that fails is logged
    // and tried again at the next round.
    int launch(Role role);
    // Collects ended children.
    void reap();
    std::vector<Child> children() const;
    std::string notificationName(Role role) const;
    // Whether root's sessions count as user sessions (a desktop of root's
    // own with no login window, as the run command has when run as root):
    // the GUI agent then starts there too.
    void setRootDesktop(bool on) { m_rootDesktop = on; }

private:
    // Starts one agent; -1 when the program could not be run.
    pid_t spawn(Role role, int32_t sessionID, uid_t uid, const std::string& userName);

    std::string m_program;
    std::string m_bundleID;
    std::map<std::pair<int32_t, Role>, Child> m_children;
    std::vector<int32_t> m_tokens;
    bool m_rootDesktop = false;
};

/*
 * Starts agent processes for login sessions when a notification asks for them. start() registers
 * one handler per role, and an accepted wake-up runs launch(), which starts an agent for each
 * eligible session that has none. m_children, keyed by session and role, serves both to reap ended
 * agents and to prevent a second start.
 */
#include "host/launchd/VHostAgentLauncher.h"

#include "host/CoreGraphics/VHostCGSession.h"
#include "host/notify/VHostNotify.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

VHostAgentLauncher::VHostAgentLauncher(std::string program, std::string bundleID)
    : m_program(std::move(program))
    , m_bundleID(std::move(bundleID))
{
}

VHostAgentLauncher::~VHostAgentLauncher()
{
    // The handlers capture this, so they must be cancelled before the object goes.
    stop();
}

std::string VHostAgentLauncher::notificationName(Role role) const
{
    return m_bundleID + (role == Role::RemoteControl ? ".rc.allcall" : ".gui.allcall");
}

bool VHostAgentLauncher::start()
{
    for (Role role : { Role::RemoteControl, Role::GUI }) {
        int32_t token = -1;
        // Any user may post the name; only root (the service) and the
        // launcher's own user have agents started, among them root's.
        auto wake = [this, role](int32_t, int64_t sender) {
            if (sender != 0 && sender != int64_t(geteuid())) {
                fprintf(stderr, "launcher: wake-up from uid %lld ignored\n", static_cast<long long>(sender));
                return;
            }
            (void)launch(role);
        };
        if (VHostNotifyRegisterDispatchWithSender(notificationName(role), &token, wake) != kVHostNotifyStatusOK) {
            // If the second name fails, the first registration is taken back, so a failed start
            // leaves no handler behind.
            stop();
            return false;
        }
        m_tokens.push_back(token);
    }
    return true;
}

// Ends only the notifications: running agents go on and stay in m_children. With the tokens
// cleared, a repeated call does nothing.
void VHostAgentLauncher::stop()
{
    for (int32_t token : m_tokens)
        (void)VHostNotifyCancel(token);
    m_tokens.clear();
}

void VHostAgentLauncher::reap()
{
    for (auto it = m_children.begin(); it != m_children.end();) {
        int status = 0;
        // Waiting for each pid by number leaves the process's other children alone, and WNOHANG
        // returns 0 for an agent still running, whose entry stays.
        if (waitpid(it->second.pid, &status, WNOHANG) == it->second.pid)
            it = m_children.erase(it);
        else
            ++it;
    }
}

std::vector<VHostAgentLauncher::Child> VHostAgentLauncher::children() const
{
    std::vector<Child> list;
    for (const auto& entry : m_children)
        list.push_back(entry.second);
    return list;
}

int VHostAgentLauncher::launch(Role role)
{
    // Comes first so that an ended agent's key is free and its replacement starts in this same
    // round.
    reap();
    std::vector<VHostCGSessionInfo> sessions;
    if (!VHostCGSessionTable::read(&sessions)) {
        fprintf(stderr, "launcher: the session table cannot be read\n");
        return 0;
    }
    int started = 0;
    for (const VHostCGSessionInfo& session : sessions) {
        // With m_rootDesktop off, a uid 0 session gets the remote-control agent but no GUI agent.
        bool loginWindow = session.uid == 0 && !m_rootDesktop;
        // The GUI agent runs in user sessions only.
        if (role == Role::GUI && loginWindow)
            continue;
        if (m_children.count({ session.sessionID, role }))
            continue;
        pid_t pid = spawn(role, session.sessionID, uid_t(session.uid), session.userName);
        if (pid < 0) {
            fprintf(stderr, "launcher: starting %s for session %d failed\n", m_program.c_str(), session.sessionID);
            continue;
        }
        m_children[{ session.sessionID, role }] = Child { pid, session.sessionID, role, uid_t(session.uid) };
        ++started;
    }
    return started;
}

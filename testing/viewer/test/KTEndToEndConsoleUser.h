#pragma once

// A user of the machine without root and no administrator, logged in on the
// console of a run: the account (made as the test starts, removed with the
// object), the console session table that names it, and its drawn session,
// whose session bus runs as the user, so that its GUI agent draws on the
// run's display and the test reaches its windows as that user. Only root can
// make the account: the tests that hold one run only as root.
#include "testing/viewer/test/KTEndToEndDrawnFixture.h"

#include "host/CoreGraphics/VHostCGSession.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ktendtoend {

class KTConsoleUser {
public:
    // Makes the account (its name from the tag) and starts its session bus;
    // a fatal failure of the test when either fails. The user's agents reach
    // the run's host root under the test's own, inside the binary's, whose
    // folders are opened to them here.
    void start(const std::string& tag, const std::string& password)
    {
        m_user = std::make_unique<VTestUser>(tag, password);
        ASSERT_TRUE(m_user->made());
        passwd* account = getpwnam(m_user->name().c_str());
        ASSERT_NE(account, nullptr);
        m_uid = account->pw_uid;
        m_gid = account->pw_gid;
        m_home = account->pw_dir;
        std::string binaryRoot = VHostSettings::root().substr(0, VHostSettings::root().rfind('/'));
        for (const std::string& folder : { binaryRoot, VHostSettings::root() })
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0) << folder;
        // The session bus, run as the user, listens on a socket file in the
        // user's runtime folder: an abstract one would belong to the test's
        // network namespace, out of reach of agents in another. The
        // accessibility bus it starts keeps its socket there too.
        std::string folder = "/tmp/kt-" + tag + "-XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        m_runtime = folder;
        ASSERT_EQ(chown(folder.c_str(), m_uid, m_gid), 0);
        m_session.start(m_runtime, asUser({}), { "--address=unix:path=" + m_runtime + "/bus" }, { "HOME=" + m_home });
    }

    // Ends the session bus and removes the runtime folder; the account goes
    // with the object.
    void stop()
    {
        m_session.stop();
        if (!m_runtime.empty())
            runTestCommand({ "/bin/rm", "-rf", m_runtime });
        m_runtime.clear();
    }

    // Writes the run's session table (in its host root) with the user's
    // session as the one on the console.
    void writeSessionTable(const std::string& root) const
    {
        VHostCGSessionInfo session;
        session.sessionID = VHostCGSessionTable::kFirstSessionID;
        session.uid = int32_t(m_uid);
        session.userName = m_user->name();
        session.longUserName = m_user->name();
        session.onConsole = true;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(VHostCGSessionTable::encode({ session }, &bytes));
        std::string folder = root + "/var/run";
        ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", folder }), 0);
        std::ofstream(folder + "/kantoro.cgsessions.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // The command run as the user, with the user's groups.
    std::vector<std::string> asUser(std::vector<std::string> command) const
    {
        command.insert(command.begin(),
            { "/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                "--init-groups" });
        return command;
    }

    // The accessibility driver's command on the agent's window with the
    // title, run as the user on the display and the user's session bus, as
    // the person at the display works.
    std::vector<std::string> driveCommand(const std::string& display, pid_t agent, const std::string& title,
        const std::vector<std::string>& steps) const
    {
        std::vector<std::string> command { "/usr/bin/env", "HOME=" + m_home };
        std::vector<std::string> reach = m_session.toolEnvironment(display);
        command.insert(command.end(), reach.begin(), reach.end());
        std::vector<std::string> driver = KTDrawnSession::driveCommand(agent, title, steps);
        command.insert(command.end(), driver.begin(), driver.end());
        return asUser(command);
    }

    // The logs of the user's GUI agent and remote-control agent.
    std::string agentLog() const
    {
        const std::string folder = m_home + "/Library/Logs/com.velmor.ktagentmac/";
        return "--- GUI agent\n" + readFile(folder + "agentGUI.log") + "--- remote-control agent\n"
            + readFile(folder + "agentRC.log");
    }

    // The run command's entries that make the user's GUI agent draw on the
    // display and reach the user's session bus.
    std::vector<std::string> environment() const { return m_session.environment(); }

    const VTestUser& user() const { return *m_user; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    const std::string& home() const { return m_home; }

private:
    std::unique_ptr<VTestUser> m_user;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_home;
    KTDrawnSession m_session;
    std::string m_runtime;
};

}

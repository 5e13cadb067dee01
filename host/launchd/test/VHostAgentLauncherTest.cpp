/*
 * Runs the launcher against a table of two sessions, root's 256 on the console and nobody's 257,
 * with a shell script in the agent's place. Each started script writes its arguments, user,
 * session, home and open descriptors to a file of its own and then waits for a stop file, so the
 * tests judge from outside who was started and with what. One test wakes the launcher through real
 * datagrams, the other calls launch directly; both need root and skip otherwise.
 */
#include "host/launchd/VHostAgentLauncher.h"

#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "host/notify/VHostNotify.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

VHostCGSessionInfo session(int32_t id, const std::string& name, int32_t uid, bool console)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = name;
    info.onConsole = console;
    return info;
}

// What each launched agent wrote about itself: file name -> lines.
std::map<std::string, std::string> launches(const std::string& folder)
{
    std::map<std::string, std::string> found;
    DIR* directory = opendir(folder.c_str());
    while (directory) {
        dirent* entry = readdir(directory);
        if (!entry)
            break;
        std::string name = entry->d_name;
        // A file still being written ends in ".tmp" until its agent renames it.
        if (name.rfind("launch-", 0) != 0 || name.find(".tmp") != std::string::npos)
            continue;
        std::ifstream file(folder + "/" + name);
        std::stringstream text;
        text << file.rdbuf();
        // The end line is the last one the script writes, so a text without it is incomplete and
        // is left for a later read.
        if (text.str().find("end\n") != std::string::npos)
            found[name] = text.str();
    }
    if (directory)
        closedir(directory);
    return found;
}

class VHostAgentLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = VHostSettings::root();
        // Agents that run as nobody must pass through the root folder to reach the script and the
        // launches folder; 0711 lets them through without letting them list it.
        chmod(root.c_str(), 0711);
        logs = root + "/launches";
        mkdir(logs.c_str(), 0777);
        chmod(logs.c_str(), 0777);
        program = root + "/agent.sh";
        // The shell's process number in the file name keeps agents of one session apart, as in
        // launch-257-1234. The loop at the end keeps the agent alive, so that a second wake-up
        // finds it running.
        std::ofstream script(program);
        script << "#!/bin/sh\n"
               << "out=" << logs << "/launch-$KT_HOST_SESSION_ID-$$\n"
               << "{ echo \"args $*\"; echo \"uid $(id -u)\"; echo \"session $KT_HOST_SESSION_ID\";"
               << " echo \"home $HOME\"; echo \"fds $(ls /proc/$$/fd | tr '\\n' ' ')\"; echo end; } > $out.tmp\n"
               << "mv $out.tmp $out\n"
               << "while [ ! -e " << logs << "/stop ]; do sleep 0.05; done\n";
        // Closing flushes the script, and Linux refuses to execute a file that is still open for
        // writing.
        script.close();
        chmod(program.c_str(), 0755);
        ASSERT_TRUE(VHostCGSessionTable::write({ session(256, "root", 0, true), session(257, "nobody", 65534, false) }));
    }

    void TearDown() override
    {
        // The stop file ends the waiting scripts; reap is then called until the launcher holds no
        // child, so that no agent outlives its test. A skipped test has no launcher to wait for.
        std::ofstream(logs + "/stop") << "";
        if (launcher) {
            ASSERT_TRUE(waitUntil([&] {
                launcher->reap();
                return launcher->children().empty();
            }, 30.0));
        }
        unlink(VHostCGSessionTable::path().c_str());
    }

    std::string root;
    std::string logs;
    std::string program;
    std::unique_ptr<VHostAgentLauncher> launcher;
};

TEST_F(VHostAgentLauncherTest, WakeUpsStartOneAgentPerSessionAndRole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start agents as their users";
    // A descriptor of the launcher that no agent may inherit.
    int leaked = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the copy, so 77 would pass through exec unless the child
    // closes it. The number lies well away from the low ones of the standard streams.
    ASSERT_GE(dup2(leaked, 77), 0);
    close(leaked);

    // First a program that cannot run: nothing lives, nothing is left over.
    launcher = std::make_unique<VHostAgentLauncher>(root + "/missing", "com.velmor.ktagentmac");
    // The exec fails in the child, spawn reads the error from its pipe and answers -1, so no agent
    // is counted.
    EXPECT_EQ(launcher->launch(VHostAgentLauncher::Role::RemoteControl), 0);
    EXPECT_TRUE(launcher->children().empty());

    launcher = std::make_unique<VHostAgentLauncher>(program, "com.velmor.ktagentmac");
    ASSERT_TRUE(launcher->start());
    // The wake-ups come as datagrams that python3 posts.
    std::string post = R"(import os, plistlib, socket, sys
folder = sys.argv[1]
if len(sys.argv) > 3:
    os.setgroups([]); os.setgid(int(sys.argv[3])); os.setuid(int(sys.argv[3]))
body = plistlib.dumps({"kind": "notify", "name": sys.argv[2]}, fmt=plistlib.FMT_BINARY)
sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for name in os.listdir(folder):
    if not name.startswith("."):
        sender.sendto(body, os.path.join(folder, name))
)";
    // Another user's wake-up starts nothing: it comes first, and when root's
    // has started its two agents, no GUI agent is among them.
    ASSERT_EQ(runTestCommand({ testPython(), "-c", post, VHostNotifySocketFolder(), "com.velmor.ktagentmac.gui.allcall",
                  "65534" }),
        0);
    ASSERT_EQ(runTestCommand({ testPython(), "-c", post, VHostNotifySocketFolder(), "com.velmor.ktagentmac.rc.allcall" }), 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return launches(logs).size() == 2; }, 30.0));
    EXPECT_EQ(launcher->children().size(), 2u);
    for (const VHostAgentLauncher::Child& child : launcher->children())
        EXPECT_EQ(child.role, VHostAgentLauncher::Role::RemoteControl);
    // Again: the agents live, nothing more is started.
    ASSERT_EQ(runTestCommand({ testPython(), "-c", post, VHostNotifySocketFolder(), "com.velmor.ktagentmac.rc.allcall" }), 0);
    // The GUI wake-up adds one agent, not two: root's session is no desktop here, so only session
    // 257 gets one, which makes three files.
    ASSERT_EQ(runTestCommand({ testPython(), "-c", post, VHostNotifySocketFolder(), "com.velmor.ktagentmac.gui.allcall" }), 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return launches(logs).size() == 3; }, 30.0));
    // Leaves time for an agent too many to show up before the count is taken.
    pumpMainThreadFor(0.2);
    std::map<std::string, std::string> seen = launches(logs);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(launcher->children().size(), 3u);
    int loginWindow = 0;
    int userRC = 0;
    int userGUI = 0;
    for (const auto& [name, text] : seen) {
        // The script puts a space after each descriptor, so the number is found even as the last
        // one, and 177 does not match.
        EXPECT_EQ(text.find(" 77 "), std::string::npos) << text;
        if (text.find("session 256\n") != std::string::npos) {
            EXPECT_NE(text.find("args --rc --managed\n"), std::string::npos) << text;
            EXPECT_NE(text.find("uid 0\n"), std::string::npos) << text;
            ++loginWindow;
        } else {
            EXPECT_NE(text.find("session 257\n"), std::string::npos) << text;
            EXPECT_NE(text.find("uid 65534\n"), std::string::npos) << text;
            // The home comes from nobody's entry in the user database, not from the launcher's
            // HOME.
            EXPECT_NE(text.find("home /nonexistent\n"), std::string::npos) << text;
            if (text.find("args --rc --managed\n") != std::string::npos)
                ++userRC;
            else if (text.find("args --managed\n") != std::string::npos)
                ++userGUI;
        }
    }
    EXPECT_EQ(loginWindow, 1);
    EXPECT_EQ(userRC, 1);
    EXPECT_EQ(userGUI, 1);
    close(77);
}

TEST_F(VHostAgentLauncherTest, RootsSessionGetsAGUIAgentOnlyAsTheDesktop)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start agents as their users";
    launcher = std::make_unique<VHostAgentLauncher>(program, "com.velmor.ktagentmac");
    // The launcher is not started, as launch is called directly and no notification is needed.
    // Root's session is passed over, which leaves the one agent of 257.
    EXPECT_EQ(launcher->launch(VHostAgentLauncher::Role::GUI), 1);
    ASSERT_TRUE(waitUntil([&] { return launches(logs).size() == 1; }, 30.0));
    EXPECT_NE(launches(logs).begin()->second.find("session 257\n"), std::string::npos);
    // Root's session as the desktop: its GUI agent starts too, the other
    // lives on.
    launcher->setRootDesktop(true);
    // One again, not two: the agent of 257 still runs, so only 256 gets a new one.
    EXPECT_EQ(launcher->launch(VHostAgentLauncher::Role::GUI), 1);
    bool rootGUI = false;
    std::string seen;
    // A directory read while an agent renames its file may miss it: read
    // until both are there.
    EXPECT_TRUE(waitUntil([&] {
        std::map<std::string, std::string> found = launches(logs);
        rootGUI = false;
        seen.clear();
        for (const auto& [name, text] : found) {
            rootGUI |= text.find("session 256\n") != std::string::npos && text.find("uid 0\n") != std::string::npos
                && text.find("args --managed\n") != std::string::npos;
            seen += name + ":\n" + text;
        }
        return found.size() == 2 && rootGUI;
    }, 30.0)) << seen;
    EXPECT_TRUE(rootGUI) << seen;
    EXPECT_EQ(launcher->children().size(), 2u);
}

} // namespace

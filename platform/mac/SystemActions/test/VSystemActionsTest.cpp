/*
 * Checks the Mac's system actions and the user task against recorded calls, real files and real
 * child processes. The action tests put a recorder in place of the command runner, so no shutdown
 * or log out takes place, and they lay out their folders under paths given by hostPath. The task
 * tests start real commands and compare their output and exit codes. Some parts need root, to add
 * a user or mount a volume. The trash tests and the session table leave files behind that other
 * tests could see, hence the removals at their start or end.
 */
#include "platform/mac/SystemActions/VSystemActionsMac.h"
#include "platform/mac/SystemActions/VSystemActionsUnixTask.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// Reads until the last writing end is closed, so it returns only when the child and whatever
// inherited its output are done. Missing data and empty data both give an empty string.
std::string readAll(const VSmartPtr<VInputStream>& stream)
{
    VSmartPtr<VMutableData> data = stream->readToEnd();
    return data && data->length() ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()))
                                  : std::string();
}

// A failed ASSERT in a helper leaves only the helper; the test that called it goes on and is
// reported as failed.
void makeFolder(const std::string& path)
{
    ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", path }), 0);
}

// The folder must exist already, as fopen does not create it.
void makeFile(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_TRUE(file);
    fputs("x", file);
    fclose(file);
}

bool exists(const std::string& path)
{
    // lstat looks at the entry itself, so a link counts as existing even when its target is gone.
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Each test gets a fixture object of its own, and with it an empty recorder, so calls do not carry
// over. TearDown takes the recorder out again before it is destroyed.
class VSystemActionsTest : public ::testing::Test {
protected:
    void SetUp() override { VHostCommandRunner::setForTesting(recorder); }
    void TearDown() override { VHostCommandRunner::setForTesting(nullptr); }
    std::shared_ptr<VHostCommandRecorder> recorder = std::make_shared<VHostCommandRecorder>();
};

}

TEST_F(VSystemActionsTest, PowerActionsRunTheirCommandOrSendTheirEvent)
{
    // The registry must hold exactly one implementation, or create might return a different class
    // from the one tested here.
    EXPECT_EQ(VClassFactory::count<VSystemActions>(), 1);
    VSmartPtr<VSystemActions> actions = VSystemActions::create();
    ASSERT_TRUE(vCast<VSystemActionsMac>(actions.get()));
    EXPECT_EQ(actions->sleep(), 0);
    EXPECT_EQ(actions->restart(false), 0);
    EXPECT_EQ(actions->restart(true), 0);
    EXPECT_EQ(actions->shutdown(false), 0);
    EXPECT_EQ(actions->shutdown(true), 0);
    // The order shows the choice made by the prompt: false runs a shell command, true sends an
    // event.
    EXPECT_EQ(recorder->calls(),
        (std::vector<std::string> { "shell: shutdown -s +0", "shell: shutdown -r +0", "event: aevt/rest",
            "shell: shutdown -h +0", "event: aevt/shut" }));
    // The events go to the system process, serial number {0, 1}.
    std::vector<VHostAppleEvent> events = recorder->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target.type, kVHostTypeProcessSerialNumber);
    // Filled with 9 so that the values checked below can only come from the event's data.
    uint32_t serial[2] = { 9, 9 };
    ASSERT_EQ(events[0].target.data.size(), sizeof serial);
    memcpy(serial, events[0].target.data.data(), sizeof serial);
    EXPECT_EQ(serial[0], 0u);
    EXPECT_EQ(serial[1], 1u);

    // Makes both routes fail: a shell status other than 0 and an event error must each come back
    // as -1.
    recorder->shellStatus = 256;
    recorder->eventResult = kVHostErrAEEventNotHandled;
    EXPECT_EQ(actions->restart(false), -1);
    EXPECT_EQ(actions->restart(true), -1);
}

TEST_F(VSystemActionsTest, LogoutRunsTheScriptAndMapsARefusedAutomation)
{
    VSmartPtr<VSystemActions> actions = VSystemActions::create();
    EXPECT_EQ(actions->logout(), 0);
    // The script is the only call made, so the first entry is the whole log out.
    ASSERT_EQ(recorder->calls().size(), 1u);
    std::string script = recorder->calls()[0];
    EXPECT_NE(script.find("set excludedApps to {\"Finder\", \""), std::string::npos);
    EXPECT_NE(script.find("set runningApps to name of every application process whose background only is false"),
        std::string::npos);
    EXPECT_NE(script.find("repeat with eachApp in runningApps"), std::string::npos);
    EXPECT_NE(script.find("killall \" & quoted form of eachApp"), std::string::npos);
    EXPECT_NE(script.find("tell application \"System Events\" to log out"), std::string::npos);
    // The quote in A"B must arrive with a backslash, or the list of excluded names would end too
    // early.
    EXPECT_NE(VSystemActionsMac::logoutScript("A\"B").find("{\"Finder\", \"A\\\"B\"}"), std::string::npos);
    // A refused automation must give -8, while another script error, such as -2700 below, falls
    // back to -1.
    recorder->scriptError = kVHostErrAEEventNotPermitted;
    EXPECT_EQ(actions->logout(), -8);
    recorder->scriptError = -2700;
    EXPECT_EQ(actions->logout(), -1);
}

TEST_F(VSystemActionsTest, ApplicationsAndTheLoginWindow)
{
    VSmartPtr<VSystemActions> actions = VSystemActions::create();
    EXPECT_EQ(actions->launchApplication(str("TextEdit")), 0);
    // From here the recorder reports a failed launch, which must turn into -1; the request is
    // recorded all the same.
    recorder->launchResult = false;
    EXPECT_EQ(actions->launchApplication(str("Missing")), -1);
    EXPECT_EQ(recorder->calls(), (std::vector<std::string> { "launch: TextEdit", "launch: Missing" }));

    // Without the login framework the switch fails.
    EXPECT_EQ(VSystemActions::create()->switchToLoginWindow(), -1);
    // The test's library is copied to the place where switchToLoginWindow looks, so dlopen finds
    // it through the same hostPath call.
    std::string framework = hostPath(VSystemActionsMac::kLoginFrameworkPath);
    makeFolder(framework.substr(0, framework.rfind('/')));
    ASSERT_EQ(runTestCommand({ "/bin/cp", KT_TEST_LOGIN_FRAMEWORK, framework }), 0);
    // Puts alice on the console first, so that the switch has something to change: afterwards her
    // session is off the console and a second one, with user id 0, is on it.
    VHostCGSessionInfo user { 300, "alice", 1001, "Alice", true, false };
    ASSERT_TRUE(VHostCGSessionTable::write({ user }));
    EXPECT_EQ(actions->switchToLoginWindow(), 0);
    std::vector<VHostCGSessionInfo> sessions;
    ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_FALSE(sessions[0].onConsole);
    EXPECT_TRUE(sessions[1].onConsole);
    EXPECT_EQ(sessions[1].uid, 0);
    // Once per object.
    EXPECT_EQ(actions->switchToLoginWindow(), -1);
    // Removes the table, or later tests would still find a console user in it.
    unlink(VHostCGSessionTable::path().c_str());
}

TEST_F(VSystemActionsTest, EmptyTrashSkipsLinksAndReadOnlyVolumes)
{
    std::string users = hostPath("/Users");
    std::string volumes = hostPath("/Volumes");
    // A nested folder with a file in it shows that the removal goes down the whole tree.
    makeFolder(users + "/alice/.Trash/deep");
    makeFile(users + "/alice/.Trash/deep/file");
    // bob's trash is a link to a folder of his that must survive.
    makeFolder(users + "/bob/keep");
    makeFile(users + "/bob/keep/precious");
    ASSERT_EQ(symlink((users + "/bob/keep").c_str(), (users + "/bob/.Trash").c_str()), 0);
    // A plain file among the user folders must be passed over, not treated as an error.
    makeFile(users + "/notafolder");
    makeFolder(volumes + "/Data/.Trashes/501");
    makeFile(volumes + "/Data/.Trashes/501/file");

    // Mounting needs root; without it this part is left out and the rest of the test still runs.
    bool readOnly = false;
    std::string mounted = volumes + "/ReadOnly";
    if (geteuid() == 0) {
        makeFolder(mounted);
        readOnly = runTestCommand({ "/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mounted }) == 0;
        if (readOnly) {
            // The trash has to be made before the volume is remounted read-only, since nothing can
            // be created on it afterwards.
            makeFolder(mounted + "/.Trashes/501");
            readOnly = runTestCommand({ "/bin/mount", "-o", "remount,ro", mounted }) == 0;
        }
    }
    VSmartPtr<VSystemActions> actions = VSystemActions::create();
    // The result is 0 although the read-only volume's trash cannot be removed, because that one
    // error is ignored for volumes.
    EXPECT_EQ(actions->emptyTrash(), 0);
    EXPECT_FALSE(exists(users + "/alice/.Trash"));
    // The link itself stays as well as the file behind it: a linked trash is skipped, not removed.
    EXPECT_TRUE(exists(users + "/bob/.Trash"));
    EXPECT_TRUE(exists(users + "/bob/keep/precious"));
    EXPECT_FALSE(exists(volumes + "/Data/.Trashes"));
    if (readOnly) {
        EXPECT_TRUE(exists(mounted + "/.Trashes/501"));
    }
    // The lazy unmount detaches the volume even while something still uses it. It also runs when
    // mounting failed, so its result is not looked at.
    if (geteuid() == 0)
        runTestCommand({ "/bin/umount", "-l", mounted });
    if (geteuid() == 0) {
        // As root the mount is expected to work; otherwise the test would pass without having
        // tried a read-only volume.
        EXPECT_TRUE(readOnly) << "a read-only volume could not be mounted";
    }

    // Without "/Users" the listing's failure is the result.
    ASSERT_EQ(runTestCommand({ "/bin/rm", "-rf", users }), 0);
    // With the users' folder gone the listing fails, and that negative result must reach the
    // caller instead of 0.
    EXPECT_LT(actions->emptyTrash(), 0);
}

// A folder in a user's trash swapped for a link to another folder of hers
// while the service empties the trash: the walk never enters the link, so
// every file of the other folder stays, round after round.
TEST_F(VSystemActionsTest, AFolderSwappedForALinkDuringEmptyingLeavesWhatTheLinkNames)
{
    // Many files make the removal last long enough for swaps to fall within it, and the rounds
    // repeat the chance: 20 rounds of 20000 files each.
    constexpr int kFiles = 20000;
    constexpr int kRounds = 20;
    std::string home = hostPath("/Users/alice");
    std::string trash = home + "/.Trash";
    std::string keep = home + "/keep";
    // Leftovers of earlier tests would add folders to the walk and change what is being measured.
    std::filesystem::remove_all(hostPath("/Users"));
    std::filesystem::remove_all(hostPath("/Volumes"));
    makeFolder(keep);
    auto fill = [&](const std::string& folder) {
        for (int i = 0; i < kFiles; ++i) {
            int descriptor = open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(descriptor, 0);
            close(descriptor);
        }
    };
    // Counts direct entries only, which is enough because fill puts its files straight into the
    // folder.
    auto count = [](const std::string& folder) {
        int files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++files;
        return files;
    };
    // Filled once and not refilled between rounds, so a file lost in one round stays missing from
    // the count.
    fill(keep);
    VSmartPtr<VSystemActions> actions = VSystemActions::create();
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts from a new trash, since the one before has removed or disturbed the
        // old one.
        std::filesystem::remove_all(trash);
        makeFolder(trash + "/a");
        fill(trash + "/a");
        std::atomic<bool> done { false };
        std::atomic<int> swaps { 0 };
        std::string folder = trash + "/a";
        std::string aside = trash + "/b";
        std::thread swapper([&] {
            while (!done) {
                // Fails while the folder is missing, for instance once the removal has reached it;
                // the loop then tries again until the round is over.
                if (rename(folder.c_str(), aside.c_str()) != 0)
                    continue;
                // For a moment the name "a" leads to the folder that must survive. unlink removes
                // the link and not its target, and the rename after it puts the real folder back.
                if (symlink(keep.c_str(), folder.c_str()) == 0) {
                    ++swaps;
                    unlink(folder.c_str());
                }
                (void)rename(aside.c_str(), folder.c_str());
            }
        });
        (void)actions->emptyTrash();
        // Set only after emptyTrash has returned, so the swaps go on during the whole removal; the
        // join makes sure that no swap is under way when the files are counted.
        done = true;
        swapper.join();
        // The message carries the number of swaps, which tells how often the link was in place
        // during a failed round.
        EXPECT_EQ(count(keep), kFiles) << "round " << round << ", " << swaps << " swaps";
        // One failed round is enough; further rounds would repeat the same loss.
        if (HasFailure())
            break;
    }
    std::filesystem::remove_all(hostPath("/Users"));
}

TEST(VSystemActionsUnixTaskTest, TasksRunAsTheirUserWithMergedStreams)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user and switching to it needs root";
    VTestUser user("ut", "Task-Pass1");
    ASSERT_TRUE(user.made());
    // The command prints the user id, the groups and then a line on standard error, so one run
    // covers the identity and the merging.
    VSmartPtr<VSystemActionsUnixTask> task
        = VSystemActionsUnixTask::taskWithCommand(str("id -u; id -G; echo err >&2"), str(user.name()), false);
    ASSERT_TRUE(task);
    task->setMergeStandardError(true);
    ASSERT_EQ(task->launch(), 0);
    // A task is launched at most once, even while its child is still running.
    EXPECT_EQ(task->launch(), -1);
    // The output is read before the wait, so the child cannot block on a full pipe. The error
    // stream ends without data because the streams are merged.
    std::string output = readAll(task->standardOutput());
    std::string errors = readAll(task->standardError());
    // waitUntilExit does not store -2 itself, so a check against the result also proves that the
    // value was written.
    int32_t status = -2;
    ASSERT_EQ(task->waitUntilExit(&status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    std::string expected;
    // Python works out the same lines from the user database, independently of the code under
    // test: the user id, then the primary group followed by the others.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import os,pwd,sys\n"
                  "p=pwd.getpwnam(sys.argv[1])\n"
                  "g=os.getgrouplist(p.pw_name,p.pw_gid)\n"
                  "print(p.pw_uid)\n"
                  "print(' '.join(str(x) for x in [p.pw_gid]+sorted(set(g)-{p.pw_gid})))\n",
                  user.name() },
                  &expected),
        0);
    // id -G prints the primary group first; the rest in the kernel's order.
    std::string uidLine = output.substr(0, output.find('\n'));
    // Splits the output by lines: "1001\n1001 20\nerr\n" would give "1001" as the user, "1001 20"
    // as the groups and "err\n" as the remainder.
    std::string rest = output.substr(output.find('\n') + 1);
    std::string groupsLine = rest.substr(0, rest.find('\n'));
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), "err\n");
    std::vector<std::string> groups;
    // The last number has no space after it, so find gives npos; substr then takes the rest and
    // the start moves to the end, which stops the loop.
    for (size_t start = 0; start < groupsLine.size();) {
        size_t end = groupsLine.find(' ', start);
        groups.push_back(groupsLine.substr(start, end - start));
        start = end == std::string::npos ? groupsLine.size() : end + 1;
    }
    std::sort(groups.begin() + 1, groups.end());
    std::string ours = uidLine + "\n" + groups[0];
    for (size_t index = 1; index < groups.size(); ++index)
        ours += " " + groups[index];
    EXPECT_EQ(ours + "\n", expected);
}

TEST(VSystemActionsUnixTaskTest, ExitStatusesSignalsAndDescriptors)
{
    // The tests' own user, because setuid to one's own id also works without root.
    auto self = str(getpwuid(getuid())->pw_name);
    struct Case {
        const char* command;
        // In the last case the shell kills itself, so there is no exit code and -1 is expected.
        int32_t expected;
    } cases[] = { { "exit 3", 3 }, { "true", 0 }, { "kill -9 $$", -1 } };
    for (const Case& test : cases) {
        VSmartPtr<VSystemActionsUnixTask> task = VSystemActionsUnixTask::taskWithCommand(str(test.command), self, false);
        ASSERT_TRUE(task);
        ASSERT_EQ(task->launch(), 0) << test.command;
        int32_t status = -2;
        EXPECT_EQ(task->waitUntilExit(&status), 0);
        EXPECT_EQ(status, test.expected) << test.command;
    }

    // SIGKILL by terminate gives -1.
    VSmartPtr<VSystemActionsUnixTask> sleeper = VSystemActionsUnixTask::taskWithCommand(str("read line"), self, false);
    // Nothing is written to its input and the pipe stays open, so the child waits in "read" until
    // it is killed.
    ASSERT_EQ(sleeper->launch(), 0);
    EXPECT_EQ(sleeper->terminate(), 0);
    int32_t status = 0;
    EXPECT_EQ(sleeper->waitUntilExit(&status), 0);
    EXPECT_EQ(status, -1);

    // The child holds only the three standard descriptors (and ls its listing's).
    int leaked = open("/dev/null", O_RDONLY);
    // Opened without O_CLOEXEC, so exec alone would pass it on; it must lie above the three
    // standard descriptors for the check to mean something.
    ASSERT_GE(leaked, 3);
    VSmartPtr<VSystemActionsUnixTask> lister = VSystemActionsUnixTask::taskWithCommand(str("ls /proc/self/fd"), self, false);
    ASSERT_EQ(lister->launch(), 0);
    // Can be closed once launch has returned, as the fork has already given the child its copy.
    close(leaked);
    // The 3 is the handle ls itself opens on the folder it lists; a passed-on descriptor would add
    // a line.
    EXPECT_EQ(readAll(lister->standardOutput()), "0\n1\n2\n3\n");
    EXPECT_EQ(lister->waitUntilExit(&status), 0);

    // Standard input reaches the child; standard error stays apart unless merged.
    VSmartPtr<VSystemActionsUnixTask> echo = VSystemActionsUnixTask::taskWithCommand(str("head -c 6; echo e >&2"), self, false);
    ASSERT_EQ(echo->launch(), 0);
    // "hello\n" is exactly the six bytes head asks for, so the child goes on without the input
    // being closed.
    ASSERT_EQ(echo->standardInput()->write("hello\n", 6), 0);
    EXPECT_EQ(readAll(echo->standardOutput()), "hello\n");
    EXPECT_EQ(readAll(echo->standardError()), "e\n");
    EXPECT_EQ(echo->waitUntilExit(&status), 0);

    // Tasks that cannot run.
    EXPECT_FALSE(VSystemActionsUnixTask::taskWithCommand(str(""), self, false));
    EXPECT_FALSE(VSystemActionsUnixTask::taskWithCommand(nullptr, self, false));
    VSmartPtr<VSystemActionsUnixTask> nobody = VSystemActionsUnixTask::taskWithCommand(str("true"), str("ktnosuchuser"), false);
    // The task exists but has no user, so launch refuses it, and the calls after it must treat it
    // as never launched.
    EXPECT_EQ(nobody->uid(), -1);
    EXPECT_EQ(nobody->launch(), -1);
    EXPECT_EQ(nobody->waitUntilExit(&status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(nobody->terminate(), -1);
    // Without a name object the id stays -1 even though the fall-back is asked for; an empty name,
    // below, does use it.
    EXPECT_EQ(VSystemActionsUnixTask::taskWithCommand(str("true"), nullptr, true)->uid(), -1);
    // The fall-back takes the console user of the session table.
    VHostCGSessionInfo console { 300, "alice", 4242, "Alice", true, false };
    ASSERT_TRUE(VHostCGSessionTable::write({ console }));
    EXPECT_EQ(VSystemActionsUnixTask::taskWithCommand(str("true"), str("ktnosuchuser"), true)->uid(), 4242);
    EXPECT_EQ(VSystemActionsUnixTask::taskWithCommand(str("true"), str(""), true)->uid(), 4242);
    // Removes the console user from view of the tests that follow.
    unlink(VHostCGSessionTable::path().c_str());
}

TEST(VSystemActionsUnixTaskTest, LocalUsersKeepRootAndLeaveOutSystemAccounts)
{
    VSmartPtr<VArray> users = VSystemActionsUnixTask::localUsers();
    std::vector<std::string> names;
    for (int64_t index = 0; index < users->count(); ++index) {
        auto* entry = vCast<VDictionary>(users->objectAtIndex(index).get());
        ASSERT_TRUE(entry);
        // The name is the only key an entry may carry.
        ASSERT_EQ(entry->count(), 1);
        names.push_back(entry->objectForKeyAsString(VSTR("username"))->UTF8String());
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "root"), names.end());
    // localUsers itself leaves out only empty, repeated and underscore names, so the absence of
    // "daemon" rests on the records it is given.
    EXPECT_EQ(std::find(names.begin(), names.end(), "daemon"), names.end());
    for (const std::string& name : names)
        EXPECT_NE(name[0], '_');
}

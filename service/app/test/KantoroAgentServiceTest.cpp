// The service program itself, each run in a host root of its own.

#include "service/app/KTAgentServiceApp.h"
#include "service/app/KTAgentServiceCrashReporter.h"

#include "host/Security/VHostTrust.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestXvfb.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestFormServer.h"

#include <gtest/gtest.h>

#include <vector>

#include <sys/wait.h>

#include <spawn.h>

#include <fcntl.h>

#include <cstring>

#include <cstdlib>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A file that is not there reads as an empty string. ServiceRun relies on that for a log the
// service has not written yet.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Makes a new file at the path: whatever file or link was there is unlinked first, and O_EXCL
// refuses to reuse anything. The content must go out in one write. A failed ASSERT ends this
// helper but not the test.
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0600)
{
    unlink(path.c_str());
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(descriptor, 0) << path;
    ASSERT_EQ(write(descriptor, contents.data(), contents.size()), ssize_t(contents.size()));
    // open() lowers the mode by the umask. With 022 a wish for 0666 would end as 0644, and the
    // case of a settings file writable by others would test nothing.
    fchmod(descriptor, mode);
    close(descriptor);
}

void makeFolders(const std::string& path, mode_t mode = 0755)
{
    // Makes the parents from the top down: for /a/b/c first /a, then /a/b, and the last mkdir
    // makes /a/b/c. The search starts at 1 to pass over the leading slash. Results are ignored, so
    // folders that exist are fine and keep their mode.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), mode);
    mkdir(path.c_str(), mode);
}

// A program that fails marks the test as failed but still returns its output. An assert inside the
// Python text thus counts as a check of the test.
std::string python(const std::string& program, const std::vector<std::string>& arguments = {})
{
    std::vector<std::string> command = { testPython(), "-c", program };
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0) << program << "\n" << output;
    return output;
}

// The values come back in the import test, where the preferences must hold this URL, VNC on and
// port 5901. Connecting after the start is switched off, which is saved as a start flag of False.
constexpr char kDrop[] = "; settings of the test\n"
                         "should_connect_after_start=false\n"
                         "gs_url=https://hub.example.invalid/\n"
                         "enable_vnc=true\n"
                         "vnc_port=5901\n";

// One run of the service in a host root of its own: the program is linked
// into a folder of the root named as the test asks, and run from there.
class ServiceRun {
public:
    // Lays out the few folders of a Mac that the runs use and a system version file that says
    // 10.15.7.
    explicit ServiceRun(const std::string& name)
        : m_root(hostPath("/" + name))
    {
        makeFolders(m_root + "/var/run");
        makeFolders(m_root + "/tmp", 01777);
        // makeFolders is subject to the umask, so the full shared mode is set once more without
        // it.
        chmod((m_root + "/tmp").c_str(), 01777);
        makeFolders(m_root + "/System/Library/CoreServices");
        python("import plistlib, sys\n"
               "plistlib.dump({'ProductVersion': '10.15.7'}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)",
            { m_root + "/System/Library/CoreServices/SystemVersion.plist" });
    }

    const std::string& root() const { return m_root; }
    // Plain joining, so macPath has to begin with a slash.
    std::string path(const std::string& macPath) const { return m_root + macPath; }
    std::string daemonLog(const std::string& bundle = KTAgentServiceApp::kStandardBundleID) const
    {
        return readFile(path("/Library/Logs/" + bundle + "/daemon.log"));
    }
    // The preferences live in root's home folder, which is one reason why tests that read them are
    // skipped for other users.
    std::string preferencesFile(const std::string& bundle = KTAgentServiceApp::kStandardBundleID) const
    {
        return path("/var/root/Library/Preferences/" + bundle + ".plist");
    }

    // Can be called again on the same object; logs, preferences and dropped files of the run
    // before stay in the root. The run before should have ended, because m_process is replaced.
    void start(const std::string& folder = "com.velmor.ktagentmac", std::vector<std::string> arguments = {},
        std::vector<std::string> environment = {})
    {
        std::string programFolder = path("/Library/PrivilegedHelperTools/" + folder);
        makeFolders(programFolder);
        std::string program = programFolder + "/KantoroAgentService";
        // A link left by an earlier start would make symlink() fail.
        unlink(program.c_str());
        // One built program serves all the tests. The service takes its identity from the path it
        // is started by, so the link's folder decides and not the place of the real file.
        ASSERT_EQ(symlink(KT_SERVICE_PROGRAM, program.c_str()), 0);
        arguments.insert(arguments.begin(), program);
        environment.push_back("KT_HOST_ROOT=" + m_root);
        bool display = false;
        for (const std::string& entry : environment)
            display = display || entry.rfind("DISPLAY=", 0) == 0;
        // Added just when the test names no display of its own, so the entry of a test with a
        // window server is not overridden.
        if (!display)
            environment.push_back("DISPLAY=");
        // The log is appended to from run to run, so its size before the launch marks where this
        // run begins. Both names are noted because a folder such as "Kantoro" logs under the
        // standard ID, while the beta folder logs under its own.
        for (const std::string& bundle : { std::string(KTAgentServiceApp::kStandardBundleID), folder })
            m_logOffsets[bundle] = daemonLog(bundle).size();
        // Numbered, so a second run writes console-2.log and leaves the output of the first alone.
        m_process = std::make_unique<VTestChildProcess>(arguments, environment, path("/console-" + std::to_string(++m_runs) + ".log"));
        ASSERT_TRUE(m_process->started());
    }

    // What the daemon log gained in this run.
    std::string runLog(const std::string& bundle = KTAgentServiceApp::kStandardBundleID) const
    {
        std::string log = daemonLog(bundle);
        auto offset = m_logOffsets.find(bundle);
        // If the log was 4000 bytes long at the launch, the text from byte 4000 on is this run's.
        // A log that has become shorter than its mark is returned whole, and a bundle with no mark
        // is read from the start.
        size_t from = offset == m_logOffsets.end() ? 0 : offset->second;
        return from <= log.size() ? log.substr(from) : log;
    }

    // Waits until this run's daemon log holds the text.
    bool waitForLog(const std::string& text, const std::string& bundle = KTAgentServiceApp::kStandardBundleID,
        double seconds = 60)
    {
        // The wait also ends when the process does, so that a failed start does not use up the
        // whole time. The text is then looked for once more, since the end of the wait alone does
        // not say whether it was found.
        return waitUntil([&] { return runLog(bundle).find(text) != std::string::npos || m_process->exited(); },
                   seconds, [] { usleep(5000); })
            && runLog(bundle).find(text) != std::string::npos;
    }

    // Whether the service catches the signal yet (it installs its handlers
    // once its start-up is done).
    bool catches(int number) { return m_process->catchesSignal(number); }

    // SIGTERM once the service handles it, and the exit status; -1000 when
    // it did not end in time.
    int terminate()
    {
        // Before its handler is in place SIGTERM would simply kill the process. The service is
        // then left running and the test fails on -1000, a value that no exit status can have.
        if (!catches(SIGTERM))
            return -1000;
        m_process->signal(SIGTERM);
        int status = -1000;
        if (!m_process->waitForExit(60, &status))
            return -1000;
        return status;
    }

    // Valid after start() only; console() may also be called earlier and is then empty.
    VTestChildProcess& process() { return *m_process; }
    std::string console() const { return m_process ? m_process->output() : std::string(); }

private:
    std::string m_root;
    std::unique_ptr<VTestChildProcess> m_process;
    std::map<std::string, size_t> m_logOffsets;
    int m_runs = 0;
};

bool isSocketOfMode(const std::string& path, mode_t mode)
{
    // lstat does not follow links, so a link to a socket does not count. Only the nine permission
    // bits are compared.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && (info.st_mode & 0777) == mode;
}

}

TEST(KantoroAgentService, BetaFolderGivesItsIdentityAndAFreshSocket)
{
    ServiceRun run("beta");
    // A stale socket file of an earlier run.
    writeFile(run.path("/var/run/ktagentservice.beta.sock"), "stale", 0644);
    run.start("com.velmor.ktagentmac.beta");
    const std::string bundle = "com.velmor.ktagentmac.beta";
    ASSERT_TRUE(run.waitForLog("starting server at", bundle)) << run.daemonLog(bundle) << run.console();
    std::string log = run.daemonLog(bundle);
    EXPECT_NE(log.find(std::string(51, '*')), std::string::npos);
    // The process ID ties the line to the child just started. The version 1.5.15.22960 appears
    // here with its build in brackets.
    EXPECT_NE(log.find("daemon 1.5.15 (22960) starting, pid " + std::to_string(run.process().pid())), std::string::npos)
        << log;
    EXPECT_NE(log.find("bundleID: com.velmor.ktagentmac.beta, socket file path: /var/run/ktagentservice.beta.sock."),
        std::string::npos)
        << log;
    // A file at the path would make the bind fail, so whatever an earlier run left there has to go
    // first.
    EXPECT_NE(log.find("removing old socket file."), std::string::npos);
    EXPECT_NE(log.find("no WS mach port!"), std::string::npos);
    EXPECT_NE(log.find("loading prefs"), std::string::npos);
    // Lines carry the date, time, thread and module.
    EXPECT_NE(log.find("KTAServiceApp"), std::string::npos);
    // Linux asks for write permission to connect to a socket file, so with 0666 agents of any user
    // can reach the service.
    EXPECT_TRUE(isSocketOfMode(run.path("/var/run/ktagentservice.beta.sock"), 0666));

    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(run.terminate(), 0) << run.console();
    // terminate() itself would wait 60 seconds; this asks for a prompt end.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 5.0);
    log = run.daemonLog(bundle);
    EXPECT_NE(log.find("app will terminate"), std::string::npos);
    EXPECT_NE(log.find("app terminated"), std::string::npos);
    EXPECT_NE(run.console().find("SIGTERM"), std::string::npos);
}

TEST(KantoroAgentService, AnotherFolderGivesTheStandardIdentity)
{
    ServiceRun run("other");
    run.start("Kantoro");
    ASSERT_TRUE(run.waitForLog("starting server at")) << run.console();
    // Said before the log file opens, so on the console only.
    EXPECT_NE(run.console().find("not standard launch path, using default bundleID."), std::string::npos);
    EXPECT_NE(run.daemonLog().find("bundleID: com.velmor.ktagentmac, socket file path: /var/run/ktagentservice.sock."),
        std::string::npos);
    EXPECT_TRUE(isSocketOfMode(run.path("/var/run/ktagentservice.sock"), 0666));
    // SIGUSR1 does not stop it; each one is reported.
    ASSERT_TRUE(run.catches(SIGUSR1));
    // One signal at a time, waiting for its line before the next: ordinary signals do not queue,
    // so three sent at once could arrive as one.
    for (int i = 1; i <= 3; ++i) {
        run.process().signal(SIGUSR1);
        EXPECT_TRUE(waitUntil([&] { return occurrences(run.console(), "SIGUSR1") == i; }, 30, [] { usleep(2000); }));
    }
    EXPECT_FALSE(run.process().exited());
    EXPECT_EQ(run.terminate(), 0);
}

TEST(KantoroAgentService, AnUnbindableSocketLeavesTheServiceUp)
{
    ServiceRun run("nosocket");
    // A plain file in place of the folder stops the bind for root as well, which changed
    // permissions would not. rmdir works because the folder is still empty.
    rmdir(run.path("/var/run").c_str());
    writeFile(run.path("/var/run"), "not a folder", 0644);
    run.start();
    ASSERT_TRUE(run.waitForLog("failed to create domain socket")) << run.daemonLog() << run.console();
    std::string log = run.daemonLog();
    // With no socket neither the server nor the updater starts, but the process stays and still
    // ends properly on SIGTERM.
    EXPECT_EQ(log.find("starting server at"), std::string::npos);
    EXPECT_EQ(log.find("starting updater"), std::string::npos);
    std::this_thread::yield();
    EXPECT_FALSE(run.process().exited());
    EXPECT_EQ(run.terminate(), 0);
}

TEST(KantoroAgentService, ADroppedFileIsImportedOnceAndSaved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root: its settings, sessions and agents are root's";
    ServiceRun run("drop");
    writeFile(run.path("/tmp/.ktasettings"), kDrop);
    writeFile(run.path("/tmp/.ktasettings.tmp"), "");
    run.start();
    // The save is the last step of an import, so the lines checked below have been written by
    // then.
    ASSERT_TRUE(run.waitForLog("agent service saving prefs")) << run.daemonLog() << run.console();
    std::string log = run.daemonLog();
    EXPECT_NE(log.find("have custom settings"), std::string::npos);
    EXPECT_NE(log.find("imported custom settings"), std::string::npos);
    EXPECT_NE(log.find("Saving imported prefs"), std::string::npos);
    struct stat info {};
    // The marker is used up while the settings file stays. That is why the digest is kept: it is
    // how the same file is recognised when it is offered again.
    EXPECT_NE(lstat(run.path("/tmp/.ktasettings.tmp").c_str(), &info), 0);
    EXPECT_EQ(readFile(run.path("/tmp/.ktasettings")), kDrop);
    EXPECT_EQ(run.terminate(), 0);
    // The stored digest is the SHA-256 of the file's raw bytes. The printed values show the names
    // changing on the way: gs_url, enable_vnc, vnc_port and should_connect_after_start become the
    // four keys read here.
    EXPECT_EQ(python("import hashlib, plistlib, sys\n"
                     "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                     "assert d['lastImportedDigest'] == hashlib.sha256(open(sys.argv[2], 'rb').read()).digest()\n"
                     "print(d['kKTAgentSettingGSURL1New'], d['enableVNC'], d['vncPort'], d['kKTAgentShouldStart'])",
                  { run.preferencesFile(), run.path("/tmp/.ktasettings") }),
        "https://hub.example.invalid/ True 5901 False\n");
    ASSERT_EQ(stat(run.preferencesFile().c_str(), &info), 0);
    // Readable and writable by root alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    struct stat saved = info;

    // The same file again: recognised, nothing merged or saved.
    writeFile(run.path("/tmp/.ktasettings.tmp"), "");
    run.start();
    ASSERT_TRUE(run.waitForLog("starting server at")) << run.console();
    EXPECT_EQ(run.terminate(), 0);
    log = run.daemonLog();
    // Counted over both runs, as the log is appended to: the file was noticed twice but imported
    // and saved once.
    EXPECT_EQ(occurrences(log, "have custom settings"), 2);
    EXPECT_EQ(occurrences(log, "imported custom settings"), 1);
    EXPECT_EQ(occurrences(log, "agent service saving prefs"), 1);
    EXPECT_NE(lstat(run.path("/tmp/.ktasettings.tmp").c_str(), &info), 0);
    EXPECT_EQ(readFile(run.path("/tmp/.ktasettings")), kDrop);
    ASSERT_EQ(stat(run.preferencesFile().c_str(), &info), 0);
    // The same inode and the same nanoseconds of change mean that the preferences were neither
    // replaced by a new file nor written in place.
    EXPECT_EQ(info.st_ino, saved.st_ino);
    EXPECT_EQ(info.st_mtim.tv_nsec, saved.st_mtim.tv_nsec);

    // Without the marker the file is ignored however new it is.
    writeFile(run.path("/tmp/.ktasettings"), std::string(kDrop) + "vnc_port=5902\n");
    // The content has changed, so the digest would not match. The missing marker is the one reason
    // left for ignoring the file.
    run.start();
    ASSERT_TRUE(run.waitForLog("starting server at"));
    EXPECT_EQ(run.terminate(), 0);
    // Still 2 after three runs: the third one did not even look at the settings.
    EXPECT_EQ(occurrences(run.daemonLog(), "have custom settings"), 2);
    EXPECT_EQ(run.runLog().find("bad custom settings"), std::string::npos);
}

// Files of the shared temporary folder that another user could have planted
// or can change are refused, and so is a file that does not convert.
TEST(KantoroAgentService, UntrustedOrBadDropsAreRefused)
{
    // Each case gets a root named after it. plant prepares the temporary folder, and error is the
    // reason that must appear in the log word for word.
    struct Case {
        const char* name;
        std::function<void(ServiceRun&)> plant;
        const char* error;
    } cases[] = {
        { "linked",
            [](ServiceRun& run) {
                // The target is a file that would be accepted by itself, so the link is what gets
                // it refused.
                writeFile(run.path("/tmp/elsewhere"), kDrop);
                ASSERT_EQ(symlink(run.path("/tmp/elsewhere").c_str(), run.path("/tmp/.ktasettings").c_str()), 0);
            },
            "the settings file is a link" },
        { "writable",
            [](ServiceRun& run) { writeFile(run.path("/tmp/.ktasettings"), kDrop, 0666); },
            "the settings file is writable by others" },
        { "foreign",
            [](ServiceRun& run) {
                writeFile(run.path("/tmp/.ktasettings"), kDrop);
                // Giving a file to another user takes root, so the loop passes over this case for
                // anyone else.
                ASSERT_EQ(chown(run.path("/tmp/.ktasettings").c_str(), 65534, 65534), 0);
            },
            "the settings file belongs to another user" },
        { "hardlinked",
            [](ServiceRun& run) {
                writeFile(run.path("/tmp/elsewhere"), kDrop);
                // A hard link looks like an ordinary file; just its link count, 2 here, gives it
                // away.
                ASSERT_EQ(link(run.path("/tmp/elsewhere").c_str(), run.path("/tmp/.ktasettings").c_str()), 0);
            },
            "the settings file has more than one link" },
        { "linkedmarker",
            [](ServiceRun& run) {
                writeFile(run.path("/tmp/.ktasettings"), kDrop);
                // The loop has already written an ordinary marker, which must go before a link can
                // take its place. The settings file is a good one here, so the refusal comes from
                // the marker alone.
                unlink(run.path("/tmp/.ktasettings.tmp").c_str());
                writeFile(run.path("/tmp/target"), "");
                ASSERT_EQ(symlink(run.path("/tmp/target").c_str(), run.path("/tmp/.ktasettings.tmp").c_str()), 0);
            },
            "the marker file is a link" },
        { "missing", [](ServiceRun&) {}, "the settings file cannot be opened" },
        { "unconvertible",
            [](ServiceRun& run) { writeFile(run.path("/tmp/.ktasettings"), "vnc_port=many\n"); },
            "vnc_port must be integer" },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        if (std::string(item.name) == "foreign" && geteuid() != 0)
            continue;
        ServiceRun run(std::string("refused-") + item.name);
        // Written before plant runs, so that a case can replace the marker. Without it the
        // settings would be ignored and no reason logged.
        writeFile(run.path("/tmp/.ktasettings.tmp"), "");
        item.plant(run);
        run.start();
        ASSERT_TRUE(run.waitForLog("starting server at")) << run.console();
        // A refused drop does not keep the service from starting or from ending with 0.
        EXPECT_EQ(run.terminate(), 0);
        std::string log = run.daemonLog();
        EXPECT_NE(log.find(std::string("bad custom settings, not importing, error: ") + item.error + "."),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("imported custom settings"), std::string::npos);
        // The running agent's own state may be saved; the refused drop is not in it.
        if (access(run.preferencesFile().c_str(), R_OK) == 0) {
            // None of the drop may have reached the preferences: neither its URL nor its port, nor
            // a digest that would make a later drop of the same file look imported.
            EXPECT_EQ(python("import plistlib, sys\n"
                             "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                             "print('lastImportedDigest' in d, d.get('kKTAgentSettingGSURL1New') == "
                             "'https://hub.example.invalid/', d.get('vncPort') == 5901)",
                          { run.preferencesFile() }),
                "False False False\n");
        }
        struct stat info {};
        // The marker goes after a refusal too, so a bad drop is tried once and not at each start.
        // For the linked marker lstat shows that the link itself is gone.
        EXPECT_NE(lstat(run.path("/tmp/.ktasettings.tmp").c_str(), &info), 0);
    }
}

TEST(KantoroAgentService, AnUnwritableStoreLogsTheFailedSave)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root: its settings, sessions and agents are root's";
    ServiceRun run("unwritable");
    makeFolders(run.path("/var/root/Library/Preferences"), 0700);
    // A folder where the domain's file should be.
    makeFolders(run.preferencesFile(), 0700);
    writeFile(run.path("/tmp/.ktasettings"), kDrop);
    writeFile(run.path("/tmp/.ktasettings.tmp"), "");
    run.start();
    ASSERT_TRUE(run.waitForLog("failed to save prefs.")) << run.daemonLog() << run.console();
    // The failed save is logged and nothing more; the service runs on and ends normally.
    EXPECT_EQ(run.terminate(), 0);
}

TEST(KantoroAgentService, TheUpdaterIsSetUpOnlyWithAnAppcast)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root: its settings, sessions and agents are root's";
    ServiceRun with("updater-on");
    // Nothing is stored in this root, so the appcast comes from the default settings.
    with.start();
    ASSERT_TRUE(with.waitForLog("starting server at"));
    ASSERT_TRUE(with.waitForLog("starting updater with url: [")) << with.daemonLog();
    EXPECT_EQ(with.terminate(), 0);
    std::string log = with.daemonLog();
    EXPECT_NE(log.find("(interval "), std::string::npos);

    ServiceRun without("updater-off");
    makeFolders(without.path("/var/root/Library/Preferences"), 0700);
    // Written before the first start, so that the stored value takes the place of the default from
    // the beginning.
    python("import plistlib, sys\n"
           "plistlib.dump({'kKTAgentSettingAppcastURL': ''}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)",
        { without.preferencesFile() });
    without.start();
    ASSERT_TRUE(without.waitForLog("starting server at"));
    EXPECT_EQ(without.terminate(), 0);
    EXPECT_EQ(without.daemonLog().find("starting updater"), std::string::npos);
    EXPECT_EQ(without.daemonLog().find("scheduling first check"), std::string::npos);
}

// Listens for the service's notifications: a datagram socket bound in the given folder under a
// name made from the process ID. The ready file is written after the bind, so whoever sees it
// knows that messages can arrive. Two property lists are read and printed. If one does not come
// within 60 seconds, recv raises an error and the program ends with a status other than 0. The
// socket file is removed either way.
constexpr char kPythonObserve[] = R"(
import os, plistlib, socket, sys
folder, ready = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)
path = os.path.join(folder, "py%d" % os.getpid())
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(60)
open(ready, "w").close()
try:
    for _ in range(2):
        m = plistlib.loads(s.recv(65536))
        print(m["name"], m.get("object"), m.get("userInfo"))
finally:
    os.unlink(path)
)";

TEST(KantoroAgentService, EnableSSSwitchesScreenSharingOnAndEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root: its settings, sessions and agents are root's";
    ServiceRun run("enabless");
    std::string observed;
    int observerStatus = -1;
    std::string ready = run.path("/tmp/observer-ready");
    // On a thread because runTestCommand returns when the observer has ended, and that takes the
    // service started below.
    std::thread observer([&] {
        observerStatus = runTestCommand(
            { testPython(), "-c", kPythonObserve, run.path("/var/run/kantoro.notify"), ready }, &observed);
    });
    struct stat info {};
    // The service may start only once the observer is bound, as a datagram sent earlier would be
    // lost. The result is checked after the join: an ASSERT that returned with the thread still
    // running would end the whole test program.
    bool up = waitUntil([&] { return stat(ready.c_str(), &info) == 0; }, 30);
    run.start("com.velmor.ktagentmac", { "enableSS" });
    int status = -1;
    bool ended = run.process().waitForExit(60, &status);
    // observed and observerStatus are written by the thread, so they may be read from here on.
    observer.join();
    ASSERT_TRUE(up);
    ASSERT_TRUE(ended) << run.console();
    EXPECT_EQ(status, 0) << run.console();
    EXPECT_EQ(observerStatus, 0);
    // The order matters as well. The first notification has neither object nor user info; the
    // second names the service and its new state.
    EXPECT_EQ(observed,
        "com.apple.AppleVNCServer.securityChanged None None\n"
        "com.apple.InternetServiceStateDidChangeNotification com.apple.screensharing {'state': True}\n");
    std::string log = run.daemonLog();
    EXPECT_NE(log.find("enabling ScreenSharing."), std::string::npos);
    // With this argument the program does its one task and ends: no settings are loaded, and no
    // socket file is there afterwards.
    EXPECT_EQ(log.find("loading prefs"), std::string::npos);
    EXPECT_NE(lstat(run.path("/var/run/ktagentservice.sock").c_str(), &info), 0);
    // The file lists what is disabled, so False for screen sharing means that it is switched on.
    EXPECT_EQ(python("import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb')))",
                  { run.path("/var/db/com.apple.xpc.launchd/disabled.plist") }),
        "{'com.apple.screensharing': False}\n");
}

TEST(KantoroAgentService, TheWindowServersDeathEndsTheService)
{
    // Held by pointer, so that the test can end the X server in the middle with reset().
    auto xvfb = std::make_unique<VTestXvfb>();
    ASSERT_TRUE(xvfb->running());
    ServiceRun run("wsdeath");
    run.start("com.velmor.ktagentmac", {}, { "DISPLAY=" + xvfb->name() });
    ASSERT_TRUE(run.waitForLog("starting server at")) << run.console();
    EXPECT_EQ(run.daemonLog().find("no WS mach port!"), std::string::npos);
    xvfb.reset();
    int status = -1;
    ASSERT_TRUE(run.process().waitForExit(60, &status)) << run.daemonLog();
    // Losing the window server is an orderly end with status 0, not a crash.
    EXPECT_EQ(status, 0) << run.console();
    std::string log = run.daemonLog();
    EXPECT_NE(log.find("WS death detected, terminating."), std::string::npos);
    EXPECT_NE(log.find("app terminated"), std::string::npos);
}

TEST(KantoroAgentService, AnAgentApplicationChecksInAndIsToldToShutDownAtTheEnd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root: its settings, sessions and agents are root's";
    ServiceRun run("rpc");
    run.start();
    ASSERT_TRUE(run.waitForLog("starting server at")) << run.console();
    // Checked before the agent starts, since terminate() gives up at once if the service does not
    // handle SIGTERM yet.
    ASSERT_TRUE(run.catches(SIGTERM));
    // The python3 agent of testing/agent checks in for the console session of
    // the default table (the login window of root here), then waits for the
    // service's shutdown.
    std::string steps = R"([
        {"send": {"msg": "updateState", "systemSessionID": "cgssid_256", "user": "root", "isManagedLaunch": false,
                  "role": "task"}},
        {"expect": "updateState"},
        {"send": {"msg": "chatMessage"}},
        {"expect": "ack"},
        {"expect": "shutdown", "within": 60}
    ])";
    std::string output;
    int status = -1;
    // The script waits for the shutdown message, which comes only when the main thread ends the
    // service; run in line it would hold up the test until its own time limit.
    std::thread agent([&] {
        status = runTestCommand({ testPython(), KT_RPC_AGENT_SCRIPT, run.path("/var/run/ktagentservice.sock"), steps },
            &output);
    });
    // Once this message is in the log the agent has checked in, so the shutdown has someone to go
    // to. An EXPECT and not an ASSERT, because the thread must still be joined.
    EXPECT_TRUE(waitUntil([&] { return run.runLog().find("RPC: got message: chatMessage") != std::string::npos; }, 60,
        [] { usleep(5000); }))
        << run.runLog();
    // Has to come before the join, for the agent ends on the shutdown that this sets off.
    EXPECT_EQ(run.terminate(), 0);
    agent.join();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("\"productID\": \"com.velmor.ktagentmac\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"productVersion\": \"1.5.15.22960/D\""), std::string::npos) << output;
    std::string log = run.runLog();
    // Both lines together show that the service waited for the end of the stopping and did not
    // just begin it.
    EXPECT_NE(log.find("stopping all connected agents"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped all connected agents"), std::string::npos) << log;
}

namespace {

// 20 characters long, which is the length the check of the bare reporter's report uses.
void appendTestLog(VCrashReportText* report) { report->append("\nLog:\nthe last line\n"); }

// The port of the crash-report endpoint the test build names.
int crashEndpointPort()
{
    std::string url = crashReportURL();
    // The last colon stands before the port, and atoi stops at the slash that follows the number.
    return atoi(url.c_str() + url.rfind(':') + 1);
}

// What the bare reporter and the whole service have in common. The end of the report differs
// between them, so the test checks that itself.
void expectCrashForm(VTestFormServer::Request& request)
{
    EXPECT_EQ(request.requestLine, "POST /epic-fail HTTP/1.1");
    EXPECT_EQ(request.headers["User-Agent"], "VeImmediateCrashReporter");
    EXPECT_EQ(request.fieldOrder, (std::vector<std::string> { "comment", "email", "report" }));
    EXPECT_EQ(request.fields["comment"], "immediate reporter");
    // The service's reports carry no machine identifier line.
    EXPECT_EQ(request.fields["email"], "");
    EXPECT_EQ(request.fields["report"].rfind("Process:", 0), 0u) << request.fields["report"];
    EXPECT_EQ(request.fields["report"].find("\nUUID"), std::string::npos);
}

}

// A child that installs the service's reporter and crashes. Run only by the
// test below.
TEST(KTAgentServiceCrashChild, DISABLED_Crash)
{
    // Fails here, before the crash, when the test is run without its parent.
    const char* anchors = getenv("KT_TEST_CRASH_ANCHORS");
    ASSERT_TRUE(anchors);
    VHostTrust::setAnchorFolder(anchors);
    setCrashExtraLogCallback(appendTestLog);
    ASSERT_TRUE(installCrashHandlerWithAppInfo("com.velmor.ktagentservice", "1.5.15.22960/D", "14.5"));
    raise(SIGSEGV);
    FAIL() << "still alive";
}

// Both runs share the endpoint's one port, so they are one test.
TEST(KantoroAgentService, CrashReportsArePostedAtOnceAndTheProcessEndsWithOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root: its settings, sessions and agents are root's";
    std::string url = crashReportURL();
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    ASSERT_NE(url.find("/epic-fail"), std::string::npos);
    std::string folder = makeTestFolder("service-crash");
    VTestCertificateAuthority authority(folder, "Service Crash CA");
    VTestCertificateOptions options;
    options.ipAddresses = { "127.0.0.1" };
    VTestIssuedCertificate server = authority.issue("server", "127.0.0.1", options);
    std::string anchors = authority.writeAnchorFolder(folder + "/anchors");
    // Stays up for both crashes and collects their requests in one list, so the service's report
    // is the second entry.
    VTestFormServer form(folder + "/server", server.chainPath, server.keyPath, crashEndpointPort());
    ASSERT_TRUE(form.started()) << form.log();

    // The reporter on its own, in a child of this test.
    std::string anchorEntry = "KT_TEST_CRASH_ANCHORS=" + anchors;
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    // anchorEntry must outlive the spawn, because the array points into it. The closing null that
    // follows is how the child finds the end of its environment.
    environment.push_back(anchorEntry.data());
    environment.push_back(nullptr);
    char executable[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=KTAgentServiceCrashChild.DISABLED_Crash";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char* arguments[] = { executable, filter, disabled, nullptr };
    std::string log = folder + "/child.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After the open and not before it: standard error becomes a copy of the file that is then
    // standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, executable, &actions, nullptr, arguments, environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string console = readFile(log);
    // The process must have ended by itself. Death by signal 11 would mean that the handler did
    // not finish its work.
    ASSERT_TRUE(WIFEXITED(status)) << console;
    EXPECT_EQ(WEXITSTATUS(status), 1) << console;
    std::vector<VTestFormServer::Request> requests = form.requests();
    ASSERT_EQ(requests.size(), 1u) << form.log() << console;
    expectCrashForm(requests[0]);
    const std::string& report = requests[0].fields["report"];
    EXPECT_NE(report.find("com.velmor.ktagentservice"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 20), "\nLog:\nthe last line\n");
    for (const char* line : { "[CrashHandler] catched fatal signal 11.", "[CrashHandler] signal 11, generating report.",
             "[CrashHandler] sending crash report.", "[CrashHandler] sent, server response: thanks." })
        EXPECT_NE(console.find(line), std::string::npos) << line << "\n" << console;

    // The service itself, crashed by root's "__crash__".
    ServiceRun run("crash");
    // The service is a separate program, so it gets the anchors through its environment; the child
    // above set them with a call.
    run.start("com.velmor.ktagentmac", {}, { "KT_HOST_ANCHOR_FOLDER=" + anchors });
    ASSERT_TRUE(run.waitForLog("starting server at")) << run.console();
    // The agent checks in as root and waits for the answer before it sends the crash message, so
    // the service knows by then who is asking.
    std::string steps = R"([
        {"send": {"msg": "updateState", "systemSessionID": "cgssid_256", "user": "root", "isManagedLaunch": false,
                  "role": "task"}},
        {"expect": "updateState"},
        {"send": {"msg": "__crash__"}}
    ])";
    std::string output;
    // The status is not looked at: the service dies in the middle of the conversation, and the
    // script may end either way.
    runTestCommand({ testPython(), KT_RPC_AGENT_SCRIPT, run.path("/var/run/ktagentservice.sock"), steps }, &output);
    int exitStatus = -1000;
    ASSERT_TRUE(run.process().waitForExit(60, &exitStatus)) << run.console();
    EXPECT_EQ(exitStatus, 1) << run.console();
    requests = form.requests();
    // Two in all, so the service posted one report and not several for its one crash.
    ASSERT_EQ(requests.size(), 2u) << form.log() << run.console();
    expectCrashForm(requests[1]);
    EXPECT_NE(requests[1].fields["report"].find("\nLog:\n"), std::string::npos);
    // The line logged just before the crash is in the report, which shows that the log lines are
    // added at the time of the crash.
    EXPECT_NE(requests[1].fields["report"].find("crashing intentionally"), std::string::npos);
    EXPECT_NE(run.console().find("[CrashHandler] sent, server response: thanks."), std::string::npos) << run.console();
}

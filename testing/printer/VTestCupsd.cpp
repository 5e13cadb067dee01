/*
 * Runs a private cupsd out of a temporary folder. start() first sets m_root and m_port, on which
 * the later steps build: the folders, the backend, the certificate, the two configuration files,
 * the process and the environment of libcups. It then leaves it to waitAnswering() to tell when
 * the scheduler can be used. A step that fails returns false and leaves the cleanup to stop(),
 * which the destructor calls as well.
 */
#include "testing/printer/VTestCupsd.h"

#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestSpawn.h"
#include "testing/main/VTestWait.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

// Buffered data may fail to reach the disk only at fclose, so its result counts too, and the file
// is closed even after a short write.
bool writeFile(const std::string& path, const std::string& contents)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return fclose(file) == 0 && written;
}

// An empty source counts as a failure. chmod sets the mode exactly, whatever the umask is.
bool copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    std::string contents = readTestFile(from);
    return !contents.empty() && writeFile(to, contents) && chmod(to.c_str(), mode) == 0;
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed so that cupsd can bind the port itself. The result is 0 on failure, which start()
// checks.
int freePort()
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0
        && getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(descriptor);
    return port;
}

}

std::string VTestCupsd::supportFolder() { return KT_TESTING_PRINTER_DIR; }

VTestCupsd::~VTestCupsd() { stop(); }

// The second static runs start() once, on the first call. Its result is not passed on and a failed
// start is not tried again.
VTestCupsd& VTestCupsd::shared()
{
    static VTestCupsd scheduler;
    static bool started = scheduler.start();
    (void)started;
    return scheduler;
}

bool VTestCupsd::start()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kt-cupsd-XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    m_root = pattern;
    m_port = freePort();
    struct passwd* lp = getpwnam("lp");
    if (!lp || !m_port)
        return false;
    // The scheduler's user reaches its spool and temporary files; the
    // backend (run as lp) writes its copies.
    chmod(m_root.c_str(), 0755);
    // mkdir makes one level at a time, so each parent stands before its children, as /etc does
    // before /etc/ppd.
    for (const char* folder : { "/etc", "/etc/ppd", "/etc/ssl", "/serverbin", "/serverbin/backend", "/spool",
             "/spool/tmp", "/cache", "/run", "/log", "/copies" })
        mkdir((m_root + folder).c_str(), 0755);
    // These are the folders that programs running as lp write to. Handing them to another user
    // takes root, so without that right start() fails here.
    for (const char* folder : { "/spool", "/spool/tmp", "/cache", "/copies" }) {
        std::string path = m_root + folder;
        if (chown(path.c_str(), lp->pw_uid, lp->pw_gid) != 0)
            return false;
        chmod(path.c_str(), 0775);
    }
    // ServerBin is where cupsd looks for all its helper programs, so the system's own are linked
    // in. The backend folder is left out of the links, which keeps the system's backends away from
    // this scheduler.
    for (const char* linked : { "filter", "daemon", "cgi-bin", "notifier" })
        symlink((std::string("/usr/lib/cups/") + linked).c_str(), (m_root + "/serverbin/" + linked).c_str());
    // The mode also decides the user: CUPS runs a backend as root when others may not execute it,
    // and as lp with 0755.
    if (!copyFile(supportFolder() + "/KantoroVirtualPrinter", m_root + "/serverbin/backend/KantoroVirtualPrinter", 0755))
        return false;
    // The file names and the common name match the ServerName localhost of cupsd.conf. The
    // certificate has to be there before the start, as CreateSelfSignedCerts is off.
    if (runTestCommand({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
            "/CN=localhost", "-keyout", m_root + "/etc/ssl/localhost.key", "-out", m_root + "/etc/ssl/localhost.crt" },
            nullptr) != 0)
        return false;
    // The SetEnv lines are needed because cupsd does not hand its own environment on to the
    // backend. Without a root set by setBackendHostRoot, the backend gets the one of this process.
    if (!writeFile(m_root + "/etc/cups-files.conf",
            "ServerRoot " + m_root + "/etc\nServerBin " + m_root + "/serverbin\nDataDir /usr/share/cups\n"
            "RequestRoot " + m_root + "/spool\nTempDir " + m_root + "/spool/tmp\nCacheDir " + m_root + "/cache\n"
            "StateDir " + m_root + "/run\nServerKeychain " + m_root + "/etc/ssl\nCreateSelfSignedCerts no\n"
            "ErrorLog " + m_root + "/log/error_log\nAccessLog " + m_root + "/log/access_log\n"
            "PageLog " + m_root + "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\nFileDevice No\n"
            "SetEnv KT_HOST_ROOT " + (m_backendHostRoot.empty() ? VHostSettings::root() : m_backendHostRoot) + "\nSetEnv KT_TEST_BACKEND_COPY " + backendCopyFolder()
            + "\n"))
        return false;
    // Changes to printers and classes need a login from @SYSTEM, which SystemGroup sets to the
    // group root. The second limit leaves the other operations, such as printing, without a login.
    std::string policy = "<Policy default>\n"
        "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class "
        "CUPS-Set-Default Pause-Printer Resume-Printer Enable-Printer Disable-Printer>\n"
        "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n"
        "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    if (!writeFile(m_root + "/etc/cupsd.conf",
            "LogLevel debug\nListen 127.0.0.1:" + std::to_string(m_port) + "\nServerName localhost\nBrowsing No\n"
            "WebInterface No\nDefaultAuthType Basic\nJobKillDelay 5\n"
            "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n" + policy))
        return false;
    // With -f cupsd stays in the foreground, so the spawned process is the scheduler itself and
    // stop() can signal it and wait for it.
    std::vector<std::string> arguments
        = { "/usr/sbin/cupsd", "-f", "-c", m_root + "/etc/cupsd.conf", "-s", m_root + "/etc/cups-files.conf" };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (m_root + "/log/stdout").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = spawnTestProgram(&m_process, arguments[0], false, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    // stop() takes a positive m_process for a child to wait for, so a failed spawn must not leave
    // a number there.
    if (spawned != 0) {
        m_process = -1;
        return false;
    }
    // libcups reads from these where to connect and where to find the local certificate, which
    // lies in certs under the state folder.
    setenv("CUPS_SERVER", server().c_str(), 1);
    setenv("CUPS_STATEDIR", (m_root + "/run").c_str(), 1);
    // NOTE: libcups keeps the server per thread from its first use; this
    // thread may have used an earlier scheduler.
    cupsSetServer(nullptr);
    return waitAnswering();
}

bool VTestCupsd::waitAnswering()
{
    // Each try opens a new socket, and the connection and the certificate must both be there in
    // the same try.
    return waitUntil(
        [this] {
            int descriptor = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(uint16_t(m_port));
            bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            close(descriptor);
            // The local certificate root administers with is written at start.
            struct stat status {};
            return connected && stat((m_root + "/run/certs/0").c_str(), &status) == 0;
        },
        30, [] { usleep(20000); });
}

void VTestCupsd::stop()
{
    if (m_process > 0) {
        signalTestProgramGroup(m_process, SIGTERM);
        int status = 0;
        waitpid(m_process, &status, 0);
        m_process = -1;
    }
    // The tree goes only after the scheduler has ended, since it keeps its spool and logs there.
    // With m_root cleared, a second call, such as the destructor's, does nothing.
    if (!m_root.empty()) {
        runTestCommand({ "rm", "-rf", m_root }, nullptr);
        m_root.clear();
    }
}

/*
 * Carries out the system actions on Linux by starting programs directly, without a shell, and by
 * ending the login session. Power requests, whether shell commands or Apple events, meet in
 * systemctl, which waits for the result. Launches and URLs are checked first and then go through
 * runProgram without waiting. A pipe tells the parent whether the exec worked.
 */
#include "host/AppleEvents/VHostCommandRunner.h"

#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>

extern char** environ;

namespace {

constexpr const char* kLogOutLine = "tell application \"System Events\" to log out";

// Runs a program from an argument vector without inherited descriptors; its
// exit status in the form system() answers, or -1.
int32_t runProgram(const std::vector<std::string>& arguments, bool wait)
{
    // The pointers borrow from arguments, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int report[2];
    // Close-on-exec makes the pipe a signal: a successful exec closes the write end and the parent
    // reads nothing, while a failed one sends errno.
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        // The blocked signals and an ignored SIGPIPE would otherwise pass through the exec into
        // the new program.
        sigset_t empty;
        sigemptyset(&empty);
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        signal(SIGPIPE, SIG_DFL);
        close(report[0]);
        for (int descriptor = 3; descriptor < 1024; ++descriptor) {
            if (descriptor != report[1])
                close(descriptor);
        }
        execve(argv[0], argv.data(), environ);
        int error = errno;
        (void)!write(report[1], &error, sizeof error);
        // Unlike exit, this skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // The parent's own write end must go first, or the read below would never reach end of file.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return -1;
    }
    int error = 0;
    ssize_t failed = 0;
    while ((failed = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) { }
    close(report[0]);
    // The detached thread collects the child's status so that no zombie stays behind, also after a
    // failed exec. Without wait, 0 means only that the program started.
    if (!wait || failed > 0) {
        std::thread([child] {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        }).detach();
        return failed > 0 ? -1 : 0;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // This is the raw wait status, so exit code 1 comes back as 256.
    return status;
}

int32_t systemctl(const char* verb)
{
    return runProgram({ "/usr/bin/systemctl", verb }, true);
}

// A URL that begins with its scheme, so that no opener takes it for an
// option, and carries no control characters.
bool isOpenableURL(const std::string& url)
{
    // "mailto:a" passes; "-x:a" fails on its first character and "a/b:c" on the slash.
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !isalpha(static_cast<unsigned char>(url[0])))
        return false;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool isSingleComponent(const std::string& name)
{
    // The name becomes part of a path, so a separator could lead outside the folder, and an
    // embedded NUL would cut the path short at c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

class SystemRunner : public VHostCommandRunner {
public:
    // The command is compared as a whole, so even an extra space gives -1.
    int32_t runShellCommand(const std::string& command) override
    {
        // Only the power commands of the system actions are known here.
        if (command == "shutdown -s +0")
            return systemctl("suspend");
        if (command == "shutdown -r +0")
            return systemctl("reboot");
        if (command == "shutdown -h +0")
            return systemctl("poweroff");
        return -1;
    }

    int32_t sendAppleEvent(const VHostAppleEvent& event, VHostAEDesc* reply) override
    {
        // Clearing the reply first leaves it a null descriptor on every return path.
        reply->type = VHostFourCC("null");
        reply->data.clear();
        if (event.eventClass != kVHostCoreEventClass || event.target.type != kVHostTypeProcessSerialNumber)
            return kVHostErrAEEventNotHandled;
        if (event.eventID == kVHostAERestart)
            return systemctl("reboot") == 0 ? kVHostNoErr : kVHostErrAEEventNotHandled;
        if (event.eventID == kVHostAEShutDown)
            return systemctl("poweroff") == 0 ? kVHostNoErr : kVHostErrAEEventNotHandled;
        return kVHostErrAEEventNotHandled;
    }

    // The log-out line may sit anywhere in the source; the text around it is not run.
    int32_t runAppleScript(const std::string& source, std::string* errorDescription) override
    {
        // The one script the product runs is the log-out; it ends the
        // caller's session.
        if (source.find(kLogOutLine) == std::string::npos) {
            *errorDescription = "scripts other than the log-out are not supported";
            return kVHostErrOSAScriptError;
        }
        VHostCGSessionInfo session;
        if (!VHostCGSCopyCurrentSessionDictionary(&session) || !VHostCGSEndSession(session.sessionID)) {
            *errorDescription = "no session to log out";
            return kVHostErrAEEventNotHandled;
        }
        return 0;
    }

    bool launchApplication(const std::string& name) override
    {
        if (!isSingleComponent(name))
            return false;
        std::string bundle = hostPath("/Applications/" + name + ".app/Contents/MacOS/" + name);
        std::string plain = hostPath("/Applications/" + name);
        struct stat status {};
        // The bundle's program is preferred to a plain file of that name. The regular-file test is
        // needed because directories can pass X_OK too. The first match decides, even when
        // starting it fails.
        for (const std::string& path : { bundle, plain }) {
            if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0)
                return runProgram({ path }, false) == 0;
        }
        return false;
    }

    bool openURL(const std::string& url) override
    {
        // The desktop's opener hands the URL to the user's default
        // application for its scheme.
        static const char* const kOpener = "/usr/bin/xdg-open";
        if (!isOpenableURL(url) || access(kOpener, X_OK) != 0)
            return false;
        // True means the opener started, not that the URL was shown.
        return runProgram({ kOpener, url }, false) == 0;
    }
};

}

std::shared_ptr<VHostCommandRunner> VHostCommandRunner::createSystemRunner()
{
    return std::make_shared<SystemRunner>();
}

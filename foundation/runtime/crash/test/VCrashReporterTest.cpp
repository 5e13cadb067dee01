/*
 * Checks the crash reporter at three levels. The text, form and report functions are first called
 * directly, with chosen and with missing input. The fixture then starts this same test program
 * again as a child that runs the one disabled test and crashes in the way an environment variable
 * names; the parent reads the child's wait status and what a local HTTPS form server received. The
 * last test looks up processes by name, using copies of the sleep program. The direct report test
 * works on process-wide state, so it sets or clears the values it checks.
 */
#include "foundation/runtime/crash/VCrashReport.h"
#include "foundation/runtime/crash/VeImmediateCrashHandler.h"

#include "host/Security/VHostTrust.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestFormServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// Exported, so that the backtrace can name it.
__attribute__((noinline, no_sanitize("undefined", "address"))) void crashTestDereferenceNull()
{
    // volatile keeps the compiler from dropping the store. The attributes above keep the function
    // as a frame of its own and stop the sanitizers from reporting the fault before the signal
    // handler does.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

namespace {

std::string textOf(const VCrashReportText& text) { return std::string(text.bytes, text.length); }

int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(VCrashFormTest, FieldsAreWrittenAsAMultipartBody)
{
    char buffer[1024];
    VCrashReportText body { buffer, 0, sizeof buffer };
    VeImmediateCrashHandler::FormField fields[] = {
        { "email", VeImmediateCrashHandler::FormField::kText, "ABC", 0 },
        { "count", VeImmediateCrashHandler::FormField::kNumber, nullptr, -42 },
        { "blob", VeImmediateCrashHandler::FormField::kOther, "NSData", 0 },
    };
    VeImmediateCrashHandler::generateFormData(fields, 3, "B0", &body);
    EXPECT_EQ(textOf(body),
        "--B0\r\nContent-Disposition: form-data; name=\"email\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nABC\r\n"
        "--B0\r\nContent-Disposition: form-data; name=\"count\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n-42\r\n"
        "--B0\r\n\r\n"
        "--B0--\r\n");
    // The body still holds the first form here, so a length of 0 shows that a refused call clears
    // it.
    VeImmediateCrashHandler::generateFormData(fields, 3, nullptr, &body);
    EXPECT_EQ(body.length, 0u);
    VeImmediateCrashHandler::generateFormData(nullptr, 0, "B0", &body);
    EXPECT_EQ(body.length, 0u);
}

TEST(VCrashReportTest, TextIsCutAtItsCapacity)
{
    char buffer[8];
    VCrashReportText text { buffer, 0, sizeof buffer };
    text.append("abc");
    // Eight bytes hold seven characters and the terminator. 0xbeef at width 6 is "00beef"; after
    // "abc" four of its digits still fit, which gives "abc00be".
    text.appendHex(0xbeef, 6);
    EXPECT_EQ(textOf(text), "abc00be");
    text.reset();
    // Written as a subtraction because 9223372036854775808 does not fit the literal's type. The
    // smallest value has no positive counterpart in 64 bits, so it tests the sign handling; seven
    // characters of it fit.
    text.appendDecimal(-9223372036854775807LL - 1);
    EXPECT_EQ(textOf(text), "-922337");
    text.reset();
    text.appendPadded("7", 3);
    text.appendUnsigned(0);
    EXPECT_EQ(textOf(text), "7  0");
    EXPECT_STREQ(crashReporterFrameResultName(2), "No frames are available");
    EXPECT_STREQ(crashReporterFrameResultName(5), "Invalid argument");
    EXPECT_STREQ(crashReporterFrameResultName(8), "Unhandled error code");
}

TEST(VCrashReportTest, AppInfoIsCutToItsBuffersAndMissingStateReadsNull)
{
    crashReporterPrepare();
    std::string identifier(100, 'i');
    std::string version(30, 'v');
    // All three texts are longer than what is kept of them: "10.15.7-and-more" is cut to nine
    // characters, "10.15.7-a".
    crashReporterSetAppInfo(identifier.c_str(), version.c_str(), "10.15.7-and-more");
    // Null clears whatever an earlier test in this process may have left, so the lines can be
    // checked for absence.
    crashReporterSetPlatformUUID(nullptr);
    crashReporterSetException(nullptr, nullptr);
    crashReporterSetExtraLogCallback(nullptr);
    std::vector<char> buffer(1 << 20);
    VCrashReportText report { buffer.data(), 0, buffer.size() };
    crashReporterWriteReport(&report, SIGSEGV, nullptr, nullptr);
    std::string text = textOf(report);
    EXPECT_NE(text.find("Identifier:      " + std::string(63, 'i') + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Version:         " + std::string(15, 'v') + "\n"), std::string::npos);
    EXPECT_NE(text.find("OS Version: Mac OS X 10.15.7-a\n"), std::string::npos);
    EXPECT_EQ(text.find("UUID"), std::string::npos);
    EXPECT_EQ(text.find("Exception: "), std::string::npos);
    EXPECT_NE(text.find("Code type:       X86-64 (Native)\n"), std::string::npos);
    EXPECT_NE(text.find("Exception type: SIGSEGV\nException Codes: SEGV_NOOP at 0x0000000000000000\n"),
        std::string::npos);
    // Without the signal's context every register reads 0xdeadbeef.
    EXPECT_EQ(countOf(text, ": 0x00000000deadbeef\n"), 19);
    EXPECT_NE(text.find(" Crashed:\n"), std::string::npos);
    EXPECT_NE(text.find("\nBinary Images:\n"), std::string::npos);

    VCrashReporterBundle bundle;
    // A bundle with nothing set: the missing texts read NULL and the system version "(unknown)".
    // Signal 99 has no name in the report and is printed as its number.
    crashReporterAppVersionString(bundle, nullptr);
    report.reset();
    crashReporterWriteReport(&report, 99, nullptr, nullptr);
    text = textOf(report);
    EXPECT_NE(text.find("Path:            NULL\nIdentifier:      NULL\nVersion:         NULL\n"), std::string::npos);
    EXPECT_NE(text.find("OS Version: Mac OS X (unknown)\n"), std::string::npos);
    EXPECT_NE(text.find("Exception type: #99\nException Codes: #0 at"), std::string::npos);
    bundle.shortVersion = "2.1";
    bundle.version = "2105";
    crashReporterAppVersionString(bundle, "10.15.7");
    report.reset();
    crashReporterWriteReport(&report, SIGABRT, nullptr, nullptr);
    EXPECT_NE(textOf(report).find("Version:         2.1 (2105)\n"), std::string::npos);
}

// MARK: - Crashing children

// The extra-log function of the crashing children.
void appendExtraLog(VCrashReportText* report)
{
    // onlyReport looks for these 23 characters at the very end of the report, which shows that the
    // function is called last.
    report->append("\nextra log: last lines\n");
}

void faultingExtraLog(VCrashReportText*)
{
    // Raises the signal that is already being handled, so the child dies of it only if the handler
    // has restored the default action and unblocked it.
    raise(SIGSEGV);
}


// A child that installs the reporter from its environment and crashes as
// KT_TEST_CRASH_KIND says. Run only by the tests below.
TEST(VCrashChild, DISABLED_Crash)
{
    const char* url = getenv("KT_TEST_CRASH_URL");
    const char* anchors = getenv("KT_TEST_CRASH_ANCHORS");
    const char* kind = getenv("KT_TEST_CRASH_KIND");
    ASSERT_TRUE(url && anchors && kind);
    // The server's certificate comes from the test's own authority, so its anchors are set before
    // setup creates the connection.
    VHostTrust::setAnchorFolder(anchors);
    VeImmediateCrashHandler* handler = VeImmediateCrashHandler::sharedInstance();
    handler->setupCrashHandlerWithFacilityURL(url);
    std::string mode = kind;
    handler->setExtraLogsGenerator(mode == "extra-log-fault" ? faultingExtraLog : appendExtraLog);
    // A thread that only waits, to be walked while it is held.
    std::thread([] {
        // pause returns after a handled signal, so the loop puts the thread back to waiting.
        for (;;)
            pause();
    }).detach();
    if (mode == "segv-worker" || mode == "extra-log-fault") {
        // The main thread waits in join while the worker crashes, so the report has to mark a
        // thread other than the main one.
        std::thread worker([] { crashTestDereferenceNull(); });
        worker.join();
    } else if (mode == "exception") {
        // An exception that leaves a thread's function calls std::terminate, which is where the
        // reporter's handler takes over.
        std::thread worker([] { throw std::runtime_error("the reason given"); });
        worker.join();
    } else if (mode == "abort") {
        abort();
    }
    FAIL() << "still alive";
}

class VCrashReporterTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = makeTestFolder("crash");
        m_authority = std::make_unique<VTestCertificateAuthority>(m_folder, "Crash Test CA");
        VTestCertificateOptions options;
        // The child connects by address, so the certificate has to carry the address itself.
        options.ipAddresses = { "127.0.0.1" };
        VTestIssuedCertificate server = m_authority->issue("server", "127.0.0.1", options);
        m_anchors = m_authority->writeAnchorFolder(m_folder + "/anchors");
        m_server = std::make_unique<VTestFormServer>(m_folder + "/server", server.chainPath, server.keyPath);
        ASSERT_TRUE(m_server->started()) << m_server->log();
        makeTestFolders(m_folder + "/machine/etc");
        writeTestFile(m_folder + "/machine/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    }

    // Runs the child and answers its wait status.
    int runChild(const std::string& kind, bool withMachineId = true)
    {
        // The environment list will hold bare pointers into these strings, so they stay unchanged
        // and in scope until the spawn.
        std::vector<std::string> entries = {
            "KT_TEST_CRASH_URL=https://127.0.0.1:" + std::to_string(m_server->port()) + "/epic-fail",
            "KT_TEST_CRASH_ANCHORS=" + m_anchors,
            "KT_TEST_CRASH_KIND=" + kind,
            "KT_HOST_MACHINE_ROOT=" + (withMachineId ? m_folder + "/machine" : m_folder + "/nothing"),
        };
        std::vector<char*> environment;
        for (char** entry = environ; *entry; ++entry) {
            // Inherited values of the same names are left out; with two entries the child might
            // read the wrong one. 14 and 21 are the lengths of the two prefixes.
            if (strncmp(*entry, "KT_TEST_CRASH_", 14) != 0 && strncmp(*entry, "KT_HOST_MACHINE_ROOT=", 21) != 0)
                environment.push_back(*entry);
        }
        for (std::string& entry : entries)
            environment.push_back(entry.data());
        environment.push_back(nullptr);
        // The child is this same program. Its test is disabled, so both the filter and the flag
        // are needed to run it, and an ordinary run leaves it alone.
        char executable[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=VCrashChild.DISABLED_Crash";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char* arguments[] = { executable, filter, disabled, nullptr };
        std::string log = m_folder + "/child-" + kind + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in this order: standard output goes to the log first, then standard
        // error becomes a copy of it.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t child = -1;
        int spawned = posix_spawn(&child, executable, &actions, nullptr, arguments, environment.data());
        posix_spawn_file_actions_destroy(&actions);
        // The wait macros read -1 as neither an exit nor a death by signal, so the caller's first
        // assertion fails.
        if (spawned != 0)
            return -1;
        m_childPid = child;
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            return -1;
        return status;
    }

    // The one report the server received, checked for what every report holds.
    VTestFormServer::Request onlyReport()
    {
        std::vector<VTestFormServer::Request> requests = m_server->requests();
        EXPECT_EQ(requests.size(), 1u) << m_server->log();
        if (requests.empty())
            return {};
        VTestFormServer::Request request = requests[0];
        EXPECT_EQ(request.requestLine, "POST /epic-fail HTTP/1.1");
        EXPECT_EQ(request.headers["Content-Type"], "multipart/form-data; boundary=0xKhTmLbOuNdArY");
        EXPECT_EQ(request.headers["User-Agent"], "VeImmediateCrashReporter");
        EXPECT_EQ(request.headers["Content-Length"], std::to_string(request.body.size()));
        EXPECT_EQ(request.fields["comment"], "immediate reporter");
        EXPECT_NE(request.body.find("--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"report\"\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n\r\nProcess: "),
            std::string::npos);
        // 23 is the length of the closing line with the line break before it: 2 + 2 + 15 for the
        // boundary + 2 + 2.
        EXPECT_EQ(request.body.substr(request.body.size() - 23), "\r\n--0xKhTmLbOuNdArY--\r\n");
        const std::string& report = request.fields["report"];
        EXPECT_EQ(report.rfind("Process:         ", 0), 0u) << report;
        EXPECT_NE(report.find("[" + std::to_string(m_childPid) + "]\nPath:            "), std::string::npos);
        EXPECT_NE(report.find("Parent process:  "), std::string::npos);
        EXPECT_EQ(countOf(report, " Crashed:"), 1) << report;
        EXPECT_EQ(countOf(report, "Crashed thread registers:\n"), 1);
        // The line break in front ties each name to the start of a line, so "cs" cannot match
        // inside another word.
        for (const char* name : { "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r10", "r11", "r12", "r13",
                 "r14", "r15", "rip", "rflags", "cs", "fs", "gs" })
            EXPECT_EQ(countOf(report, std::string("\n") + name + ": 0x"), 1) << name;
        EXPECT_EQ(countOf(report, "\nr8: "), 0);
        char executable[4096];
        // readlink writes no terminator, hence the byte held back; a failure gives -1 and an empty
        // path.
        ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
        executable[length > 0 ? length : 0] = 0;
        // The search for the path starts here, because the Path line near the top may name the
        // same file.
        size_t images = report.find("\nBinary Images:\n0x");
        EXPECT_NE(images, std::string::npos);
        EXPECT_NE(report.find(std::string(" ") + executable + "\n", images), std::string::npos);
        EXPECT_NE(report.find("OS Version: Mac OS X "), std::string::npos);
        EXPECT_EQ(report.substr(report.size() - 23), "\nextra log: last lines\n");
        return request;
    }

    std::string m_folder;
    std::string m_anchors;
    std::unique_ptr<VTestCertificateAuthority> m_authority;
    std::unique_ptr<VTestFormServer> m_server;
    pid_t m_childPid = -1;
};

TEST_F(VCrashReporterTest, NullDereferenceOnAWorkerThread)
{
    int status = runChild("segv-worker");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    VTestFormServer::Request request = onlyReport();
    const std::string& report = request.fields["report"];
    EXPECT_NE(report.find("Exception type: SIGSEGV\nException Codes: SEGV_MAPERR at 0x0000000000000000\n"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("UUID: 01234567-89AB-CDEF-0123-456789ABCDEF\n"), std::string::npos);
    // The email field is the UUID line without its "UUID: " prefix; the digits are those of the
    // machine-id, in upper case and with hyphens.
    EXPECT_EQ(request.fields["email"], "01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(request.fieldOrder, (std::vector<std::string> { "email", "comment", "report" }));
    // The crashed worker's own frames name the function that faulted.
    size_t crashed = report.find(" Crashed:\n");
    // Cuts out the crashed thread's frames alone, so the name cannot come from another thread. If
    // that thread is the last one, next is npos and the slice runs to the end.
    size_t next = report.find("\nThread #", crashed);
    EXPECT_NE(report.substr(crashed, next - crashed).find("crashTestDereferenceNull"), std::string::npos)
        << report.substr(crashed, next - crashed);
    EXPECT_EQ(report.find("Exception: "), std::string::npos);
}

TEST_F(VCrashReporterTest, UncaughtExceptionWithoutMachineId)
{
    // false points the machine root at a folder the fixture does not make, so no identifier is
    // found, and both the UUID line and the email field must be missing.
    int status = runChild("exception", false);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    VTestFormServer::Request request = onlyReport();
    const std::string& report = request.fields["report"];
    EXPECT_NE(report.find("Exception: std::runtime_error\nReason: the reason given\n\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("Exception type: SIGTRAP\n"), std::string::npos);
    EXPECT_EQ(report.find("UUID"), std::string::npos);
    EXPECT_EQ(request.fields.count("email"), 0u);
    EXPECT_EQ(request.fieldOrder, (std::vector<std::string> { "comment", "report" }));
}

TEST_F(VCrashReporterTest, Abort)
{
    int status = runChild("abort");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    VTestFormServer::Request request = onlyReport();
    EXPECT_NE(request.fields["report"].find("Exception type: SIGABRT\n"), std::string::npos);
}

TEST_F(VCrashReporterTest, AFaultInTheExtraLogFunctionEndsByTheDefaultAction)
{
    int status = runChild("extra-log-fault");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // The fault comes while the report is still being written, before the form is built, so
    // nothing may reach the server.
    EXPECT_TRUE(m_server->requests().empty());
}

// MARK: - Processes by name

TEST(VCrashProcessTest, SameNamedProcessesAreCounted)
{
    // A name of its own keeps other sleep processes out of the counts. The system keeps 15
    // characters of it, which leaves "kt-twin-sleeper".
    std::string program = VHostSettings::root() + "/kt-twin-sleeper-long-name";
    {
        // The block closes the copy before it is run: the bytes are flushed, and a file still open
        // for writing cannot be executed.
        std::ifstream source("/bin/sleep", std::ios::binary);
        std::ofstream target(program, std::ios::binary);
        target << source.rdbuf();
    }
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const char* name = "kt-twin-sleeper";
    EXPECT_EQ(getPidForProcessName(name), -1);
    pid_t pids[4];
    size_t count = 99;
    EXPECT_EQ(getPidsForProcessName(name, pids, 4, &count, nullptr), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(getPidsForProcessName(name, pids, 0, &count, nullptr), -2);
    EXPECT_EQ(getPidsForProcessName(nullptr, pids, 4, &count, nullptr), -2);

    pid_t children[2] = {};
    char seconds[] = "30";
    char* arguments[] = { program.data(), seconds, nullptr };
    ASSERT_EQ(posix_spawn(&children[0], program.c_str(), nullptr, nullptr, arguments, environ), 0);
    ASSERT_TRUE(waitUntil([&] { return getPidForProcessName(name) == children[0]; }));
    // The name asked for is cut to 15 characters too, so a different ending still matches.
    EXPECT_EQ(getPidForProcessName("kt-twin-sleeper-other-suffix"), children[0]);
    char* found = getProcessNameForPid(children[0]);
    ASSERT_TRUE(found);
    EXPECT_STREQ(found, name);
    free(found);
    ASSERT_EQ(posix_spawn(&children[1], program.c_str(), nullptr, nullptr, arguments, environ), 0);
    ASSERT_TRUE(waitUntil([&] { return getPidsForProcessName(name, pids, 4, &count, nullptr) == 0 && count == 2; }));
    EXPECT_EQ(getPidForProcessName(name), -1);
    // Two processes match now: the single lookup treats that as no answer, and a capacity of 1 is
    // too small for the list.
    EXPECT_EQ(getPidsForProcessName(name, pids, 1, &count, nullptr), -5);
    for (pid_t child : children) {
        kill(child, SIGKILL);
        // A killed child stays in the process table until it is waited for; only then can the
        // lookup below find nothing.
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(getProcessNameForPid(children[0]), nullptr);
    EXPECT_EQ(getProcessNameForPid(0), nullptr);
}

}

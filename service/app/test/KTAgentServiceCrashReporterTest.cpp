/*
 * Crashes a child copy of the test program and checks the report it posts to a local HTTPS form
 * server. The parent issues the certificates and starts the server on the port of the built-in
 * report URL, and spawns the child only after that, since the report is sent during the crash. The
 * child takes the trust anchors from an environment variable, installs the reporter and raises
 * SIGSEGV. The parent then judges the exit status, the console file and the posted fields.
 */
#include "service/app/KTAgentServiceCrashReporter.h"

#include "host/Security/VHostTrust.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/main/VTestCommand.h"
#include "testing/peers/VTestFormServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Exactly 20 characters with its line breaks, the length that the check of the report's end cuts
// off.
void appendTestLog(VCrashReportText* report) { report->append("\nLog:\nthe last line\n"); }

// The port of the endpoint the test build names.
int endpointPort()
{
    // The last colon is the one before the port, not the one after "https". atoi stops at the
    // slash of the path.
    std::string url = crashReportURL();
    size_t colon = url.rfind(':');
    return atoi(url.c_str() + colon + 1);
}

}

// A child that installs the service's reporter and crashes. Run only by the
// test below.
TEST(KTAgentServiceCrashChild, DISABLED_Crash)
{
    // Unset when the test is started by hand; it then fails here and does not crash.
    const char* anchors = getenv("KT_TEST_CRASH_ANCHORS");
    ASSERT_TRUE(anchors);
    VHostTrust::setAnchorFolder(anchors);
    // Anchors and callback are set before the handler goes in, so a crash right after it finds
    // both.
    setCrashExtraLogCallback(appendTestLog);
    ASSERT_TRUE(installCrashHandlerWithAppInfo("com.velmor.ktagentservice", "1.5.15.22960/D", "14.5"));
    raise(SIGSEGV);
    FAIL() << "still alive";
}

TEST(KTAgentServiceCrashReporter, PostsOneReportAndExitsWithOne)
{
    std::string url = crashReportURL();
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    ASSERT_NE(url.find("/epic-fail"), std::string::npos);
    std::string folder = makeTestFolder("service-crash");
    VTestCertificateAuthority authority(folder, "Service Crash CA");
    VTestCertificateOptions options;
    // The URL names an address and not a host name, so the certificate must list the address.
    options.ipAddresses = { "127.0.0.1" };
    VTestIssuedCertificate server = authority.issue("server", "127.0.0.1", options);
    std::string anchors = authority.writeAnchorFolder(folder + "/anchors");
    VTestFormServer form(folder + "/server", server.chainPath, server.keyPath, endpointPort());
    ASSERT_TRUE(form.started()) << form.log();

    std::vector<std::string> entries = { "KT_TEST_CRASH_ANCHORS=" + anchors };
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    // The array holds pointers into entries, which must stay unchanged until the child has been
    // spawned.
    for (std::string& entry : entries)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    char executable[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=KTAgentServiceCrashChild.DISABLED_Crash";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char* arguments[] = { executable, filter, disabled, nullptr };
    std::string log = folder + "/child.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first, because the next action copies it to standard error. Both
    // then share one file and one write position.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, executable, &actions, nullptr, arguments, environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string console = readTestFile(log);
    // The handler is expected to end the process with status 1; a child killed by the signal
    // itself would fail here.
    ASSERT_TRUE(WIFEXITED(status)) << console;
    EXPECT_EQ(WEXITSTATUS(status), 1) << console;

    std::vector<VTestFormServer::Request> requests = form.requests();
    ASSERT_EQ(requests.size(), 1u) << form.log() << console;
    VTestFormServer::Request& request = requests[0];
    EXPECT_EQ(request.requestLine, "POST /epic-fail HTTP/1.1");
    EXPECT_EQ(request.headers["User-Agent"], "VeImmediateCrashReporter");
    EXPECT_EQ(request.fieldOrder, (std::vector<std::string> { "comment", "email", "report" }));
    EXPECT_EQ(request.fields["comment"], "immediate reporter");
    // The service's reports carry no machine identifier line.
    EXPECT_EQ(request.fields["email"], "");
    const std::string& report = request.fields["report"];
    EXPECT_EQ(report.rfind("Process:", 0), 0u) << report;
    EXPECT_EQ(report.find("\nUUID"), std::string::npos);
    EXPECT_NE(report.find("com.velmor.ktagentservice"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 20), "\nLog:\nthe last line\n");
    for (const char* line : { "[CrashHandler] catched fatal signal 11.", "[CrashHandler] signal 11, generating report.",
             "[CrashHandler] sending crash report.", "[CrashHandler] sent, server response: thanks." })
        EXPECT_NE(console.find(line), std::string::npos) << line << "\n" << console;
}

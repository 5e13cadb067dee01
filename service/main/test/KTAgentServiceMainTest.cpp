/*
 * Tests the entry point from outside, in a child process, because it installs signal handlers,
 * releases shared objects and its result becomes an exit status. startHelper runs this same binary
 * again, filtered to the disabled test, and hands over the mode and an extra argument in the
 * environment. There TestApp appends to a notes file that the parent reads, while the signal names
 * are looked for in the child's output. The children share that one notes file, so they have to
 * run one after another.
 */
#include "service/main/KTAgentServiceMain.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VSelector.h"
#include "foundation/runtime/app/VApp.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// Unset gives an empty mode, since a std::string must not be built from a null pointer.
std::string mode() { return getenv("KT_TEST_MAIN_MODE") ? getenv("KT_TEST_MAIN_MODE") : ""; }

void note(const std::string& line)
{
    // Opened for appending and closed again for each line, so the parent can read a line as soon
    // as note returns and the lines keep their order.
    std::ofstream file(hostPath("/main-notes"), std::ios::app);
    file << line << "\n";
}

std::string notes()
{
    // A file that does not exist yet reads as an empty string, so a test may poll before the child
    // has written anything.
    std::ifstream file(hostPath("/main-notes"));
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// An application object of the test: it notes its start and stop and each
// "printDebugInfo" in a file of the host root, and behaves as the mode asks.
class TestApp final : public VApp {
    V_OBJECT(TestApp, VApp)
public:
    VResult start(void*) override
    {
        VNotificationCenter::defaultCenter()->addObserver(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &TestApp::debugInfo)), VSTR("printDebugInfo"));
        note("start");
        // The start still answers OK in this mode, so the child exits with 0 after a loop that
        // never turns.
        if (mode() == "terminate")
            requestTermination();
        if (mode() == "fail")
            return VResult(-5);
        return kVResultOK;
    }
    void stop() override
    {
        VNotificationCenter::defaultCenter()->removeObserver(this);
        note("stop");
    }
    void debugInfo(VNotification*) { note("printDebugInfo"); }
};

VObject* newTestApp() { return new TestApp; }

std::string helperPath()
{
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. An error
    // (-1) gives an empty path.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

std::unique_ptr<VTestChildProcess> startHelper(const std::string& helper, const std::string& modeName,
    const std::string& extraArgument = "")
{
    // Clears the notes of the previous child; without this its lines would be counted again. The
    // caller must therefore be done with the old notes before it starts another helper.
    unlink(hostPath("/main-notes").c_str());
    std::vector<std::string> environment = { "KT_TEST_MAIN_MODE=" + modeName,
        "KT_TEST_MAIN_ARGUMENT=" + extraArgument };
    // The child test's name begins with DISABLED_, so an ordinary run skips it and the extra flag
    // is needed to run it here.
    return std::make_unique<VTestChildProcess>(
        std::vector<std::string> { helperPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + helper },
        environment, hostPath("/main-" + modeName + ".log"));
}

}

// The entry point in a process of its own, with the test's application
// object when the mode asks for one. Run only as a child of the tests below.
TEST(KTAgentServiceMainChild, DISABLED_Run)
{
    // In mode "none" nothing is registered, which leads the entry point to its branch without an
    // application object.
    if (mode() != "none")
        VClassFactory::sharedFactory()->registerImplementation(TestApp::kClassName, VApp::kClassName, &newTestApp, 1);
    // argv points into this string, so it has to outlive the call below.
    std::string argument = getenv("KT_TEST_MAIN_ARGUMENT") ? getenv("KT_TEST_MAIN_ARGUMENT") : "";
    std::vector<char*> argv = { const_cast<char*>("/Library/PrivilegedHelperTools/KantoroAgentService") };
    if (!argument.empty())
        argv.push_back(argument.data());
    // The closing null is not counted in argc: the program name alone makes a vector of 2 and an
    // argc of 1, an extra argument makes 3 and 2.
    argv.push_back(nullptr);
    int result = KTAgentServiceMain(int(argv.size() - 1), argv.data());
    // _exit does not flush the stdio buffers, so without these two calls the output the parent
    // checks could be lost.
    fflush(stdout);
    fflush(stderr);
    // Leaves without the test framework's summary, exit handlers or static destructors, so the
    // status is the entry point's result alone. Only the low eight bits are kept: -1 becomes 255.
    _exit(result & 0xff);
}

TEST(KTAgentServiceMain, WithoutAnApplicationObjectTheStatusIs255)
{
    auto child = startHelper("KTAgentServiceMainChild.DISABLED_Run", "none");
    int status = 0;
    ASSERT_TRUE(child->waitForExit(60, &status)) << child->output();
    EXPECT_EQ(status, 255);
    EXPECT_EQ(occurrences(child->output(), "Cannot find VApp instance, terminating"), 1) << child->output();
}

TEST(KTAgentServiceMain, SignalsStopAndAskForDebugInfo)
{
    auto child = startHelper("KTAgentServiceMainChild.DISABLED_Run", "run");
    // By default SIGUSR1 and SIGTERM end a process, so neither is sent before the child is seen to
    // catch it. The handlers go in after the start, so TestApp is already observing by then.
    ASSERT_TRUE(child->catchesSignal(SIGUSR1)) << child->output();
    ASSERT_TRUE(child->catchesSignal(SIGTERM));
    // Each signal waits for the note of the one before, because equal standard signals that are
    // still pending merge into one, and three quick sends could arrive as fewer.
    for (int i = 1; i <= 3; ++i) {
        child->signal(SIGUSR1);
        ASSERT_TRUE(waitUntil([&] { return occurrences(notes(), "printDebugInfo") == i; }, 30)) << notes();
    }
    EXPECT_FALSE(child->exited());
    auto sent = std::chrono::steady_clock::now();
    child->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(child->waitForExit(30, &status)) << child->output();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(status, 0);
    // One slice of the loop, with room for a loaded machine.
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(notes(), "start\nprintDebugInfo\nprintDebugInfo\nprintDebugInfo\nstop\n");
    EXPECT_EQ(occurrences(child->output(), "SIGUSR1\n"), 3) << child->output();
    EXPECT_EQ(occurrences(child->output(), "SIGTERM\n"), 1) << child->output();

    // A fresh child for SIGINT, started only after the notes above were checked, since starting it
    // deletes them.
    auto interrupted = startHelper("KTAgentServiceMainChild.DISABLED_Run", "run");
    ASSERT_TRUE(interrupted->catchesSignal(SIGINT));
    interrupted->signal(SIGINT);
    ASSERT_TRUE(interrupted->waitForExit(30, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(occurrences(interrupted->output(), "SIGINT\n"), 1) << interrupted->output();
}

TEST(KTAgentServiceMain, BelowDebugTheHandlersPrintNothing)
{
    // The option sets the console output below debug. The notification must still be posted, so
    // the note arrives although no signal name is printed.
    auto child = startHelper("KTAgentServiceMainChild.DISABLED_Run", "run", "--vloglevel=info");
    ASSERT_TRUE(child->catchesSignal(SIGUSR1)) << child->output();
    ASSERT_TRUE(child->catchesSignal(SIGTERM));
    child->signal(SIGUSR1);
    ASSERT_TRUE(waitUntil([] { return occurrences(notes(), "printDebugInfo") == 1; }, 30));
    child->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(child->waitForExit(30, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(occurrences(child->output(), "SIGUSR1"), 0) << child->output();
    EXPECT_EQ(occurrences(child->output(), "SIGTERM"), 0) << child->output();
}

TEST(KTAgentServiceMain, ATerminationRequestOrAFailedStartEndsTheRun)
{
    auto requested = startHelper("KTAgentServiceMainChild.DISABLED_Run", "terminate");
    int status = -1;
    ASSERT_TRUE(requested->waitForExit(60, &status)) << requested->output();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(notes(), "start\nstop\n");

    auto failed = startHelper("KTAgentServiceMainChild.DISABLED_Run", "fail");
    ASSERT_TRUE(failed->waitForExit(60, &status)) << failed->output();
    // The start's -5 is masked with 0xff in the child, which gives 251.
    EXPECT_EQ(status, 256 - 5);
    // No handlers were installed, and the stop still ran.
    EXPECT_EQ(notes(), "start\nstop\n");
}

/*
 * Tests how the updater runs the system installer, with a small Python script standing at the
 * installer's path under the host root. The script appends its arguments to a record file, prints
 * to both streams and ends as the test asks. The tests then compare the updater's answer, that
 * record and the log lines held in memory. A script must be written before a package is installed,
 * except where its absence is the point.
 */
#include "service/app/VServiceUpdaterMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A recording installer: its arguments as JSON into a file beside it, a line
// on each output stream, and the exit the test asks for.
void writeInstaller(const std::string& exit)
{
    std::string path = VServiceUpdaterMac::installerPath();
    mkdir(hostPath("/usr").c_str(), 0755);
    mkdir(hostPath("/usr/sbin").c_str(), 0755);
    // Appending gives one JSON line per run, so runs can be counted. Both prints flush, because a
    // script that kills itself would lose buffered output.
    std::string script = "#!" + std::string(testPython()) + "\n"
        "import json, os, sys\n"
        "open(os.path.join(os.path.dirname(sys.argv[0]), 'installer.argv'), 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n"
        "print('out line', flush=True)\n"
        "print('err line', file=sys.stderr, flush=True)\n"
        + exit + "\n";
    FILE* file = fopen(path.c_str(), "w");
    // A fatal assertion leaves only this helper; the calling test carries on.
    ASSERT_NE(file, nullptr);
    fputs(script.c_str(), file);
    fclose(file);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

std::string recordedArguments()
{
    return readTestFile(hostPath("/usr/sbin/installer.argv"));
}

std::string lastLogLine(const char* wanted)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    std::string found;
    // The loop does not stop at a match, so the newest one wins. Without a match the result is
    // empty.
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && strstr(line->UTF8String(), wanted))
            found = line->UTF8String();
    }
    return found;
}

class VServiceUpdaterMacTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the installer runs as root";
        // The script only appends, so an old record would spoil the counts.
        unlink(hostPath("/usr/sbin/installer.argv").c_str());
        VLogger::sharedLogger()->setMemoryLogLines(500);
        m_updater = VServiceUpdater::instance();
        ASSERT_NE(m_updater, nullptr);
    }

    VSmartPtr<VServiceUpdater> m_updater;
};

}

TEST_F(VServiceUpdaterMacTest, RunsTheInstallerOnExactlyThatFile)
{
    writeInstaller("sys.exit(0)");
    // The path must arrive as one argument, unchanged. Passed through a shell, its spaces, quotes,
    // semicolon and $() would be split or run.
    const char* path = "/tmp/my update \"1.5\" $(touch x); 'quoted'.pkg";
    ASSERT_EQ(m_updater->installPackage(VString::stringWithUTF8String(path)), 0);
    std::string output;
    // One "True" is printed per recorded run, so the exact output also proves that the installer
    // ran once.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import json,sys\nfor l in open(sys.argv[1]): print(json.loads(l) == ['-pkg', sys.argv[2], '-target', '/'])",
                  hostPath("/usr/sbin/installer.argv"), path },
                  &output),
        0);
    EXPECT_EQ(output, "True\n");
    // Standard error comes with standard output.
    std::string logged = lastLogLine("installer stdout:");
    EXPECT_NE(logged.find("out line"), std::string::npos) << logged;
    EXPECT_NE(logged.find("err line"), std::string::npos) << logged;
    EXPECT_NE(lastLogLine("finished with status: 0.").size(), 0u);
    EXPECT_NE(lastLogLine("invoking: [").find("-pkg"), std::string::npos);
}

TEST_F(VServiceUpdaterMacTest, AFailedOrKilledInstallerAnswersMinusOne)
{
    // An exit code is logged as it is, while a process ended by a signal has none and is logged as
    // -1. The caller gets -1 for both.
    struct Case {
        const char* exit;
        const char* status;
    } cases[] = {
        { "sys.exit(3)", "finished with status: 3." },
        { "os.kill(os.getpid(), 9)", "finished with status: -1." },
    };
    for (const Case& each : cases) {
        writeInstaller(each.exit);
        EXPECT_EQ(m_updater->installPackage(VSTR("/tmp/a.pkg")), -1) << each.exit;
        EXPECT_NE(lastLogLine(each.status).size(), 0u) << each.exit;
    }
    // Two installations in a row both ran.
    std::string recorded = recordedArguments();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 2);
}

TEST_F(VServiceUpdaterMacTest, AMissingInstallerIsAFailure)
{
    unlink(VServiceUpdaterMac::installerPath().c_str());
    EXPECT_NE(m_updater->installPackage(VSTR("/tmp/a.pkg")), 0);
    // The class can still be created by name, so creating it must not depend on the installer
    // being there.
    EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, VServiceUpdaterMac::kClassName, 0), nullptr);
}

/*
 * Checks the process table in three ways: single stat lines given straight to the parser, a small
 * made-up /proc tree, and the live system compared with psutil and ps. The fixture redirects the
 * machine root to a folder of its own, writeFile fills that folder, and readTable and
 * readArguments then read it as if it were the real machine. The root is put back after each
 * fixture test, so that the live comparison sees the real /proc again.
 */
#include "host/Mach/VHostProcessTable.h"

#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the parent folders by cutting the path at each slash after the first character: "/a/b/c"
// makes "/a" and then "/a/b". Results of mkdir are ignored because the folders often exist
// already. An existing file is replaced, which a test uses to take the boot time away again.
void writeFile(const std::string& path, const std::string& text)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a line in the layout of /proc/<pid>/stat. The start time must stay the 22nd field,
// counting the pid as the first and the bracketed name as the second.
std::string statLine(int pid, const std::string& name, uint64_t startTicks)
{
    std::ostringstream line;
    line << pid << " (" << name << ") S 1 1 1 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 " << startTicks
         << " 1000 100 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    return line.str();
}

TEST(VHostProcessTableTest, StatLines)
{
    // The expected values after ok matter only for lines that should parse.
    struct Case {
        const char* line;
        bool ok;
        int32_t pid;
        const char* name;
        int64_t seconds;
        int32_t microseconds;
    } cases[] = {
        // 100 ticks a second: 1,000,025 ticks are 10,000.25 s after boot.
        { "42 (sh) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1000025 0 0", true, 42, "sh", 1699990000 + 10000, 250000 },
        // The name runs to the last ")"; it may hold spaces and brackets.
        { "7 (a) b (c)) R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 0 0 0", true, 7, "a) b (c)", 1699990000, 0 },
        { "8 () S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 199 0 0", true, 8, "", 1699990001, 990000 },
        { "", false, 0, "", 0, 0 },
        { "42 sh S 1", false, 0, "", 0, 0 },
        { "42 (sh", false, 0, "", 0, 0 },
        { "x (sh) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", false, 0, "", 0, 0 },
        { "-1 (sh) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", false, 0, "", 0, 0 },
        { "4294967297 (sh) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", false, 0, "", 0, 0 },
        // Too few fields, a start that is not a number, one that overflows.
        { "42 (sh) S 1 1 1", false, 0, "", 0, 0 },
        { "42 (sh) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12x 0", false, 0, "", 0, 0 },
        { "42 (sh) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99999999999999999999 0", false, 0, "", 0, 0 },
    };
    // Among the refused lines, 4294967297 is 2^32 + 1 and would pass as process 1 if it were cut
    // to 32 bits.
    for (const Case& test : cases) {
        VHostProcessTable::Process process;
        // Boot time and tick rate are passed in, so the results do not depend on the machine. With
        // 100 ticks a second, 199 ticks are 1 second and 99 ticks, giving 1699990001 and 990000
        // microseconds.
        bool ok = VHostProcessTable::parseStatLine(test.line, 1699990000, 100, &process);
        EXPECT_EQ(ok, test.ok) << test.line;
        // After a refusal the contents of process are not checked.
        if (!ok || !test.ok)
            continue;
        EXPECT_EQ(process.pid, test.pid) << test.line;
        EXPECT_EQ(process.name, test.name) << test.line;
        EXPECT_EQ(process.startSeconds, test.seconds) << test.line;
        EXPECT_EQ(process.startMicroseconds, test.microseconds) << test.line;
    }
    VHostProcessTable::Process process;
    // The line itself is good, but a tick rate of 0 cannot be used to turn ticks into seconds.
    EXPECT_FALSE(VHostProcessTable::parseStatLine(cases[0].line, 0, 0, &process));
}

// Gives each test a machine root named after it, so that files written by one test are not seen by
// the other.
class FixtureTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be read before the root is replaced, or there would be nothing to restore.
        m_previous = VHostSettings::machineRoot();
        // mkdir creates one level only, so the parent comes first. Folders that already exist are
        // reused.
        mkdir(hostPath("/tmp").c_str(), 0700);
        m_root = hostPath("/tmp/machine-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(m_root.c_str(), 0755);
        VHostSettings::setMachineRootForTesting(m_root);
    }
    void TearDown() override { VHostSettings::setMachineRootForTesting(m_previous); }
    std::string m_previous;
    std::string m_root;
};

TEST_F(FixtureTableTest, ATableFromTheMachineRoot)
{
    // The start time is built from the host's real tick rate so that the expected seconds hold at
    // any rate. At 100 ticks a second it is 100025 ticks, or 1000.25 s, and 1699999000 + 1000
    // gives 1700000000.
    long hz = sysconf(_SC_CLK_TCK);
    writeFile(m_root + "/proc/stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 0\nbtime 1699999000\nprocesses 9\n");
    writeFile(m_root + "/proc/1/stat", statLine(1, "init", uint64_t(1000 * hz + hz / 4)));
    writeFile(m_root + "/proc/1/status", "Name:\tinit\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
    // The length is given because the text holds NUL bytes: 10 + 1 + 6 + 1 = 18. Without it the
    // string would end after "/sbin/init".
    writeFile(m_root + "/proc/1/cmdline", std::string("/sbin/init\0splash\0", 18));
    writeFile(m_root + "/proc/23/stat", statLine(23, "kworker/0:1", 5));
    // The second Uid number is the effective user, and it differs from the others here to catch a
    // wrong column. The shorter name shows that the table takes its name from stat.
    writeFile(m_root + "/proc/23/status", "Name:\tkworker\nUid:\t0\t4000000\t0\t0\n");
    // An existing but empty file means no arguments, which is a success, unlike the missing file
    // of process 30.
    writeFile(m_root + "/proc/23/cmdline", "");
    // Gone while the table was read: no status.
    writeFile(m_root + "/proc/30/stat", statLine(30, "gone", 5));
    // Folders that are not numbers are not processes and must add no rows.
    writeFile(m_root + "/proc/self/stat", statLine(1, "self", 5));
    writeFile(m_root + "/proc/sys/x", "");

    size_t capacity = 0;
    ASSERT_EQ(VHostProcessTable::capacityNeeded(&capacity), 0);
    // Processes 1, 23 and 30 all count here, although 30 drops out when the table is read. The
    // capacity is therefore an upper bound, not the final size.
    EXPECT_GE(capacity, 3u);
    std::vector<VHostProcessTable::Process> table;
    ASSERT_EQ(VHostProcessTable::readTable(capacity, &table), 0);
    // Folder order is unspecified, so the rows are sorted before they are checked by index.
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].pid, 1);
    EXPECT_EQ(table[0].name, "init");
    EXPECT_EQ(table[0].effectiveUser, 0u);
    EXPECT_EQ(table[0].startSeconds, 1700000000);
    EXPECT_EQ(table[0].startMicroseconds, 250000);
    EXPECT_EQ(table[1].name, "kworker/0:1");
    EXPECT_EQ(table[1].effectiveUser, 4000000u);

    // Cleared first, so that ENOMEM can only come from this call. Two rows do not fit a capacity
    // of 1, and the call fails instead of returning a shortened table.
    errno = 0;
    EXPECT_EQ(VHostProcessTable::readTable(1, &table), -1);
    EXPECT_EQ(errno, ENOMEM);

    std::vector<std::string> arguments;
    ASSERT_EQ(VHostProcessTable::readArguments(1, &arguments), 0);
    EXPECT_EQ(arguments, (std::vector<std::string> { "/sbin/init", "splash" }));
    ASSERT_EQ(VHostProcessTable::readArguments(23, &arguments), 0);
    EXPECT_TRUE(arguments.empty());
    EXPECT_EQ(VHostProcessTable::readArguments(30, &arguments), -1);

    // No boot time: the table cannot be read.
    writeFile(m_root + "/proc/stat", "cpu 1 2 3 4\n");
    EXPECT_EQ(VHostProcessTable::readTable(capacity, &table), -1);
}

TEST_F(FixtureTableTest, NoProcFolderIsAFailure)
{
    // Nothing was written under this test's root, so there is no /proc to open.
    size_t capacity = 0;
    std::vector<VHostProcessTable::Process> table;
    EXPECT_EQ(VHostProcessTable::capacityNeeded(&capacity), -1);
    EXPECT_EQ(VHostProcessTable::readTable(100, &table), -1);
}

// This process and its parent against python3-psutil and ps, which read the
// same kernel facts their own way.
TEST(VHostProcessTableTest, AgreesWithPsutilAndPs)
{
    size_t capacity = 0;
    ASSERT_EQ(VHostProcessTable::capacityNeeded(&capacity), 0);
    std::vector<VHostProcessTable::Process> table;
    ASSERT_EQ(VHostProcessTable::readTable(capacity, &table), 0);
    for (pid_t pid : { getpid(), getppid() }) {
        auto found = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.pid == pid; });
        ASSERT_NE(found, table.end()) << pid;
        std::string output;
        // The script prints name, effective user, start time and arguments on four lines, read
        // back below in that order. repr keeps the full precision of the start time.
        ASSERT_EQ(runTestCommand({ testPython(), "-c",
                      "import psutil, sys\n"
                      "p = psutil.Process(int(sys.argv[1]))\n"
                      "print(p.name()); print(p.uids().effective); print(repr(p.create_time()))\n"
                      "print('\\0'.join(p.cmdline()))\n",
                      std::to_string(pid) },
                      &output),
            0);
        std::istringstream lines(output);
        std::string name, user, start, arguments;
        std::getline(lines, name);
        std::getline(lines, user);
        std::getline(lines, start);
        std::getline(lines, arguments);
        // psutil gives the full name where the kernel's is cut to 15 characters.
        EXPECT_EQ(name.substr(0, 15), found->name);
        EXPECT_EQ(std::stoul(user), found->effectiveUser);
        double ours = double(found->startSeconds) + found->startMicroseconds / 1e6;
        // The margin of 0.02 s equals two ticks at 100 ticks a second.
        EXPECT_NEAR(std::stod(start), ours, 0.02) << pid;
        std::vector<std::string> ourArguments;
        ASSERT_EQ(VHostProcessTable::readArguments(pid, &ourArguments), 0);
        std::string joined;
        // The separator is built with an explicit length because appending the literal "\0" would
        // add nothing. It goes only between arguments, as in Python's join.
        for (size_t i = 0; i < ourArguments.size(); ++i)
            joined += (i ? std::string(1, '\0') : std::string()) + ourArguments[i];
        EXPECT_EQ(joined, arguments);

        std::string ps;
        // The equals signs suppress the column headings, so the output starts directly with the
        // numbers.
        ASSERT_EQ(runTestCommand({ "ps", "-o", "pid=,euid=,lstart=", "-p", std::to_string(pid) }, &ps), 0);
        std::istringstream fields(ps);
        int psPid = 0;
        uint32_t psUser = 0;
        fields >> psPid >> psUser;
        EXPECT_EQ(psPid, pid);
        EXPECT_EQ(psUser, found->effectiveUser);
        std::string lstart;
        // lstart contains spaces, so the rest of the line is taken whole; the leading blanks are
        // why the match below is a search.
        std::getline(fields, lstart);
        // ps computes the start from the uptime, which may round to the
        // neighbouring second.
        bool matched = false;
        for (int64_t delta : { 0, -1, 1 }) {
            time_t seconds = time_t(found->startSeconds + delta);
            char text[64];
            // ps prints local time with the day padded by a space, hence localtime and %e.
            strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", localtime(&seconds));
            matched = matched || lstart.find(text) != std::string::npos;
        }
        EXPECT_TRUE(matched) << lstart << " vs " << found->startSeconds;
    }
    // No row may be left with process id 0, as an unfilled one could be.
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& p) { return p.pid == 0; }), 0);
}

}

/*
 * Tests the process list task against small /proc trees written under a temporary machine root,
 * and once against the real table. writeProcess() lays out one process folder, the fixture's run()
 * starts a task and collects the records it sends before start() returns, and the tests read the
 * entries from those. A test writes its files first and then switches the machine root, which
 * TearDown puts back. The last test drives the task by hand, because it must cancel before the
 * table is read.
 */
#include "agent/tasks/KTATaskProcessList.h"

#include "foundation/containers/VNumber.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeFile(const std::string& path, const std::string& text)
{
    // Makes each parent in turn: for /a/b/stat first /a, then /a/b. A folder that is already there
    // just makes mkdir fail, which is ignored, so several files can share a folder.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << text;
}

void writeProcess(const std::string& root, int pid, const std::string& name, uint32_t user, uint64_t ticks,
    const std::string* cmdline)
{
    std::ostringstream stat;
    // The order follows the kernel's stat line, in which the start time is the 22nd field, counted
    // in clock ticks since boot. The values in between only hold the places, so adding or dropping
    // one would shift the ticks.
    stat << pid << " (" << name << ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << ticks << " 0 0\n";
    std::string folder = root + "/proc/" + std::to_string(pid);
    writeFile(folder + "/stat", stat.str());
    writeFile(folder + "/status", "Name:\t" + name + "\nUid:\t" + std::to_string(user) + "\t" + std::to_string(user)
            + "\t0\t0\n");
    // A null pointer leaves the file out, while a pointer to an empty string writes an empty file;
    // the task has to cope with both.
    if (cmdline)
        writeFile(folder + "/cmdline", *cmdline);
}

// Keeps what the task's signal delivers. Both vectors grow together, so the same index in each
// belongs to the same record.
class Records : public VObject {
    V_OBJECT(Records, VObject)
public:
    void onResult(VSmartPtr<KTATask>, VSmartPtr<VDictionary> result, bool finished)
    {
        records.push_back(result);
        finishedFlags.push_back(finished);
    }
    std::vector<VSmartPtr<VDictionary>> records;
    std::vector<bool> finishedFlags;
};

std::string utf8(const VString* text)
{
    // Building a std::string from a null pointer is undefined, so a missing string is turned into
    // an empty one, and the comparison then fails normally.
    return text && text->UTF8String() ? text->UTF8String() : "";
}

class KTATaskProcessListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the path of the fixture's root is prepared here; the machine root stays as it was
        // until a test changes it, which lets one test read the real table.
        m_previous = VHostSettings::machineRoot();
        mkdir(hostPath("/tmp").c_str(), 0700);
        m_root = hostPath("/tmp/machine-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(m_root.c_str(), 0755);
    }
    void TearDown() override { VHostSettings::setMachineRootForTesting(m_previous); }
    // Runs one task; the records it sent before start returned.
    VSmartPtr<Records> run()
    {
        VSmartPtr<Records> records = newObject<Records>();
        VSmartPtr<KTATaskProcessList> task = newObject<KTATaskProcessList>();
        task->resultSignal().addMemberListener(records.get(), &Records::onResult);
        task->start(nullptr, KTATask::kStartTimeout);
        task->removeResultTarget(records.get());
        return records;
    }
    std::string m_previous;
    std::string m_root;
};

}

TEST_F(KTATaskProcessListTest, EntriesOfAFixtureTable)
{
    long hz = sysconf(_SC_CLK_TCK);
    writeFile(m_root + "/proc/stat", "cpu 1 2 3 4\nbtime 1699999000\n");
    // The lengths are given because the text holds zero bytes, at which the plain constructor
    // would stop: 10 for the path, 6 for splash and 2 zeros make 18.
    std::string init("/sbin/init\0splash\0", 18);
    std::string empty;
    std::string emptyFirst("\0second\0", 8);
    writeProcess(m_root, 0, "swapper", 0, 0, &empty);
    // The start is 1000.25 seconds after boot; at 100 ticks a second that is 100025 ticks. Added
    // to the boot time 1699999000 it gives 1700000000.25 seconds, which the entry reports in
    // microseconds as 1700000000250000.
    writeProcess(m_root, 1, "init", 0, uint64_t(1000 * hz + hz / 4), &init);
    // The id 4000000 is expected to have no account, which gives the user UNKNOWN, and 0 ticks
    // make the start equal to the boot time.
    writeProcess(m_root, 2, "kthreadd", 4000000, 0, &empty);
    writeProcess(m_root, 3, "noargs", 0, 0, nullptr);
    // Here the first argument is empty although a second one follows; the name in brackets must be
    // used, and not "second".
    writeProcess(m_root, 4, "blank", 0, 0, &emptyFirst);
    VHostSettings::setMachineRootForTesting(m_root);

    VSmartPtr<Records> records = run();
    ASSERT_EQ(records->records.size(), 1u);
    EXPECT_TRUE(records->finishedFlags[0]);
    VDictionary* result = records->records[0].get();
    EXPECT_EQ(result->objectForKeyAsNumber(VSTR("status"))->longLongValue(), 0);
    VSmartPtr<VArray> processes = result->objectForKey(VSTR("processes")).cast<VArray>();
    ASSERT_TRUE(processes);
    struct Expected {
        int32_t pid;
        const char* cmd;
        const char* user;
        double start;
    } expected[] = {
        { 1, "/sbin/init", "root", 1700000000250000.0 },
        { 2, "(kthreadd)", "UNKNOWN", 1699999000000000.0 },
        { 3, "(noargs)", "root", 1699999000000000.0 },
        { 4, "(blank)", "root", 1699999000000000.0 },
    };
    // Five processes were written but four are expected, because pid 0 is left out.
    ASSERT_EQ(processes->count(), int64_t(std::size(expected)));
    // /proc's own order is the kernel's; the fixture's folders may come in any.
    std::map<int32_t, VDictionary*> byPid;
    for (int64_t index = 0; index < processes->count(); ++index) {
        VDictionary* entry = vCast<VDictionary>(processes->rawObjectAtIndex(index));
        ASSERT_TRUE(entry);
        byPid[entry->objectForKeyAsNumber(VSTR("pid"))->intValue()] = entry;
    }
    EXPECT_FALSE(byPid.count(0));
    for (const Expected& test : expected) {
        VDictionary* entry = byPid[test.pid];
        // Looking up a missing pid with [] adds a null pointer to the map, which this check
        // catches before the entry is used.
        ASSERT_TRUE(entry) << test.pid;
        EXPECT_EQ(utf8(entry->objectForKeyAsString(VSTR("cmd")).get()), test.cmd);
        EXPECT_EQ(utf8(entry->objectForKeyAsString(VSTR("user")).get()), test.user);
        EXPECT_EQ(entry->objectForKeyAsNumber(VSTR("starttime"))->doubleValue(), test.start);
        EXPECT_EQ(entry->count(), 4);
    }
}

TEST_F(KTATaskProcessListTest, AnUnreadableTableIsStatusMinusOne)
{
    // The root exists but has no proc folder in it, so there is nothing to list.
    VHostSettings::setMachineRootForTesting(m_root);
    VSmartPtr<Records> records = run();
    ASSERT_EQ(records->records.size(), 1u);
    EXPECT_TRUE(records->finishedFlags[0]);
    EXPECT_EQ(records->records[0]->objectForKeyAsNumber(VSTR("status"))->longLongValue(), -1);
    EXPECT_FALSE(records->records[0]->objectForKey(VSTR("processes")));
    // On failure the record holds the status alone, without an empty processes array that could
    // pass for a real answer.
    EXPECT_EQ(records->records[0]->count(), 1);
}

TEST_F(KTATaskProcessListTest, TheMachinesOwnTableHoldsThisProcess)
{
    VSmartPtr<Records> records = run();
    ASSERT_EQ(records->records.size(), 1u);
    VSmartPtr<VArray> processes = records->records[0]->objectForKey(VSTR("processes")).cast<VArray>();
    ASSERT_TRUE(processes);
    bool found = false;
    for (int64_t index = 0; index < processes->count(); ++index) {
        VDictionary* entry = vCast<VDictionary>(processes->rawObjectAtIndex(index));
        EXPECT_NE(entry->objectForKeyAsNumber(VSTR("pid"))->intValue(), 0);
        // Other processes on the machine come and go, so only this one, sure to be running, is
        // compared.
        if (entry->objectForKeyAsNumber(VSTR("pid"))->intValue() != getpid())
            continue;
        found = true;
        std::string self;
        std::ifstream("/proc/self/cmdline", std::ios::binary) >> self;
        // The file separates arguments by zero bytes, and c_str() ends at the first one:
        // "/x/test\0--flag\0" is compared as "/x/test".
        EXPECT_EQ(utf8(entry->objectForKeyAsString(VSTR("cmd")).get()), std::string(self.c_str()));
    }
    EXPECT_TRUE(found);
}

TEST_F(KTATaskProcessListTest, ACancelEndsTheRetriesWithoutARecord)
{
    // The folders list, but without a boot time no read succeeds: the task
    // retries until the cancel, which it sees after its first wait.
    writeFile(m_root + "/proc/stat", "cpu 1 2 3 4\n");
    std::string init("/sbin/init\0", 11);
    writeProcess(m_root, 1, "init", 0, 5, &init);
    VHostSettings::setMachineRootForTesting(m_root);
    VSmartPtr<Records> records = newObject<Records>();
    VSmartPtr<KTATaskProcessList> task = newObject<KTATaskProcessList>();
    task->resultSignal().addMemberListener(records.get(), &Records::onResult);
    // Cancelling before the read keeps the test short, since the retries would otherwise go on.
    // The direct call shows the result code, which a record cannot do as none is sent.
    task->cancel();
    VSmartPtr<VMutableArray> processes;
    EXPECT_EQ(task->readProcessTable(&processes), KTATaskProcessList::kCancelled);
    // A cancelled read must leave the output pointer null, even though the process folders could
    // be listed.
    EXPECT_FALSE(processes);
    // Starting the task that was cancelled must end without any record, not even one with status
    // -1.
    task->start(nullptr, KTATask::kStartTimeout);
    EXPECT_TRUE(records->records.empty());
    task->removeResultTarget(records.get());
}

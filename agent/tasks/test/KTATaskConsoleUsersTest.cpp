/*
 * Checks the account names that the task found under the tag consoleUsers reports, using python3's
 * pwd module as the reference reader. taskUsers() runs the task to its end and unpacks its single
 * record, pythonUsers() runs a script in a child process, and the resulting vectors are compared
 * with their order included. One test does this on the machine's live accounts; another uses a
 * fixture database, for which the test binary starts itself again and reads the names back from
 * the child's output. The last test uses a subclass that holds the task's lock, so that the cancel
 * comes before the worker can go on.
 */
#include "agent/tasks/KTATaskConsoleUsers.h"

#include "agent/tasks/test/KTATaskRecords.h"
#include "foundation/containers/VArray.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

// The names the task answers.
std::vector<std::string> taskUsers()
{
    VSmartPtr<KTATaskConsoleUsers> task = KTATask::taskForTag(VSTR("consoleUsers")).cast<KTATaskConsoleUsers>();
    EXPECT_TRUE(task);
    if (!task)
        return {};
    EXPECT_FALSE(task->wantsSessionAgent(nullptr));
    VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
    // The listener is attached before start(), because the worker may send its record at any
    // moment after that.
    records->listen(task.get());
    task->start(nullptr, KTATask::kStartTimeout);
    EXPECT_TRUE(records->waitForFinished());
    // Joining before the count is read means that a second record sent late by the worker would be
    // counted too.
    task->joinWorker();
    EXPECT_EQ(records->count(), 1u);
    std::vector<std::string> names;
    // EXPECT_EQ reports a wrong count but lets the function go on, so the count is tested again
    // before record 0 is read.
    if (records->count() != 1)
        return names;
    VSmartPtr<VDictionary> record = records->record(0);
    EXPECT_EQ(record->count(), 1);
    VSmartPtr<VArray> users = record->objectForKeyAsArray(VSTR("users"));
    EXPECT_TRUE(users);
    for (int64_t index = 0; users && index < users->count(); ++index) {
        auto* entry = vCast<VDictionary>(users->objectAtIndex(index).get());
        EXPECT_TRUE(entry && entry->count() == 1);
        if (entry)
            names.push_back(entry->objectForKeyAsString(VSTR("username"))->UTF8String());
    }
    return names;
}

// python3's reading of the user database: pwd.getpwall() in its order, with
// the system actions' rule for login accounts (root, or ids from 1000 but
// nobody), without names that begin with "_", each name once.
std::vector<std::string> pythonUsers(const std::vector<std::string>& environment = {})
{
    std::string script = "import pwd\nseen = set()\n"
                         "for p in pwd.getpwall():\n"
                         "    if not p.pw_name or p.pw_name.startswith('_') or p.pw_name in seen:\n"
                         "        continue\n"
                         "    if p.pw_uid != 0 and (p.pw_uid < 1000 or p.pw_uid == 65534):\n"
                         "        continue\n"
                         "    seen.add(p.pw_name)\n"
                         "    print(p.pw_name)\n";
    std::vector<std::string> command = { "/usr/bin/env" };
    command.insert(command.end(), environment.begin(), environment.end());
    // env takes NAME=value words up to the first word without "=", so the settings must stand
    // before the interpreter. They then apply to that child alone and not to this process.
    command.insert(command.end(), { testPython(), "-c", script });
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0);
    std::vector<std::string> names;
    size_t start = 0;
    // Only text closed by a newline becomes a name: "root\nalice\n" gives root and alice, and
    // empty output gives an empty vector.
    for (size_t end = output.find('\n'); end != std::string::npos; end = output.find('\n', start)) {
        names.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}

TEST(KTATaskConsoleUsers, EqualsPythonsUserDatabase)
{
    VTestUser user("cu", "pw-ConsoleUsers-1");
    // Other tests add and remove accounts meanwhile: compare with a database
    // that stayed the same around the task's reading.
    std::vector<std::string> names;
    bool compared = false;
    for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
        std::vector<std::string> before = pythonUsers();
        names = taskUsers();
        // The task's reading counts only if python3 saw the same list before and after it. An
        // account added in between makes the two differ, and the attempt is repeated, up to 20
        // times.
        if (before != pythonUsers())
            continue;
        EXPECT_EQ(names, before);
        compared = true;
    }
    // Without this check, twenty unsettled attempts in a row would pass with the lists never
    // compared.
    EXPECT_TRUE(compared);
    EXPECT_NE(std::find(names.begin(), names.end(), "root"), names.end());
    if (user.made()) {
        EXPECT_NE(std::find(names.begin(), names.end(), user.name()), names.end());
    }
}

// A user database of our own through nss_wrapper, with accounts whose names
// begin with "_" and a name listed twice; the test runs itself in a child
// that has the wrapper loaded, and python3 reads the same database.
TEST(KTATaskConsoleUsers, UnderscoreNamesAndDuplicatesLeftOut)
{
    // Each entry tests one rule: daemon has an id below 1000, nobody has 65534, and _mdsearch and
    // _hidden have ids that would pass but names that do not. The second alice has the acceptable
    // id 1003 and is dropped only because the name was already seen.
    std::string passwd = writeTestFile("users-passwd",
        "root:x:0:0:root:/root:/bin/bash\n"
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
        "_mdsearch:x:1089:1089:Metadata search:/var/empty:/usr/bin/false\n"
        "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"
        "_hidden:x:1500:1500:Hidden:/var/empty:/usr/bin/false\n"
        "bob:x:1002:1002:Bob:/home/bob:/bin/bash\n"
        "alice:x:1003:1003:Alice again:/home/alice2:/bin/bash\n"
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    std::string group = writeTestFile("users-group", "root:x:0:\nusers:x:100:\n");
    std::vector<std::string> environment = { "LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + passwd,
        "NSS_WRAPPER_GROUP=" + group };
    std::vector<std::string> expected = { "root", "alice", "bob" };
    // The expected list is checked against python3 first, which also shows that the wrapper
    // library loads and serves the fixture before the task is tried.
    EXPECT_EQ(pythonUsers(environment), expected);

    std::string self;
    {
        std::vector<char> buffer(4096);
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        ASSERT_GT(length, 0);
        // readlink() writes no terminating zero, so the string is built from the returned length.
        self.assign(buffer.data(), size_t(length));
    }
    std::vector<std::string> command = { "/usr/bin/env" };
    command.insert(command.end(), environment.begin(), environment.end());
    // The sanitizer's runtime need not come first when the wrapper is preloaded.
    command.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    // The filter alone would not run a test whose name begins with DISABLED_; the extra flag makes
    // the child run it.
    command.insert(command.end(), { self, "--gtest_also_run_disabled_tests",
        "--gtest_filter=KTATaskConsoleUsers.DISABLED_PrintUsers" });
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0) << output;
    // The child also prints gtest's own lines, so the answer is located by its prefix and cut at
    // the end of that line.
    size_t start = output.find("users:");
    ASSERT_NE(start, std::string::npos) << output;
    EXPECT_EQ(output.substr(start, output.find('\n', start) - start), "users: root alice bob");
}

// Serves as the child's entry point for the test above. The DISABLED_ prefix keeps it out of
// ordinary runs, where it would only print the live accounts.
TEST(KTATaskConsoleUsers, DISABLED_PrintUsers)
{
    std::string line = "users:";
    for (const std::string& name : taskUsers())
        line += " " + name;
    printf("%s\n", line.c_str());
}

namespace {

// Gives the test access to the inherited m_lock, so that it can decide when the worker gets past
// it.
class HeldConsoleUsers : public KTATaskConsoleUsers {
    V_OBJECT(HeldConsoleUsers, KTATaskConsoleUsers)
public:
    void hold() { m_lock.lock(); }
    void letGo() { m_lock.unlock(); }
};

}

TEST(KTATaskConsoleUsers, CancelBeforeTheWorkerTakesTheLockSendsNothing)
{
    VSmartPtr<HeldConsoleUsers> task = newObject<HeldConsoleUsers>();
    VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
    records->listen(task.get());
    // The order matters: with the lock taken before start(), the worker cannot pass it until
    // letGo(), and by then cancel() has already run. Joining last makes the count final.
    task->hold();
    task->start(nullptr, KTATask::kStartTimeout);
    task->cancel();
    task->letGo();
    task->joinWorker();
    EXPECT_EQ(records->count(), 0u);
}

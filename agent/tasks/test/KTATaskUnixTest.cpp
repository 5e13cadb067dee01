/*
 * Runs real shell commands through the "execute" task and checks the records it streams back:
 * pieces of output, a running sequence number and a final exit status. startExecute() looks up,
 * connects and starts a task, and execute() builds on it to follow a run to its end and check the
 * rules that hold for every run. Python's subprocess serves as the yardstick for output and exit
 * codes. The remaining tests control the timing with a named pipe, or cover refused requests, the
 * choice of user and cancelling.
 */
#include "agent/tasks/KTATaskUnix.h"

#include "agent/tasks/test/KTATaskRecords.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string selfName()
{
    passwd* entry = getpwuid(geteuid());
    // An account without a passwd entry gives an empty name.
    return entry ? entry->pw_name : "";
}

// A null argument leaves its key out, while an empty string is stored as an empty value; the tests
// below rely on the two being different requests.
VSmartPtr<VDictionary> request(const char* command, const std::string* user)
{
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    if (command)
        parameters->setObjectForKey(VString::stringWithUTF8String(command), VSTR("command"));
    if (user)
        parameters->setObjectForKey(VString::stringWithUTF8String(user->c_str()), VSTR("user"));
    return parameters;
}

struct Execution {
    VSmartPtr<KTATaskUnix> task;
    VSmartPtr<KTATaskRecords> records;
};

Execution startExecute(const VSmartPtr<VDictionary>& parameters)
{
    Execution execution;
    execution.task = KTATask::taskForTag(VSTR("execute")).cast<KTATaskUnix>();
    EXPECT_TRUE(execution.task);
    execution.records = newObject<KTATaskRecords>();
    if (!execution.task)
        return execution;
    EXPECT_FALSE(execution.task->wantsSessionAgent(parameters));
    // Connected before start, so that even the first record of a fast command is caught.
    execution.records->listen(execution.task.get());
    execution.task->setToken(VSTR("tok"), false);
    execution.task->start(parameters, KTATask::kStartTimeout);
    return execution;
}

// Runs the request to its final record and checks what every run keeps: seq
// 0, 1, 2 ... without gaps, "status" in each, only the last finished and only
// it with "exitStatus". Answers the output joined and the exit status.
struct Outcome {
    std::string output;
    int64_t status = 0;
    int64_t exitStatus = 0;
    size_t records = 0;
    std::vector<std::string> pieces;
};

Outcome execute(const VSmartPtr<VDictionary>& parameters)
{
    Outcome outcome;
    Execution execution = startExecute(parameters);
    if (!execution.task)
        return outcome;
    EXPECT_TRUE(execution.records->waitForFinished(60));
    // Joined before the records are counted, so the loop's idea of the last record cannot change
    // while it runs.
    execution.task->joinWorker();
    KTATaskRecords& records = *execution.records;
    outcome.records = records.count();
    for (size_t index = 0; index < records.count(); ++index) {
        bool last = index + 1 == records.count();
        EXPECT_EQ(records.number(index, "seq"), int64_t(index));
        EXPECT_TRUE(records.has(index, "status"));
        EXPECT_EQ(records.finished(index), last);
        EXPECT_EQ(records.has(index, "exitStatus"), last);
        if (records.has(index, "output")) {
            EXPECT_FALSE(records.bytes(index, "output").empty());
        }
        // A record without output adds an empty piece, which keeps piece numbers equal to record
        // numbers.
        outcome.pieces.push_back(records.bytes(index, "output"));
        outcome.output += outcome.pieces.back();
        if (last) {
            outcome.status = records.number(index, "status");
            outcome.exitStatus = records.number(index, "exitStatus");
        } else {
            EXPECT_EQ(records.number(index, "status"), 0);
        }
    }
    return outcome;
}

// python3's subprocess runs the same command as the user, with the same
// environment and folder (or "/" where the home cannot be entered), standard error merged and no input: its output
// bytes and its exit status (-1 for a signal).
std::pair<std::string, int64_t> pythonRun(const std::string& command, const std::string& user)
{
    // The arguments are the command, the user and an output file. The command's bytes go to the
    // file, so that standard output carries nothing but the exit status. Switching user is
    // attempted only as root. subprocess reports a signal as a negative number, for example -9,
    // which is folded to -1.
    std::string script = "import os, pwd, subprocess, sys\n"
                         "p = pwd.getpwnam(sys.argv[2])\n"
                         "home = p.pw_dir or '/'\n"
                         "cwd = home if os.path.isdir(home) else '/'\n"
                         "env = {'HOME': home, 'USER': p.pw_name, 'LOGNAME': p.pw_name,\n"
                         "       'SHELL': p.pw_shell or '/bin/sh', 'PATH': '/usr/bin:/bin:/usr/sbin:/sbin'}\n"
                         "kw = {}\n"
                         "if os.geteuid() == 0:\n"
                         "    kw = dict(user=p.pw_uid, group=p.pw_gid, extra_groups=os.getgrouplist(p.pw_name, p.pw_gid))\n"
                         "r = subprocess.run(['/bin/bash', '-c', sys.argv[1]], stdin=subprocess.DEVNULL,\n"
                         "    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd, **kw)\n"
                         "open(sys.argv[3], 'wb').write(r.stdout)\n"
                         "print(r.returncode if r.returncode >= 0 else -1)\n";
    std::string outputFile = VHostSettings::root() + "/python-run.out";
    std::string printed;
    EXPECT_EQ(runTestCommand({ testPython(), "-c", script, command, user, outputFile }, &printed), 0);
    // If the script printed nothing, INT64_MIN stands for the status and cannot equal a real exit
    // code.
    return { readTestFile(outputFile), printed.empty() ? INT64_MIN : std::stoll(printed) };
}

class KTATaskUnixTest : public ::testing::Test {
protected:
    void TearDown() override { unlink(VHostCGSessionTable::path().c_str()); }
};

}

// The length answered is how much of the buffer can be sent without cutting a character that is
// still arriving. "ab" followed by the lead byte c3 gives 2, so c3 waits; once a9 has followed,
// all 4 bytes may go.
TEST(KTATaskUnixUTF8, CompleteLength)
{
    struct Case {
        std::string bytes;
        size_t complete;
    };
    // Bytes that cannot begin a character are not held back: lone continuation bytes and a final
    // ff or fe count as complete. f8 and fc are treated as leads of five and six bytes, so "a", f8
    // and three continuation bytes give 1, and a fourth one gives 6.
    const Case cases[] = {
        { "", 0 },
        { "abc", 3 },
        { "ab\xc3", 2 },
        { "ab\xc3\xa9", 4 },
        { "\xe2\x82", 0 },
        { "x\xe2\x82\xac", 4 },
        { "x\xf0\x9f\x98", 1 },
        { "x\xf0\x9f\x98\x80", 5 },
        { "\xa9\xa9", 2 },
        { "\xa9\xa9\xa9\xa9\xa9\xa9\xa9", 7 },
        { "a\xc3\xa9\xa9", 1 },
        { "a\xff", 2 },
        { "a\xfe", 2 },
        { "a\xf8\x80\x80\x80", 1 },
        { "a\xf8\x80\x80\x80\x80", 6 },
        { "a\xfc\x80\x80\x80\x80", 1 },
        { "a\xfc\x80\x80\x80\x80\x80", 7 },
    };
    for (const Case& test : cases) {
        EXPECT_EQ(KTATaskUnix::completeUTF8Length(reinterpret_cast<const uint8_t*>(test.bytes.data()), test.bytes.size()),
            test.complete)
            << testing::PrintToString(test.bytes);
    }
}

TEST_F(KTATaskUnixTest, ExitCodeWithoutOutputGivesOneRecord)
{
    std::string self = selfName();
    Execution execution = startExecute(request("exit 3", &self));
    ASSERT_TRUE(execution.records->waitForFinished());
    execution.task->joinWorker();
    ASSERT_EQ(execution.records->count(), 1u);
    VSmartPtr<VDictionary> record = execution.records->record(0);
    // "seq", "status" and "exitStatus"; a silent command gets no "output" key.
    EXPECT_EQ(record->count(), 3);
    EXPECT_EQ(execution.records->number(0, "seq"), 0);
    EXPECT_EQ(execution.records->number(0, "status"), 0);
    EXPECT_EQ(execution.records->number(0, "exitStatus"), 3);
    EXPECT_TRUE(execution.records->finished(0));
}

TEST_F(KTATaskUnixTest, OutputAndStatusEqualPythonsSubprocess)
{
    VTestUser user("sh", "pw-Shell-Task-1");
    // Set in this process so that "env | sort" would show it if the environment were passed on;
    // the Python side builds its own environment without it.
    setenv("KT_NOT_FOR_THE_SHELL", "1", 1);
    // Where no test user could be made, the commands run as the current user.
    std::string name = user.made() ? user.name() : selfName();
    // The list covers merged standard error, identity and folder, signals, empty input and long
    // output. "seq 1 40000" prints 228894 bytes, and the loop prints 60000 bytes made of two-byte
    // characters, which gives a piece many chances to end in the middle of one.
    const char* commands[] = {
        "printf 'out\\n'; printf 'err\\n' >&2; exit 7",
        "pwd; echo \"$HOME|$USER|$LOGNAME|$SHELL|$PATH\"; id -u; id -g; id -G",
        // Nothing of this program's environment reaches the command.
        "env | sort",
        "kill -9 $$",
        "kill -TERM $$",
        "exit 255",
        "cat; echo \"read: $?\"",
        "seq 1 40000",
        "for i in $(seq 1 30000); do printf '\\xc3\\xa9'; done",
        "printf 'no newline'",
    };
    for (const char* command : commands) {
        Outcome ours = execute(request(command, &name));
        auto [output, exitStatus] = pythonRun(command, name);
        EXPECT_EQ(ours.status, 0) << command;
        EXPECT_EQ(ours.output, output) << command;
        EXPECT_EQ(ours.exitStatus, exitStatus) << command;
        // No piece but the last ends inside a character.
        for (size_t index = 0; index + 1 < ours.pieces.size(); ++index) {
            const std::string& piece = ours.pieces[index];
            EXPECT_EQ(KTATaskUnix::completeUTF8Length(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
                piece.size())
                << command;
        }
    }
    unsetenv("KT_NOT_FOR_THE_SHELL");
}

TEST_F(KTATaskUnixTest, ACharacterSplitAcrossReadsArrivesWhole)
{
    std::string fifo = hostPath("/tmp/split-fifo");
    // The result is ignored because the folder may exist already; mkfifo below fails the test if
    // it is not usable.
    mkdir(hostPath("/tmp").c_str(), 0777);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    std::string self = selfName();
    // The shell sends "a" and the first byte of a two-byte character, then blocks on the pipe, so
    // the second byte cannot arrive before the test allows it.
    std::string command = "printf 'a\\xc3'; read line < '" + fifo + "'; printf '\\xa9b'";
    Execution execution = startExecute(request(command.c_str(), &self));
    // The first read holds "a" and the lead byte: "a" goes, the lead byte waits.
    ASSERT_TRUE(execution.records->waitForCount(1));
    EXPECT_EQ(execution.records->bytes(0, "output"), "a");
    // Opening for writing blocks until the shell has opened the pipe for reading, so the two sides
    // meet here.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // The newline is what lets the shell's read finish.
    ASSERT_EQ(write(writer, "go\n", 3), 3);
    close(writer);
    ASSERT_TRUE(execution.records->waitForFinished());
    execution.task->joinWorker();
    // Output after the first record is joined, since how it is divided among the later records is
    // not fixed.
    std::string rest;
    for (size_t index = 1; index < execution.records->count(); ++index)
        rest += execution.records->bytes(index, "output");
    EXPECT_EQ(execution.records->bytes(1, "output").substr(0, 2), "\xc3\xa9");
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(rest, "\xc3\xa9" "b");
    unlink(fifo.c_str());
}

TEST_F(KTATaskUnixTest, NothingRunsWithoutCommandOrUser)
{
    // Each command would create this file if it ran, so one look after the loop covers all three
    // requests.
    std::string marker = hostPath("/tmp/ran-marker");
    std::string command = "touch '" + marker + "'";
    std::string self = selfName();
    // No user, no command, and an empty command. An empty user is not among them, as it selects
    // the console user in the next test.
    const VSmartPtr<VDictionary> requests[] = {
        request(command.c_str(), nullptr),
        request(nullptr, &self),
        request("", &self),
    };
    for (const VSmartPtr<VDictionary>& parameters : requests) {
        Outcome outcome = execute(parameters);
        EXPECT_EQ(outcome.records, 1u);
        EXPECT_EQ(outcome.status, -1);
        // The single record still carries "exitStatus", as execute() demands of the last one; the
        // refusal shows in "status".
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.output, "");
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(KTATaskUnixTest, AnUnknownUserRunsAsTheConsoleUser)
{
    VTestUser user("con", "pw-Console-User-1");
    std::string name = user.made() ? user.name() : selfName();
    passwd* entry = getpwnam(name.c_str());
    ASSERT_TRUE(entry);
    VHostCGSessionInfo console { 300, name, int32_t(entry->pw_uid), name, true, false };
    // Puts the user on the console, the one the task should fall back to.
    ASSERT_TRUE(VHostCGSessionTable::write({ console }));
    // An unknown name and an empty one must both lead to the console user.
    for (const std::string& given : { std::string("ktnosuchuser"), std::string() }) {
        Outcome outcome = execute(request("id -un", &given));
        EXPECT_EQ(outcome.output, name + "\n") << given;
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

TEST_F(KTATaskUnixTest, CancelKillsTheCommandAndSendsNothingMore)
{
    std::string self = selfName();
    // The shell prints its process ID and then exec replaces it with sleep under the same ID, so
    // the number read below is that of the process to be killed.
    Execution execution = startExecute(request("echo $$; exec sleep 600", &self));
    ASSERT_TRUE(execution.records->waitForCount(1));
    std::string output = execution.records->bytes(0, "output");
    // stol stops at the newline: "4711\n" gives 4711.
    pid_t child = pid_t(std::stol(output));
    ASSERT_GT(child, 0);
    execution.task->cancel();
    execution.task->joinWorker();
    // Still the one record with the process ID: a cancelled run sends no final record, so waiting
    // for a finished one here would only time out.
    EXPECT_EQ(execution.records->count(), 1u);
    EXPECT_FALSE(execution.records->finished(0));
    // Killed and reaped.
    EXPECT_EQ(kill(child, 0), -1);
    // A killed child that nobody has waited for would still be found by kill, so ESRCH shows that
    // it was reaped too.
    EXPECT_EQ(errno, ESRCH);
}

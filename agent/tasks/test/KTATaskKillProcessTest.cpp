/*
 * Tests the task that signals processes by pid, both on real children and through a subclass that
 * only notes what it was asked to do. request() and numbers() build the parameters, run() starts
 * the task and returns its one record, and endingSignal() tells from the child's exit status which
 * signal arrived. In the records, status is 0 once at least one process was signalled and -1 when
 * none was, while pids that failed are listed under errors with a status of their own.
 */
#include "agent/tasks/KTATaskKillProcessMac.h"

#include "agent/tasks/test/KTATaskRecords.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/threads/VResultPosix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Records the signals it is asked to send instead of sending them.
class RecordingKill : public KTATaskKillProcess {
    V_OBJECT(RecordingKill, KTATaskKillProcess)
public:
    // Returning 0 reports success, so the task answers as if the signal had been sent although no
    // process is touched.
    int32_t kill(int32_t pid, const VString* type) override
    {
        pids.push_back(pid);
        types.push_back(type ? type->UTF8String() : "");
        return 0;
    }
    // Nothing clears these lists between runs, so a recorder used for several runs shows the calls
    // of all of them together.
    std::vector<int32_t> pids;
    std::vector<std::string> types;
};

// Starts a child that lives long enough to be signalled but ends by itself after 600 seconds if a
// failed test leaves it behind. Returns -1 when the spawn fails; that value must not reach kill(),
// where it would mean every process the caller may signal.
pid_t spawnSleeper()
{
    const char* argv[] = { "/bin/sleep", "600", nullptr };
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), nullptr) != 0)
        return -1;
    return child;
}

// The signal that ended the child, or 0 when it exited.
int endingSignal(pid_t child)
{
    int status = 0;
    // Blocks until the child has ended and reaps it, so the call is needed for cleaning up even
    // where the result is ignored. A result of -1 means the wait failed and equals no signal
    // number.
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

VSmartPtr<VDictionary> run(KTATask* task, const VSmartPtr<VDictionary>& parameters)
{
    VSmartPtr<KTATaskRecords> records = newObject<KTATaskRecords>();
    records->listen(task);
    task->start(parameters, KTATask::kStartTimeout);
    // The target is removed as soon as start() returns, so a record sent later would not be
    // counted.
    task->removeResultTarget(records.get());
    // The task answers within start.
    EXPECT_EQ(records->count(), 1u);
    if (records->count() != 1)
        return nullptr;
    EXPECT_TRUE(records->finished(0));
    return records->record(0);
}

// A null argument leaves its key out altogether, so the tests can tell missing pids from an empty
// array, and a missing type from a named one.
VSmartPtr<VDictionary> request(const VSmartPtr<VArray>& pids, const char* type)
{
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    if (pids)
        parameters->setObjectForKey(pids, VSTR("pids"));
    if (type)
        parameters->setObjectForKey(VString::stringWithUTF8String(type), VSTR("type"));
    return parameters;
}

VSmartPtr<VArray> numbers(std::initializer_list<VSmartPtr<VObject>> values)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const VSmartPtr<VObject>& value : values)
        array->addObject(value.get());
    return array;
}

VSmartPtr<VObject> pidNumber(int64_t pid)
{
    return VNumber::numberWithLongLong(pid);
}

}

TEST(KTATaskKillProcess, FoundOnlyUnderItsOwnInterface)
{
    // The general lookup by tag must not find this task, although its own tag is killProcess;
    // create() is the way to get one, and it returns the Mac class.
    EXPECT_FALSE(KTATask::taskForTag(VSTR("killProcess")));
    VSmartPtr<KTATaskKillProcess> task = KTATaskKillProcess::create();
    ASSERT_TRUE(vCast<KTATaskKillProcessMac>(task.get()));
    EXPECT_EQ(task->tag()->compareCString("killProcess"), 0);
    EXPECT_FALSE(task->wantsSessionAgent(nullptr));
}

TEST(KTATaskKillProcess, SignalsLiveProcessesAndReportsMissingOnes)
{
    struct Case {
        const char* type;
        int signal;
    };
    // A request without a type must act like "terminate" and send SIGTERM; only "kill" sends
    // SIGKILL.
    const Case cases[] = { { "kill", SIGKILL }, { nullptr, SIGTERM }, { "terminate", SIGTERM } };
    for (const Case& test : cases) {
        pid_t child = spawnSleeper();
        ASSERT_GT(child, 0);
        VSmartPtr<VDictionary> record = run(KTATaskKillProcess::create().get(), request(numbers({ pidNumber(child) }), test.type));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->objectForKeyAsNumber(VSTR("status"))->longLongValue(), 0);
        // When every pid was signalled the errors key is absent, not an empty array.
        EXPECT_FALSE(record->objectForKey(VSTR("errors")));
        EXPECT_EQ(endingSignal(child), test.signal) << (test.type ? test.type : "(none)");
    }

    // A process that has ended and been reaped is gone.
    pid_t gone = spawnSleeper();
    ASSERT_GT(gone, 0);
    ::kill(gone, SIGKILL);
    // Until it is reaped, an ended child keeps its pid as a zombie and kill() on it still
    // succeeds, so the ESRCH expected below would not come.
    endingSignal(gone);
    pid_t live = spawnSleeper();
    VSmartPtr<VDictionary> record
        = run(KTATaskKillProcess::create().get(), request(numbers({ pidNumber(live), pidNumber(gone) }), "kill"));
    ASSERT_TRUE(record);
    EXPECT_EQ(endingSignal(live), SIGKILL);
    // One signal sent is enough for status 0; the missing process shows up only in the errors
    // list.
    EXPECT_EQ(record->objectForKeyAsNumber(VSTR("status"))->longLongValue(), 0);
    VSmartPtr<VArray> errors = record->objectForKeyAsArray(VSTR("errors"));
    ASSERT_TRUE(errors);
    ASSERT_EQ(errors->count(), 1);
    auto* error = vCast<VDictionary>(errors->objectAtIndex(0).get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->objectForKeyAsNumber(VSTR("pid"))->longLongValue(), gone);
    EXPECT_EQ(error->objectForKeyAsNumber(VSTR("status"))->longLongValue(), VResultPosix::fromErrno(ESRCH).m_code);

    // Only missing processes: nothing was signalled.
    record = run(KTATaskKillProcess::create().get(), request(numbers({ pidNumber(gone) }), nullptr));
    EXPECT_EQ(record->objectForKeyAsNumber(VSTR("status"))->longLongValue(), -1);
}

TEST(KTATaskKillProcess, NoPidsAndPidsThatNameNoSingleProcess)
{
    VSmartPtr<RecordingKill> recorder = newObject<RecordingKill>();
    VSmartPtr<VDictionary> record = run(recorder.get(), request(nullptr, "kill"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->count(), 1);
    EXPECT_EQ(record->objectForKeyAsNumber(VSTR("status"))->longLongValue(), -1);
    // An empty array must be answered just like missing pids: a record holding nothing but status
    // -1.
    record = run(recorder.get(), request(numbers({}), "kill"));
    EXPECT_EQ(record->count(), 1);
    EXPECT_EQ(record->objectForKeyAsNumber(VSTR("status"))->longLongValue(), -1);

    // 0 and below name process groups or every process; beyond 2^31 - 1 a
    // pid would wrap onto another process; fractions name none. None of
    // these is signalled. Elements that are no number are passed over.
    std::vector<VSmartPtr<VObject>> refused = { pidNumber(0), pidNumber(-1), pidNumber(-42), pidNumber(INT64_C(2147483648)),
        pidNumber(INT64_C(4294967297)), VNumber::numberWithUnsignedLongLong(UINT64_MAX), VNumber::numberWithDouble(12.5),
        VNumber::numberWithDouble(1e300), VNumber::numberWithDouble(-1.0) };
    // Cutting to 32 bits would turn 4294967297, which is 2^32 + 1, into pid 1, and cutting the
    // fraction would turn 12.5 into 12. The refused values go first and the usable ones follow, so
    // a refusal must not end the loop over the pids.
    VSmartPtr<VMutableArray> pids = VMutableArray::array();
    for (const VSmartPtr<VObject>& value : refused)
        pids->addObject(value.get());
    // A string is skipped even when it spells a number: it is neither signalled nor given an entry
    // in errors.
    pids->addObject(VSTR("123"));
    // This is 2^31 - 1, the largest pid accepted, one below the smallest value refused for its
    // size.
    pids->addObject(pidNumber(2147483647));
    // A double without a fraction is a usable pid and arrives as 77.
    pids->addObject(VNumber::numberWithDouble(77.0));
    record = run(recorder.get(), request(pids, nullptr));
    ASSERT_TRUE(record);
    // The same recorder served the two runs without pids, so this exact list also proves that
    // those made no call.
    EXPECT_EQ(recorder->pids, (std::vector<int32_t> { 2147483647, 77 }));
    EXPECT_EQ(record->objectForKeyAsNumber(VSTR("status"))->longLongValue(), 0);
    VSmartPtr<VArray> errors = record->objectForKeyAsArray(VSTR("errors"));
    ASSERT_TRUE(errors);
    ASSERT_EQ(errors->count(), int64_t(refused.size()));
    for (int64_t index = 0; index < errors->count(); ++index) {
        auto* error = vCast<VDictionary>(errors->objectAtIndex(index).get());
        ASSERT_TRUE(error);
        // Errors come in the order of the request and carry the number as it was given, so
        // UINT64_MAX or 1e300 is returned unchanged and not narrowed to a pid.
        EXPECT_TRUE(error->objectForKey(VSTR("pid"))->isEqual(refused[size_t(index)].get())) << index;
        EXPECT_EQ(error->objectForKeyAsNumber(VSTR("status"))->longLongValue(), kVResultInvalidArguments);
    }
}

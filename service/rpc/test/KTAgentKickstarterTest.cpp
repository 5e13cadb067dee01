/*
 * Checks how the Mac kick-starter wakes agents: which posts go out and when, how many attempts are
 * left, and what is logged. The fixture writes a table of login sessions, then a recorder takes
 * the posts and stamps them with a manual clock, so advancing that clock is what makes later
 * passes run. Two tests at the end do without the fixture and use child processes: one finds a
 * running agent by its command name, the other has a Python observer receive the wake-ups on the
 * system clock.
 */
#include "service/rpc/KTAgentKickstarterMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "host/notify/VHostNotify.h"
#include "host/notify/fake/VHostNotifyPostRecorder.h"
#include "service/rpc/test/KTRPCTestSupport.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

// The post names under the default bundle ID. The observer test at the end sets another bundle ID
// and finds it in front of ".rc.allcall" instead.
const char* const kRC = "com.velmor.ktagentmac.rc.allcall";
const char* const kGUI = "com.velmor.ktagentmac.gui.allcall";

// One kick-starter on a manual clock for each test. Session 256 is on the console, 257 and 258 are
// not, and 259 is logging out; the tests that refuse a start depend on these differences.
class KTAgentKickstarterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table is written before the recorder takes the posts (a write
        // posts the window server's names).
        ASSERT_TRUE(VHostCGSessionTable::write({
            testSession(256, "alice", 1234, true),
            testSession(257, "bob", 1235, false),
            testSession(258, "root", 0, false),
            testSession(259, "carol", 1236, false, true),
        }));
        // The recorder and the starter share this clock, so the time recorded for a post is the
        // time of the pass that sent it.
        clock = newObject<KTTestManualClock>();
        recorder = std::make_unique<VHostNotifyPostRecorder>([this] { return clock->now(); });
        starter = newObject<KTAgentKickstarterMac>();
        starter->setClockForTesting(clock);
        clearLogLines();
    }
    void TearDown() override
    {
        // Closed while the recorder still takes the posts and the clock still holds the timers.
        starter->close();
        starter = nullptr;
        recorder.reset();
        unlink(VHostCGSessionTable::path().c_str());
    }

    // Attempts left for a session, or -1 when it has no entry, which keeps a removed entry apart
    // from one that is merely running low.
    int32_t attemptsOf(const char* sessionID)
    {
        VSmartPtr<VDictionary> entries = starter->pendingStarts();
        const VDictionary* entry = vCast<VDictionary>(entries->objectForKey(str(sessionID).get()).get());
        VSmartPtr<VNumber> attempts = entry ? entry->objectForKeyAsNumber(VSTR("attempts")) : nullptr;
        return attempts ? attempts->intValue() : -1;
    }

    std::vector<double> timesOf(const char* name)
    {
        std::vector<double> times;
        for (const auto& post : recorder->posts()) {
            if (post.name == name)
                times.push_back(post.time);
        }
        return times;
    }

    VSmartPtr<KTTestManualClock> clock;
    std::unique_ptr<VHostNotifyPostRecorder> recorder;
    VSmartPtr<KTAgentKickstarterMac> starter;
};

TEST_F(KTAgentKickstarterTest, RegistryAnswersTheKickstarter)
{
    VSmartPtr<KTAgentKickstarter> shared = KTAgentKickstarter::instance();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(vCast<KTAgentKickstarterMac>(shared.get()));
    EXPECT_EQ(shared.get(), KTAgentKickstarter::instance().get());
    EXPECT_EQ(shared->launchGUIAgent(str("cgssid_256"), nullptr).code(), -1);
}

TEST_F(KTAgentKickstarterTest, ElevenPostsFiveSecondsApartThenTheEntryGoes)
{
    // A start without delay runs its first pass inside the call. The entry begins with 12 attempts
    // and that pass takes one, so 11 are left before the clock has moved; the passes at 5, 10, ...
    // 50 s then bring it down to 1.
    EXPECT_EQ(starter->startAgent(str("cgssid_256"), str("task"), 0).code(), 0);
    EXPECT_EQ(logLinesHolding("creating entry."), 1);
    EXPECT_EQ(attemptsOf("cgssid_256"), 11);
    for (int pass = 2; pass <= 11; ++pass)
        clock->advance(5.0);
    EXPECT_EQ(attemptsOf("cgssid_256"), 1);
    clock->advance(5.0);
    // The twelfth pass removes the entry and posts nothing; no timer is left.
    EXPECT_EQ(attemptsOf("cgssid_256"), -1);
    EXPECT_EQ(logLinesHolding("too many start attempts for [cgssid_256], removing entry."), 1);
    std::vector<double> expected;
    for (int i = 0; i < 11; ++i)
        expected.push_back(5.0 * i);
    EXPECT_EQ(timesOf(kGUI), expected);
    EXPECT_TRUE(timesOf(kRC).empty());
    EXPECT_EQ(clock->liveTimers(), 0u);
    clock->advance(60.0);
    EXPECT_EQ(recorder->posts().size(), 11u);
}

TEST_F(KTAgentKickstarterTest, DelayedStartIsSilentUntilTheHoldEnds)
{
    EXPECT_EQ(starter->startAgent(str("cgssid_257"), str("task"), 3.0).code(), 0);
    EXPECT_TRUE(starter->isHolding());
    clock->advance(2.99);
    EXPECT_TRUE(recorder->posts().empty());
    // No pass has run yet, hence 12 and not 11. The wait itself uses no attempts.
    EXPECT_EQ(attemptsOf("cgssid_257"), 12);
    clock->advance(0.01);
    EXPECT_EQ(logLinesHolding("ban expired."), 1);
    EXPECT_EQ(timesOf(kGUI), std::vector<double>({ 3.0 }));
    EXPECT_EQ(attemptsOf("cgssid_257"), 11);
    clock->advance(5.0);
    EXPECT_EQ(timesOf(kGUI), std::vector<double>({ 3.0, 8.0 }));
}

TEST_F(KTAgentKickstarterTest, BothRolesWakeRemoteControlFirstThenTheGUI)
{
    (void)starter->startAgent(str("cgssid_256"), str("remoteControl"), 0);
    (void)starter->startAgent(str("cgssid_256"), str("task"), 0);
    EXPECT_EQ(logLinesHolding("already starting."), 1);
    // The second start ran a pass of its own, which used an attempt.
    EXPECT_EQ(attemptsOf("cgssid_256"), 10);
    clock->advance(5.0);
    // The two posts at 0 s come from the two starts, the one at 5 s from the retry. While both
    // roles wait in the entry, a pass posts for remote control and leaves the GUI out.
    EXPECT_EQ(timesOf(kRC), std::vector<double>({ 0.0, 0.0, 5.0 }));
    EXPECT_TRUE(timesOf(kGUI).empty());
    starter->stopStarting(str("cgssid_256"), str("remoteControl"));
    clock->advance(5.0);
    EXPECT_EQ(timesOf(kGUI), std::vector<double>({ 10.0 }));
    EXPECT_EQ(timesOf(kRC).size(), 3u);
    // The last role goes: the entry with it, and the next pass re-arms nothing.
    starter->stopStarting(str("cgssid_256"), str("task"));
    EXPECT_EQ(logLinesHolding("no more roles to start, removing entry."), 1);
    clock->advance(5.0);
    EXPECT_EQ(clock->liveTimers(), 0u);
    // Three posts for remote control and one for the GUI; the pass at 15 s found no entry.
    EXPECT_EQ(recorder->posts().size(), 4u);
    starter->stopStarting(str("cgssid_256"), nullptr);
    EXPECT_EQ(logLinesHolding("already stopped."), 1);
    starter->stopStarting(nullptr, str("task"));
    EXPECT_EQ(logLinesHolding("bad systemSessionID."), 1);
}

TEST_F(KTAgentKickstarterTest, ASessionLoggingOutGetsNoEntry)
{
    // The start still answers 0: a session on its way out is a reason to do nothing, not an error.
    EXPECT_EQ(starter->startAgent(str("cgssid_259"), str("task"), 0).code(), 0);
    EXPECT_EQ(logLinesHolding("session logging out now, so not starting."), 1);
    EXPECT_EQ(starter->pendingStarts()->count(), 0);
    EXPECT_TRUE(recorder->posts().empty());
    EXPECT_EQ(clock->liveTimers(), 0u);
}

TEST_F(KTAgentKickstarterTest, ABanHoldsEveryPostWhilePassesUseAttempts)
{
    (void)starter->startAgent(str("cgssid_256"), str("task"), 0);
    clock->advance(1.0);
    // Banned at 1 s for 5 s, so the hold lasts until 6 s. It covers every session, not just the
    // one named.
    EXPECT_EQ(starter->banRole(str("cgssid_256"), str("task"), 5.0).code(), 0);
    EXPECT_EQ(logLinesHolding("banning 'task' agent in session cgssid_256 for 5.000000 seconds"), 1);
    // Another session's start runs a pass at once: attempts go, nothing is posted.
    (void)starter->startAgent(str("cgssid_257"), str("remoteControl"), 0);
    // One line per entry: the pass held back a GUI post for 256 and a remote control post for 257.
    EXPECT_EQ(logLinesHolding("skipping all call."), 2);
    // Session 256 used one attempt at 0 s and one in this pass, 12 - 2 = 10; 257 has used its
    // first, 12 - 1 = 11.
    EXPECT_EQ(attemptsOf("cgssid_256"), 10);
    EXPECT_EQ(attemptsOf("cgssid_257"), 11);
    EXPECT_EQ(recorder->posts().size(), 1u);
    // The hold ends at 6 s with a pass that posts both and re-arms the retry
    // that was due then.
    clock->advance(4.99);
    EXPECT_EQ(recorder->posts().size(), 1u);
    clock->advance(0.01);
    EXPECT_EQ(timesOf(kRC), std::vector<double>({ 6.0 }));
    EXPECT_EQ(timesOf(kGUI), std::vector<double>({ 0.0, 6.0 }));
    // That pass armed the next one for 11 s.
    clock->advance(5.0);
    EXPECT_EQ(timesOf(kRC), std::vector<double>({ 6.0, 11.0 }));
    // A ban with a missing session or role still holds, and logs "(null)".
    (void)starter->banRole(nullptr, nullptr, 1.0);
    EXPECT_EQ(logLinesHolding("banning '(null)' agent in session (null) for 1.000000 seconds"), 1);
    EXPECT_TRUE(starter->isHolding());
}

TEST_F(KTAgentKickstarterTest, AFailedPostWarnsAndThePassGoesOn)
{
    recorder->setStatus(kVHostNotifyStatusFailed);
    (void)starter->startAgent(str("cgssid_256"), str("remoteControl"), 0);
    (void)starter->startAgent(str("cgssid_257"), str("task"), 0);
    // One failed post from the first start's pass and two from the second's, which goes through
    // both entries. Each failure still costs an attempt.
    EXPECT_EQ(logLinesHolding("notify_post() error: 1000000."), 3);
    EXPECT_EQ(attemptsOf("cgssid_256"), 10);
    EXPECT_EQ(attemptsOf("cgssid_257"), 11);
    recorder->setStatus(kVHostNotifyStatusOK);
    EXPECT_EQ(starter->sendGUIAllCall().code(), 0);
    recorder->setStatus(kVHostNotifyStatusFailed);
    EXPECT_EQ(starter->sendRCAllCall().code(), -1);
}

TEST_F(KTAgentKickstarterTest, DebugDumpListsEveryEntry)
{
    (void)starter->startAgent(str("cgssid_256"), str("remoteControl"), 0);
    (void)starter->startAgent(str("cgssid_257"), str("task"), 0);
    // Session 256 has been through two passes and 257 through one, which gives the 10 and 11 in
    // the dump.
    VNotificationCenter::defaultCenter()->postNotificationName(str("printDebugInfo"));
    EXPECT_EQ(logLinesHolding("starting agent in session [cgssid_256] because of"), 1);
    EXPECT_EQ(logLinesHolding("10 attempts remaining."), 1);
    EXPECT_EQ(logLinesHolding("starting agent in session [cgssid_257] because of"), 1);
    EXPECT_EQ(logLinesHolding("11 attempts remaining."), 1);
}

TEST_F(KTAgentKickstarterTest, RootRemoteControlOffTheConsoleIsRefused)
{
    // What counts is the user passed in, not the session's owner: root is refused in bob's session
    // 257, while bob himself is allowed there.
    const struct {
        const char* session;
        const char* user;
        const char* role;
        bool allowed;
    } cases[] = {
        { "cgssid_258", "root", "remoteControl", false },
        { "cgssid_257", "root", "remoteControl", false },
        { "cgssid_258", "root", "task", true },
        { "cgssid_257", "bob", "remoteControl", true },
        // On the console and for unknown sessions everything may check in.
        { "cgssid_256", "root", "remoteControl", true },
        { "cgssid_999", "root", "remoteControl", true },
    };
    for (const auto& entry : cases)
        EXPECT_EQ(starter->isStartAllowed(str(entry.session), str(entry.user), str(entry.role)), entry.allowed)
            << entry.session << " " << entry.user << " " << entry.role;
    EXPECT_EQ(logLinesHolding("RC agent in virt session under root, rejecting"), 2);
}

TEST_F(KTAgentKickstarterTest, StartsFromOtherThreadsArmTheRetryOnTheMainThread)
{
    // The post goes out within the call, so it is there right after the join. The timer is armed
    // through the main loop, which has to turn before liveTimers counts it; the manual clock
    // stands still meanwhile, so the retry is still due at 5 s.
    std::thread other([this] { (void)starter->startAgent(str("cgssid_256"), str("task"), 0); });
    other.join();
    EXPECT_EQ(recorder->posts().size(), 1u);
    EXPECT_TRUE(runMainLoopUntil([this] { return clock->liveTimers() == 1; }));
    clock->advance(5.0);
    EXPECT_EQ(timesOf(kGUI), std::vector<double>({ 0.0, 5.0 }));
}

// Agent applications already running are found by their command name.
TEST(KTAgentKickstarterProcesses, RunningAgentsAreFoundByName)
{
    // A process takes its command name from the link it is run through, so this sleep looks like
    // an agent. The file made for the path has to go first, as symlink fails on an existing name.
    std::string program = writeTestFile("KantoroAgent", "");
    unlink(program.c_str());
    ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
    VTestPeerProcess running({ program, "30" }, writeTestFile("kantoroagent.log", ""));
    ASSERT_TRUE(running.started());
    VSmartPtr<KTAgentKickstarterMac> starter;
    // Polled, since the child may not be running its program yet.
    ASSERT_TRUE(runMainLoopUntil([&] {
        starter = newObject<KTAgentKickstarterMac>();
        bool found = starter->runningAgentPids()->count() > 0;
        starter->close();
        return found;
    }, 20.0));
    EXPECT_GE(logLinesHolding("already started agents:"), 1);
    running.stop();
    unlink(program.c_str());
}

// A python3 observer of the notify datagrams counts the wake-ups of a real
// kick-starter on the system clock.
TEST(KTAgentKickstarterNotify, APythonObserverSeesTheWakeUps)
{
    ASSERT_TRUE(VHostCGSessionTable::write({ testSession(256, "alice", 1234, true) }));
    std::string folder = VHostNotifySocketFolder();
    // The observer binds a datagram socket named by its process ID in the notify folder and prints
    // a line for each message. The flushes matter: output to a log file is buffered otherwise, and
    // the test would wait for it in vain.
    std::string script = "import os,plistlib,socket,sys\n"
                         "os.makedirs(sys.argv[1],exist_ok=True)\n"
                         "path=os.path.join(sys.argv[1],str(os.getpid()))\n"
                         "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
                         "s.bind(path)\n"
                         "print('ready',flush=True)\n"
                         "while True:\n"
                         "    v=plistlib.loads(s.recv(65536))\n"
                         "    print(v['kind'],v['name'],flush=True)\n";
    std::string log = writeTestFile("kickstarter-observer.log", "");
    VTestPeerProcess observer({ testPython(), "-c", script, folder }, log);
    ASSERT_TRUE(observer.started());
    auto logText = [&] {
        std::ifstream file(log);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    // A post sent before the socket is bound would be missed.
    ASSERT_TRUE(runMainLoopUntil([&] { return logText().find("ready") != std::string::npos; }, 20.0));
    VSmartPtr<KTAgentKickstarterMac> starter = newObject<KTAgentKickstarterMac>();
    starter->setBundleID(str("com.velmor.ktagentmac.beta"));
    (void)starter->startAgent(str("cgssid_256"), str("remoteControl"), 0);
    (void)starter->startAgent(str("cgssid_256"), str("task"), 0);
    // Both starts run a pass at once and post for remote control, so two messages must arrive. The
    // second search begins one character after the first hit, so it cannot find the same one
    // again.
    ASSERT_TRUE(runMainLoopUntil([&] {
        std::string text = logText();
        size_t first = text.find("notify com.velmor.ktagentmac.beta.rc.allcall");
        return first != std::string::npos
            && text.find("notify com.velmor.ktagentmac.beta.rc.allcall", first + 1) != std::string::npos;
    }, 20.0)) << logText();
    starter->stopStarting(str("cgssid_256"), nullptr);
    starter->close();
    // The task role waited behind remote control until both were stopped, so the GUI was not
    // woken.
    EXPECT_EQ(logText().find("gui.allcall"), std::string::npos);
    observer.stop();
    unlink(VHostCGSessionTable::path().c_str());
}

}

// The system password check through real PAM with a test module that can
// hold a check and refuses after a fixed delay: while one check is held, the
// agent server serves other viewers; a wrong password takes as long for an
// account that exists as for one that does not.
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestUser.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ktptest;

namespace {

using Clock = std::chrono::steady_clock;

// The delay in milliseconds that the PAM test module is given for a refusal, and also the least
// time a refused check is expected to take.
constexpr int kRefusalMilliseconds = 400;

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The test and the PAM module signal each other through files, and this is how the test sees that
// one has appeared.
bool exists(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// When each server got its verdict, and which.
class Verdicts : public VObject {
    V_OBJECT(Verdicts, VObject)
public:
    void answered(VSmartPtr<KTPServer> protocolServer, int32_t code)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The time is taken on arrival, so the polling interval of a waiting test does not enter
        // the measurement. The pointer serves as a key and is not followed.
        m_entries.push_back({ protocolServer.get(), code, Clock::now() });
    }
    // Leaves code and when untouched as long as there is no verdict. Tests preset code to 1, a
    // value none of their expected verdicts has.
    bool find(KTPServer* protocolServer, int32_t* code, Clock::time_point* when)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Entry& entry : m_entries) {
            if (entry.server == protocolServer) {
                *code = entry.code;
                *when = entry.when;
                return true;
            }
        }
        return false;
    }

private:
    struct Entry {
        KTPServer* server;
        int32_t code;
        Clock::time_point when;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// Points the host's PAM check at a stack holding just the test module, and steers that module
// through environment variables and two files beside the gate path. The server's clock is
// artificial, while the durations are measured on the real steady clock.
class KTAgentServerPasswordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "an account that exists is made with useradd: needs root";
        user = std::make_unique<VTestUser>("gate", "Right-Pass1");
        ASSERT_TRUE(user->made());
        // The service's PAM stack is the test module alone.
        std::string folder = VHostSettings::root() + "/pam.d";
        // The folder may be left from an earlier test of this run, so its existence is no failure.
        ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
        std::ofstream(folder + "/kt-gate") << "auth required " KT_TEST_PAM_MODULE "\naccount required "
            KT_TEST_PAM_MODULE "\n";
        VHostOpenDirectory::setPAMServiceForTesting("kt-gate", folder);
        gate = VHostSettings::root() + "/gate";
        // A mark left by an earlier test would make the wait for a check to reach PAM end at once.
        unlink((gate + ".entered").c_str());
        setenv("KT_TEST_PAM_GATE", gate.c_str(), 1);
        setenv("KT_TEST_PAM_USER", user->name().c_str(), 1);
        setenv("KT_TEST_PAM_PASSWORD", "Right-Pass1", 1);
        setenv("KT_TEST_PAM_DELAY_MS", std::to_string(kRefusalMilliseconds).c_str(), 1);
        // The gate is open unless a test closes it.
        std::ofstream(gate + ".release") << "";

        static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
        settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        settings->setIntForKey(1, kKTAgentAccessCodeMode);
        settings->setValueForKey(str("right-code"), kKTAgentAccessCode);
        server = newObject<KTAgentServer>();
        // Every attempt comes two seconds after the one before, so none is
        // spaced behind an earlier failure.
        server->setClockForTesting([this] { return now.fetch_add(2000000); });
        server->setSettings(settings, true, true);
        // Connected before the server starts, so no verdict can arrive unrecorded.
        server->authAnswered.addMemberListener(verdicts.get(), &Verdicts::answered);
        server->start();
    }

    void TearDown() override
    {
        // TearDown also runs after SetUp has skipped or failed early, and then there is no server
        // to stop.
        if (!server)
            return;
        // Opens the gate first. A test that ended while it was closed may have left a check
        // waiting in PAM, and that check has to return before the server can wind down.
        std::ofstream(gate + ".release") << "";
        server->stop();
        server->authAnswered.removeTarget(verdicts.get());
        VHostOpenDirectory::setPAMServiceForTesting("", "");
        for (const char* name : { "KT_TEST_PAM_GATE", "KT_TEST_PAM_USER", "KT_TEST_PAM_PASSWORD", "KT_TEST_PAM_DELAY_MS" })
            unsetenv(name);
    }

    // A protocol server that is never started: its verdict is read from
    // authAnswered.
    VSmartPtr<KTPServer> peer(const std::string& party)
    {
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setTargetMachineID(str(party));
        params->setDirectMode(true);
        VSmartPtr<KTPServer> protocolServer
            = newObject<KTPServer>(nullptr, nullptr, nullptr, nullptr, params, KTPServer::kModeServiceDirect);
        // Keeps the server alive until the fixture goes. Verdicts are found by address, and an
        // address that was freed and used again could match an older verdict.
        peers.push_back(protocolServer);
        return protocolServer;
    }

    // Starts a system password check; the verdict comes from a worker.
    VSmartPtr<KTPServer> check(const std::string& login, const std::string& password, Clock::time_point* started)
    {
        // The id takes the number of peers made so far, uid-0, uid-1 and so on, so each check
        // comes from a party of its own.
        VSmartPtr<KTPServer> protocolServer = peer("uid-" + std::to_string(peers.size()));
        VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(6, 'e');
        credentials->setLogin(str(login));
        credentials->setSecret(str(password));
        *started = Clock::now();
        // The start time is taken just before this call, so the measured duration also covers the
        // handover to the worker.
        server->onAuthRequest(protocolServer, credentials);
        return protocolServer;
    }

    // The verdict and how long it took, in milliseconds (-1 without one).
    double await(KTPServer* protocolServer, Clock::time_point started, int32_t* code)
    {
        Clock::time_point when;
        // Polls for the verdict for up to 30 seconds, but the result is computed from the recorded
        // arrival time and not from the moment the poll noticed it.
        if (!waitUntil([&] { return verdicts->find(protocolServer, code, &when); }, 30))
            return -1;
        return std::chrono::duration<double, std::milli>(when - started).count();
    }

    std::unique_ptr<VTestUser> user;
    // Path prefix of the two signal files: the module's ".entered" says that a check has arrived,
    // and while ".release" exists checks are let through.
    std::string gate;
    // Declared before the server, whose clock reads it. Members are destroyed in reverse order, so
    // it outlives the server.
    std::atomic<int64_t> now { 5000000000 };
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<KTAgentServer> server;
    VSmartPtr<Verdicts> verdicts = newObject<Verdicts>();
    std::vector<VSmartPtr<KTPServer>> peers;
};

// Holds one check inside PAM and takes a second viewer through hello, access code and a round trip
// meanwhile. If the check ran on a thread those steps depend on, they would stall until the gate
// opened.
TEST_F(KTAgentServerPasswordTest, AHeldCheckLeavesOtherViewersServed)
{
    // Removing the file closes the gate, which must happen before the check is started.
    unlink((gate + ".release").c_str());
    Clock::time_point started;
    VSmartPtr<KTPServer> held = check(user->name(), "wrong", &started);
    ASSERT_TRUE(waitUntil([&] { return exists(gate + ".entered"); }, 20)) << "the check never reached PAM";

    // A viewer on loopback, in direct mode, while the check waits in PAM.
    VSmartPtr<VServerSocket> listener = makeLoopbackListener();
    ASSERT_TRUE(listener);
    RemoteViewer viewer;
    // The connect completes from the listener's backlog, so viewer and accept can follow each
    // other on the same thread.
    ASSERT_TRUE(viewer.connect("127.0.0.1", int(listener->localEndpoint()->port()), 5)) << viewer.failure();
    VSmartPtr<VSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(&accepted, 5), 0);
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setTargetMachineID(str("tcp://127.0.0.9:5000"));
    params->setDirectMode(true);
    params->setAuthRequired(true);
    params->setAuthRequiredForRemoteControl(true);
    // Comes before createProtocolServer, which is handed these parameters and needs the configured
    // code for the viewer's login.
    server->applyAccessCode(params);
    VSmartPtr<KTPServer> served = server->createProtocolServer(VSocketInputStream::create(accepted),
        VSocketOutputStream::create(accepted), nullptr, params, true);
    const struct {
        const char* step;
        std::function<bool()> run;
    } steps[] = {
        { "hello", [&] { return viewer.hello(); } },
        { "access code", [&] { return viewer.authenticate("right-code", 5); } },
        { "round trip", [&] { return viewer.roundTrip(5); } },
    };
    for (const auto& step : steps) {
        Clock::time_point begun = Clock::now();
        EXPECT_TRUE(step.run()) << step.step << ": " << viewer.failure();
        // Half of the 400 ms refusal delay, so a step that had to wait behind even one refused
        // check would fail here.
        EXPECT_LT(millisecondsSince(begun), 200.0) << step.step;
    }
    int32_t code = 1;
    Clock::time_point when;
    // Shows that the check was still held during all three steps; without this the timings above
    // would prove nothing.
    EXPECT_FALSE(verdicts->find(held.get(), &code, &when)) << "the held check was answered";

    std::ofstream(gate + ".release") << "";
    // Once the gate is open the held check must still get its own verdict, here the refusal for a
    // wrong password.
    EXPECT_GE(await(held.get(), started, &code), 0);
    EXPECT_EQ(code, -1);
    viewer.close();
    served->stop();
    listener->cancel();
}

TEST_F(KTAgentServerPasswordTest, AWrongPasswordTakesAsLongWhetherTheAccountExistsOrNot)
{
    // The process id makes a clash with a real account unlikely, and the remainder keeps the name
    // to 13 characters at most.
    const std::string unknown = "ktnobody" + std::to_string(getpid() % 100000);
    struct Row {
        std::string login;
        std::string password;
        int32_t expected;
        // The first row shows that the right password is accepted, so the refusals in the other
        // two come from the credentials and not from a stack that refuses everything.
        std::vector<double> times;
    } rows[] = {
        { user->name(), "Right-Pass1", 0, {} },
        { user->name(), "wrong", -1, {} },
        { unknown, "wrong", -1, {} },
    };
    // The rows take turns within each round, so a slow spell of the machine touches all of them
    // and not just one row's times.
    for (int round = 0; round < 3; ++round) {
        for (Row& row : rows) {
            Clock::time_point started;
            VSmartPtr<KTPServer> protocolServer = check(row.login, row.password, &started);
            int32_t code = 1;
            double taken = await(protocolServer.get(), started, &code);
            ASSERT_GE(taken, 0) << row.login;
            EXPECT_EQ(code, row.expected) << row.login << " " << row.password;
            row.times.push_back(taken);
        }
    }
    // Takes the times by value, so the sorting leaves the row as it was. With three entries index
    // 1 is the middle one, and a single outlier has no effect.
    auto median = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    double existing = median(rows[1].times);
    double missing = median(rows[2].times);
    // Shows that the module's delay really applied; two equally quick refusals would satisfy the
    // comparison below as well.
    EXPECT_GE(existing, kRefusalMilliseconds);
    // The tolerance is a tenth of the existing account's time: at 410 ms the unknown account has
    // to fall between 369 and 451 ms.
    EXPECT_NEAR(missing, existing, existing * 0.1) << "existing " << existing << " ms, unknown " << missing << " ms";
}

}

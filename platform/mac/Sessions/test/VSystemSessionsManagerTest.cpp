/*
 * Tests the sessions manager and its sessions against a session table that the tests write
 * themselves. Each test that needs sessions writes rows with VHostCGSessionTable, queries a
 * manager of its own and compares the answers. Notifications reach a recorder in the fixture
 * through the main loop, so tests run that loop before they look at the counts. The last tests
 * cover ownership and session creation with real accounts, which needs root, and the rate limit on
 * refreshes.
 */
#include "platform/mac/Sessions/VSystemSessionsManagerMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "platform/mac/Sessions/VSystemSessionMac.h"
#include "testing/main/VTestUser.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include "host/notify/VHostNotify.h"

#include <chrono>
#include <pwd.h>
#include <unistd.h>

namespace {

VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithUTF8String(text);
}

// The long name is derived from the short one, so "Alice" gets "Alice Long", which the ownership
// checks rely on.
VHostCGSessionInfo session(int32_t id, const std::string& name, int32_t uid, bool console)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = name + " Long";
    info.onConsole = console;
    return info;
}

// Counts list changes and keeps the user ids of each console change as a pair, previous user
// first. Both sessions must be present and of the Mac class, or the handler fails the test before
// a pair is added.
class Recorder : public VObject {
    V_OBJECT(Recorder, VObject)
public:
    void listChanged(VNotification*) { ++listChanges; }
    void consoleChanged(VNotification* notification)
    {
        auto* info = vCast<VDictionary>(notification->userInfo().get());
        ASSERT_TRUE(info);
        auto* last = vCast<VSystemSessionMac>(info->objectForKey(str(kVConsoleSessionLastValid).get()).get());
        auto* current = vCast<VSystemSessionMac>(info->objectForKey(str(kVConsoleSessionCurrent).get()).get());
        ASSERT_TRUE(last && current);
        pairs.emplace_back(last->userID(), current->userID());
    }
    int listChanges = 0;
    std::vector<std::pair<int32_t, int32_t>> pairs;
};

// Gives each test a fresh recorder observing both notifications. The observers join the default
// center shared by the process, so they also see what other managers post.
class VSystemSessionsManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // What earlier tests queued arrives before the observers join.
        settle();
        recorder = newObject<Recorder>();
        auto center = VNotificationCenter::defaultCenter();
        center->addObserver(VSelectorWithTarget::create(recorder.get(), &Recorder::listChanged),
            str(kVSystemSessionsChangedNotification));
        center->addObserver(VSelectorWithTarget::create(recorder.get(), &Recorder::consoleChanged),
            str(kVConsoleSessionChangedNotification));
    }
    void TearDown() override
    {
        // The observers must leave before the fixture lets go of the recorder.
        VNotificationCenter::defaultCenter()->removeObserver(recorder.get());
        // Removes the table file so that its rows do not reach the next test.
        unlink(VHostCGSessionTable::path().c_str());
    }
    // Lets the queued notifications arrive.
    void settle() { runMainLoopUntil([] { return false; }, 0.2); }

    VSmartPtr<Recorder> recorder;
};

}

// One implementation is registered for each interface, and the shared manager is the same object
// on both calls. The session made by the registry has no dictionary, so its number reads 0.
TEST_F(VSystemSessionsManagerTest, RegistryAnswersTheClasses)
{
    EXPECT_EQ(VClassFactory::count<VSystemSessionsManager>(), 1);
    EXPECT_EQ(VClassFactory::count<VSystemSession>(), 1);
    VSmartPtr<VSystemSessionsManager> shared = VSystemSessionsManager::shared();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared.get(), VSystemSessionsManager::shared().get());
    EXPECT_TRUE(vCast<VSystemSessionsManagerMac>(shared.get()));
    VSmartPtr<VSystemSession> empty = VClassFactory::create<VSystemSession>();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(vCast<VSystemSessionMac>(empty.get()));
    EXPECT_STREQ(empty->sessionID()->UTF8String(), "cgssid_0");
}

TEST_F(VSystemSessionsManagerTest, SessionsAnswerFromTheirDictionary)
{
    // The three rows take different paths: a name to be resolved through its user id, an ordinary
    // user, and a session that counts as root by its name and not by its id 88.
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "unknown", 0, true), session(301, "Alice", 1001, false),
        session(302, "_windowserver", 88, false) }));
    auto manager = newObject<VSystemSessionsManagerMac>();
    VSmartPtr<VArray> list = manager->sessions();
    ASSERT_EQ(list->count(), 3);
    auto* unknown = vCast<VSystemSessionMac>(list->objectAtIndex(0).get());
    // "unknown" becomes the password database's name of the uid.
    EXPECT_STREQ(unknown->username()->UTF8String(), getpwuid(0)->pw_name);
    EXPECT_STREQ(unknown->sessionID()->UTF8String(), "cgssid_300");
    EXPECT_STREQ(unknown->protocol()->UTF8String(), "console");
    EXPECT_TRUE(unknown->isRoot());
    EXPECT_FALSE(unknown->domain());
    auto* alice = vCast<VSystemSessionMac>(list->objectAtIndex(1).get());
    EXPECT_STREQ(alice->protocol()->UTF8String(), "unknown");
    EXPECT_FALSE(alice->isRoot());
    EXPECT_TRUE(vCast<VSystemSession>(list->objectAtIndex(2).get())->isRoot());
    EXPECT_STREQ(manager->consoleSession()->sessionID()->UTF8String(), "cgssid_300");
    // Session 300 resolves to root and is left out; 301 and 302 remain. The window server's
    // session counts as root in isRoot(), but is not named "root".
    EXPECT_EQ(manager->userSessions()->count(), 2);
    // The manager is not tracking, so this is a new object from another read, equal by its answers
    // and not by its address.
    EXPECT_TRUE(manager->sessionWithID(str("cgssid_301"))->isEqual(alice));
    EXPECT_FALSE(manager->sessionWithID(str("cgssid_999")));
    EXPECT_FALSE(alice->isEqual(unknown));
    EXPECT_STREQ(alice->description()->UTF8String(),
        VString::stringWithFormat(VSTR("<SystemSessionMac: sid 301, uid 1001 %N>"), alice->dictionary().get())->UTF8String());

    // Ownership: the same name in another letter case owns the session.
    EXPECT_TRUE(alice->isOwnedByUser(str("alice"), nullptr, false));
    EXPECT_TRUE(alice->isOwnedByUser(str("ALICE LONG"), nullptr, false));
    EXPECT_FALSE(alice->isOwnedByUser(nullptr, nullptr, true));

    // Logging out is read from a fresh list.
    VHostCGSessionInfo leaving = session(301, "Alice", 1001, false);
    leaving.loggingOut = true;
    // The table now holds session 301 alone, so the question about 300 below gets false because
    // the session is gone.
    ASSERT_TRUE(VHostCGSessionTable::write({ leaving }));
    EXPECT_TRUE(manager->isSessionLoggingOut(str("cgssid_301")));
    EXPECT_FALSE(manager->isSessionLoggingOut(str("cgssid_300")));
}

// Without tracking every sessions() call refreshes, so the calls here stand for refreshes.
TEST_F(VSystemSessionsManagerTest, RefreshesPostListChangesOnlyForAnotherList)
{
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true) }));
    auto manager = newObject<VSystemSessionsManagerMac>();
    manager->sessions();
    settle();
    // The first refresh has no earlier list to compare with and therefore counts as a change.
    EXPECT_EQ(recorder->listChanges, 1);
    manager->sessions();
    settle();
    // The second read makes new session objects, but they are equal to the old ones, so the count
    // stays at 1.
    EXPECT_EQ(recorder->listChanges, 1);
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true), session(301, "bob", 1002, false) }));
    manager->sessions();
    settle();
    EXPECT_EQ(recorder->listChanges, 2);
}

// Follows the console from user 1001 to the login window, through a gap without a console session,
// and back, and checks which pairs are posted.
TEST_F(VSystemSessionsManagerTest, ConsoleSwitchesToTheLoginWindowAndBackPostTheirPairs)
{
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true) }));
    auto manager = newObject<VSystemSessionsManagerMac>();
    manager->startTracking();
    settle();
    // Starting to track records the console session as the baseline and posts no pair.
    EXPECT_TRUE(recorder->pairs.empty());

    // To the login window: the login framework's switch.
    ASSERT_TRUE(VHostCGSSwitchToLoginWindow());
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->pairs.size() == 1; }, 20));
    // The login window's session runs under user id 0.
    EXPECT_EQ(recorder->pairs[0], std::make_pair(1001, 0));

    // A moment without a console session posts nothing and keeps the last valid one.
    ASSERT_TRUE(VHostCGSessionTable::edit([](std::vector<VHostCGSessionInfo>& sessions) {
        for (VHostCGSessionInfo& each : sessions)
            each.onConsole = false;
        return true;
    }));
    settle();
    // While tracking, consoleSession() does not read the table itself, so it turns null only after
    // a notification has led to a refresh.
    ASSERT_TRUE(runMainLoopUntil([&] { return !manager->consoleSession(); }, 20));
    settle();
    EXPECT_EQ(recorder->pairs.size(), 1u);

    // And back to the user.
    ASSERT_TRUE(VHostCGSessionTable::edit([](std::vector<VHostCGSessionInfo>& sessions) {
        for (VHostCGSessionInfo& each : sessions)
            each.onConsole = each.uid == 1001;
        return true;
    }));
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->pairs.size() == 2; }, 20));
    // The previous user is 0, not missing, which shows that the last valid session survived the
    // gap.
    EXPECT_EQ(recorder->pairs[1], std::make_pair(0, 1001));
    manager->stopTracking();
    // This switch would add a third pair if the manager were still tracking.
    ASSERT_TRUE(VHostCGSSwitchToLoginWindow());
    settle();
    EXPECT_EQ(recorder->pairs.size(), 2u);
}

TEST_F(VSystemSessionsManagerTest, CurrentSessionIsTheOneTheProcessRunsIn)
{
    // Bob's session is not on the console, so finding it shows that currentSession() follows the
    // session of the process and not the console.
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true), session(301, "bob", 1002, false) }));
    auto manager = newObject<VSystemSessionsManagerMac>();
    VHostSettings::setSessionIDForTesting("301");
    ASSERT_TRUE(manager->currentSession());
    EXPECT_STREQ(manager->currentSession()->username()->UTF8String(), "bob");
    VHostSettings::setSessionIDForTesting("");
}

// Uses two real accounts, one of them an administrator, because ownership and session creation
// both ask the directory.
TEST_F(VSystemSessionsManagerTest, AdministratorsAndLoginSessionCreation)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding users needs root";
    VTestUser admin("sma", "Admin-Pass1", true);
    VTestUser plain("smp", "Plain-Pass1");
    ASSERT_TRUE(admin.made() && plain.made());
    // The user ids here need not be those of the accounts: ownership goes by the names and what
    // the directory says about them.
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, plain.name(), 1001, true),
        session(301, admin.name(), 1002, false) }));
    auto manager = newObject<VSystemSessionsManagerMac>();
    VSmartPtr<VSystemSession> plainSession = manager->sessionWithID(str("cgssid_300"));
    VSmartPtr<VSystemSession> adminSession = manager->sessionWithID(str("cgssid_301"));
    ASSERT_TRUE(plainSession && adminSession);
    auto adminName = str(admin.name().c_str());
    auto plainName = str(plain.name().c_str());
    // An administrator takes a non-administrator's session only with admins take any.
    EXPECT_TRUE(plainSession->isOwnedByUser(adminName, nullptr, true));
    EXPECT_FALSE(plainSession->isOwnedByUser(adminName, nullptr, false));
    EXPECT_FALSE(adminSession->isOwnedByUser(plainName, nullptr, true));
    // The directory does not know this user, and a failed lookup counts as no administrator, so
    // even adminsTakeAny does not help.
    EXPECT_FALSE(plainSession->isOwnedByUser(str("ktnosuchuser"), nullptr, true));

    // The creation data as python3's plistlib reads it.
    VSmartPtr<VMutableData> data = manager->loginSessionData(plainName, str(plain.password().c_str()));
    ASSERT_TRUE(data);
    std::string path = writeTestFile("creation.plist", std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())));
    // The script gets the file, the user name and the password as arguments 1 to 3. It expects the
    // directory attributes as lists of one text, but "username" and "UserPasswordKey" as plain
    // texts; a failed assert makes the command return something other than 0.
    std::string script = "import plistlib,pwd,sys\n"
                         "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                         "p=pwd.getpwnam(sys.argv[2])\n"
                         "assert d['username']==sys.argv[2] and d['UserPasswordKey']==sys.argv[3],d\n"
                         "assert d['dsAttrTypeStandard:RecordName']==[sys.argv[2]]\n"
                         "assert d['dsAttrTypeStandard:UniqueID']==[str(p.pw_uid)]\n"
                         "assert d['dsAttrTypeStandard:PrimaryGroupID']==[str(p.pw_gid)]\n"
                         "assert d['dsAttrTypeStandard:NFSHomeDirectory']==[p.pw_dir]\n";
    EXPECT_EQ(runTestCommand({ testPython(), "-c", script, path, plain.name(), plain.password() }), 0);
    unlink(path.c_str());
    EXPECT_FALSE(manager->loginSessionData(str("ktnosuchuser"), str("x")));

    VSmartPtr<VString> created;
    EXPECT_EQ(manager->createLoginSession(str("ktnosuchuser"), nullptr, str("x"), &created), -1);
    // The data is built without checking the password, so this refusal comes from the window
    // server call, whereas the unknown user above fails already at the directory record.
    EXPECT_EQ(manager->createLoginSession(plainName, nullptr, str("wrong"), &created), -1);
    // Neither failure may have written an id.
    EXPECT_FALSE(created);
    ASSERT_EQ(manager->createLoginSession(plainName, nullptr, str(plain.password().c_str()), &created), 0);
    ASSERT_TRUE(created);
    // The manager is not tracking, so this lookup reads the table again and can find the session
    // just created.
    VSmartPtr<VSystemSession> made = manager->sessionWithID(created);
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->username()->UTF8String(), plain.name().c_str());
    // Creation asks for a session that is not visible, so the console stays where it was.
    EXPECT_FALSE(made->isConsole());
}

// Any user may post the session notifications: a burst of them re-reads the
// table once at once and once more after the interval, not once per post.
TEST_F(VSystemSessionsManagerTest, ABurstOfNotificationsCausesAtMostOneReReadASecond)
{
    ASSERT_TRUE(VHostCGSessionTable::write({ session(300, "alice", 1001, true) }));
    auto manager = newObject<VSystemSessionsManagerMac>();
    manager->startTracking();
    settle();
    // One post re-reads at once.
    int64_t before = manager->notifiedRefreshCount();
    // The refresh made by startTracking is not in the count, which covers only those caused by
    // notifications.
    VHostNotifyPost(kVHostCGSConsoleChangedNotification);
    ASSERT_TRUE(runMainLoopUntil([&] { return manager->notifiedRefreshCount() > before; }, 20));
    int64_t first = manager->notifiedRefreshCount();
    // Taken after the first refresh, so somewhat less than the full interval is left at this
    // point.
    auto start = std::chrono::steady_clock::now();
    // A burst right after it is owed one re-read, when the interval is over,
    // so that the last post's change is not lost.
    for (int i = 0; i < 50; ++i)
        VHostNotifyPost(kVHostCGSConsoleChangedNotification);
    ASSERT_TRUE(runMainLoopUntil([&] { return manager->notifiedRefreshCount() > first; }, 20));
    // Half the interval is the lower bound because part of it had passed before start was taken; a
    // refresh made at once for the burst would still fall below it.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
        std::chrono::duration<double>(VSystemSessionsManagerMac::kMinNotifiedRefreshInterval * 0.5));
    settle();
    // Exactly one more for all 50 posts: the first of them schedules the owed refresh and the
    // others find it already owed.
    EXPECT_EQ(manager->notifiedRefreshCount(), first + 1);
    manager->stopTracking();
}

/*
 * Checks the screen-sharing switch with real notification sockets, both ways: python3 posts as
 * another process would, and python3 listens to what the switch posts. The fixture starts with the
 * job off, records the names of the notifications it receives and counts listener calls.
 * Authorization prompts are answered by a responder instead of a person. To show that something
 * did not happen, tests call settle(), which sends a marker behind the earlier posts and waits for
 * it.
 */
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"

#include "foundation/base/VClassFactory.h"
#include "host/AppKit/VHostAlert.h"
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "host/ServiceManagement/fake/VHostServiceManagementFake.h"
#include "host/notify/VHostNotify.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

// Spelled out here, so a changed constant in the class makes these tests fail.
constexpr char kJob[] = "com.apple.screensharing";

class StateListener : public VObject {
    V_OBJECT(StateListener, VObject)
public:
    // Counts calls only; a test reads the state from the settings object.
    void stateChanged() { ++calls; }
    int calls = 0;
};

// python3 posts a distributed notification to every observer socket, as
// another process of the host root would.
const char kPythonPost[] = R"(
import os, plistlib, socket, sys
folder, name = sys.argv[1], sys.argv[2]
message = {"kind": "distributed", "name": name}
if len(sys.argv) > 3:
    message["object"] = sys.argv[3]
    message["userInfo"] = {"state": sys.argv[4] == "1"}
data = plistlib.dumps(message, fmt=plistlib.FMT_BINARY)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for entry in os.listdir(folder):
    try:
        s.sendto(data, os.path.join(folder, entry))
    except OSError:
        pass
)";

// python3 observes: it binds a socket among the observers', says it is ready
// and prints the notifications it gets until the one named "done".
const char kPythonObserve[] = R"(
import os, plistlib, socket, sys
folder, ready = sys.argv[1], sys.argv[2]
path = os.path.join(folder, "py%d" % os.getpid())
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(60)
open(ready, "w").close()
try:
    while True:
        m = plistlib.loads(s.recv(65536))
        if m["name"] == "done":
            break
        if m["name"] == "marker":
            continue
        print(m["name"], m.get("object"), m.get("userInfo"))
finally:
    os.unlink(path)
)";

class VSystemSettingsMacTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VHostServiceManagement::setForTesting(nullptr);
        // Removing the stored job states puts the job back to off. This comes before the settings
        // object is made, because its constructor reads the state.
        unlink(VHostServiceManagement::disabledJobsPath().c_str());
        seen = std::make_shared<std::vector<std::string>>();
        // The observer keeps its own reference to the list, so the list lives as long as the
        // callback does.
        auto list = seen;
        token = VHostDistributedNotificationAddObserver("", [list](const VHostNotifyMessage& message) {
            list->push_back(message.name);
        });
        settings = newObject<VSystemSettingsMac>();
        settings->stateListeners().addMemberListener(listener.get(), &StateListener::stateChanged);
    }
    void TearDown() override
    {
        VHostDistributedNotificationRemoveObserver(token);
        // The responder and the service object are process-wide and would otherwise reach into the
        // next test.
        VHostAlertPanel::setResponderForTesting(nullptr);
        VHostServiceManagement::setForTesting(nullptr);
        settings = nullptr;
    }

    void pythonPost(const std::vector<std::string>& arguments)
    {
        // With -c the first extra argument is sys.argv[1], here the socket folder. Callers pass
        // either a name alone, or a name, an object and "1" or "0"; the script reads the state
        // whenever there is an object.
        std::vector<std::string> command = { "/usr/bin/python3", "-c", kPythonPost, VHostNotifySocketFolder() };
        command.insert(command.end(), arguments.begin(), arguments.end());
        ASSERT_EQ(runTestCommand(command), 0);
    }
    // Posts a marker and pumps until it arrived, so that every earlier post
    // has been handled.
    void settle()
    {
        // Markers of earlier calls stay in the list, so the wait is for one more than before: the
        // second settle() of a test starts at 1 and waits for 2.
        size_t before = std::count(seen->begin(), seen->end(), "marker");
        ASSERT_TRUE(VHostDistributedNotificationPost("marker"));
        ASSERT_TRUE(pumpMainThreadUntil(
            [&] { return size_t(std::count(seen->begin(), seen->end(), "marker")) == before + 1; }, 30));
    }
    void answer(const std::string& name, const std::string& password, bool cancel = false)
    {
        // Captures by value, since the prompt comes after answer() has returned. The responder
        // stays until it is replaced, so one call serves several prompts. Field 0 is the name and
        // field 1 the password; returning 1 cancels.
        VHostAlertPanel::setResponderForTesting([=](VHostAlert& alert) {
            alert.fields.at(0).value = name;
            alert.fields.at(1).value = password;
            return cancel ? 1 : 0;
        });
    }
    int count(const char* name) { return int(std::count(seen->begin(), seen->end(), name)); }

    std::shared_ptr<std::vector<std::string>> seen;
    int32_t token = -1;
    VSmartPtr<VSystemSettingsMac> settings;
    VSmartPtr<StateListener> listener = newObject<StateListener>();
};

}

TEST(VSystemSettingsMacRegistryTest, TheSharedInstanceIsRegisteredUnderItsOwnName)
{
    VSmartPtr<VSystemSettingsMac> shared = VSystemSettingsMac::sharedInstance();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared.get(), VSystemSettingsMac::sharedInstance().get());
}

TEST_F(VSystemSettingsMacTest, AnOutsideToggleCallsTheListenersOnce)
{
    EXPECT_FALSE(settings->isScreenSharingEnabled());
    // Changes the stored state without any notification: asking the system sees it at once, the
    // listeners hear of it only after the post below.
    ASSERT_TRUE(VHostServiceManagement::writeJobState(kJob, true));
    EXPECT_TRUE(settings->isScreenSharingEnabled());
    pythonPost({ VSystemSettingsMac::kStateNotification, kJob, "1" });
    ASSERT_TRUE(pumpMainThreadUntil([&] { return listener->calls == 1; }, 30));
    // The same state again, another object, and a notification of another
    // service call nobody.
    pythonPost({ VSystemSettingsMac::kStateNotification, kJob, "1" });
    // A missing call cannot be waited for, so the marker shows that the repeated post has been
    // handled.
    settle();
    // The real state now differs from the known one. Only the check of the notification's object
    // keeps the next two posts from calling the listener.
    ASSERT_TRUE(VHostServiceManagement::writeJobState(kJob, false));
    pythonPost({ VSystemSettingsMac::kStateNotification, "com.apple.smbd", "0" });
    pythonPost({ VSystemSettingsMac::kStateNotification });
    settle();
    EXPECT_EQ(listener->calls, 1);
    // Still the old state, although the job is off by now.
    EXPECT_TRUE(settings->knownState());
    // The right object at last makes the object ask the system and find the change.
    pythonPost({ VSystemSettingsMac::kStateNotification, kJob, "0" });
    ASSERT_TRUE(pumpMainThreadUntil([&] { return listener->calls == 2; }, 30));
    EXPECT_FALSE(settings->knownState());
}

TEST_F(VSystemSettingsMacTest, AnAdministratorsAnswerSwitchesTheServiceAndPostsBothNotifications)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    VTestUser admin("ss", "Adm1n-Share", true);
    VTestUser plain("sp", "Plain-Share7");
    ASSERT_TRUE(admin.made() && plain.made());

    // Refusals change nothing and post nothing.
    struct Case {
        std::string name;
        std::string password;
        bool cancel;
    } refusals[] = { { admin.name(), "wrong", false }, { plain.name(), plain.password(), false },
        { admin.name(), admin.password(), true } };
    // Three different reasons to refuse: a wrong password, a right password of a user who is no
    // administrator, and a right answer that is cancelled.
    for (const Case& item : refusals) {
        answer(item.name, item.password, item.cancel);
        EXPECT_EQ(settings->setScreenSharingEnabled(true), -1) << item.name;
    }
    // Lets any notification wrongly posted by a refusal arrive before the counts are checked.
    settle();
    EXPECT_EQ(count(VSystemSettingsMac::kSecurityChangedNotification), 0);
    EXPECT_EQ(count(VSystemSettingsMac::kStateNotification), 0);
    EXPECT_FALSE(settings->isScreenSharingEnabled());
    EXPECT_EQ(listener->calls, 0);

    // python3 observes what is posted.
    std::string folder = VHostNotifySocketFolder();
    std::string ready = hostPath("/tmp/ss-observer-ready");
    // A file left by an earlier run would end the wait below before python3 has bound its socket.
    unlink(ready.c_str());
    std::string observed;
    int observerStatus = -1;
    // runTestCommand returns only when python3 ends, while this thread has to answer prompts and
    // pump, so the observer gets its own thread.
    std::thread observer([&] {
        observerStatus = runTestCommand({ "/usr/bin/python3", "-c", kPythonObserve, folder, ready }, &observed);
    });
    struct stat info {};
    // Nothing may be posted before the socket is bound, or python3 would miss it. The result is
    // kept and asserted after the join.
    bool up = waitUntil([&] { return stat(ready.c_str(), &info) == 0; }, 30);

    answer(admin.name(), admin.password());
    EXPECT_EQ(settings->setScreenSharingEnabled(true), 0);
    EXPECT_TRUE(settings->isScreenSharingEnabled());
    // The listener is called through the posted notification, not by the setter, so the main
    // thread must be pumped first.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return listener->calls == 1; }, 30));
    // Already on: both notifications again, nobody called.
    EXPECT_EQ(settings->setScreenSharingEnabled(true), 0);
    settle();
    EXPECT_EQ(listener->calls, 1);
    // One for each of the two successful calls; the refusals added none.
    EXPECT_EQ(count(VSystemSettingsMac::kSecurityChangedNotification), 2);
    EXPECT_EQ(count(VSystemSettingsMac::kStateNotification), 2);
    // Ends the script's loop. Without it the join would last until the script's 60-second socket
    // timeout.
    ASSERT_TRUE(VHostDistributedNotificationPost("done"));
    observer.join();
    ASSERT_TRUE(up);
    EXPECT_EQ(observerStatus, 0);
    // The order matters: the security notification comes first, without object or user info, then
    // the state with the job and True. The script leaves out settle()'s marker.
    std::string once = std::string(VSystemSettingsMac::kSecurityChangedNotification) + " None None\n"
        + VSystemSettingsMac::kStateNotification + " com.apple.screensharing {'state': True}\n";
    EXPECT_EQ(observed, once + once);

    // And off again.
    EXPECT_EQ(settings->setScreenSharingEnabled(false), 0);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return listener->calls == 2; }, 30));
    EXPECT_FALSE(settings->isScreenSharingEnabled());
}

TEST_F(VSystemSettingsMacTest, AFailingChangeGivesMinusOneAndPostsNothing)
{
    auto fake = std::make_shared<VHostServiceManagementFake>();
    VHostServiceManagement::setForTesting(fake);
    // No answer: the prompt is cancelled before the change is tried.
    EXPECT_EQ(settings->setScreenSharingEnabled(true), -1);
    // The refusal came from the authorization step, so the service was never asked.
    EXPECT_TRUE(fake->calls().empty());
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    VTestUser admin("sf", "Adm1n-Fake", true);
    ASSERT_TRUE(admin.made());
    answer(admin.name(), admin.password());
    // The same -1, now from the later step: the authorization is granted and the fake refuses the
    // change.
    EXPECT_EQ(settings->setScreenSharingEnabled(true), -1);
    // Exactly one call, which tells this failure from the cancelled prompt above and shows that
    // the change is not tried again.
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(fake->calls()[0].label, kJob);
    EXPECT_EQ(fake->calls()[0].domain, kVHostSMDomainSystemLaunchd);
    EXPECT_TRUE(fake->calls()[0].enabled);
    EXPECT_TRUE(fake->calls()[0].authorized);
    // Gives a stray post time to arrive before zero is expected.
    settle();
    EXPECT_EQ(count(VSystemSettingsMac::kSecurityChangedNotification), 0);
    EXPECT_EQ(count(VSystemSettingsMac::kStateNotification), 0);
    EXPECT_EQ(listener->calls, 0);
}

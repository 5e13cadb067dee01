/*
 * Checks launch, termination, delayed performs, menu actions and the power-off notice by letting
 * one delegate append a string for every callback and then comparing the whole list, so order and
 * count are tested together. The application, the delayed-perform queue and the main-thread queue
 * are shared by the whole process, which is why the fixture resets them around each test. Other
 * threads only ask for something; the callbacks happen when the main thread runs its pending work,
 * either inside NSApplicationMain or in a loop that the test turns itself.
 */
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSApplicationDelegate.h"
#include "host/AppKit/NSDelayedPerform.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSRunningApplication.h"
#include "host/AppKit/NSWorkspace.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "host/notify/VHostNotify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Records what the application told it, in order.
class RecordingDelegate : public NSObject, public NSApplicationDelegate {
public:
    void applicationDidFinishLaunching(NSNotification* notification) override
    {
        events.push_back("launched " + notification->name());
        if (terminateAtLaunch)
            NSApplication::sharedApplication()->terminate(this);
    }
    // An empty script means yes. With replies = { NSTerminateCancel } the first request is
    // cancelled and uses up the entry, so the second finds the list empty and goes through.
    NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) override
    {
        events.push_back("should");
        return replies.empty() ? NSTerminateNow : next();
    }
    void applicationWillTerminate(NSNotification* notification) override
    {
        events.push_back("will " + notification->name());
    }
    // Records only whether an argument came, not which one; menu clicks and delayed performs both
    // end up here.
    void fired(NSObject* argument) { events.push_back(argument ? "fired with argument" : "fired"); }
    void other() { events.push_back("other"); }
    void powerOff(NSNotification* notification) { events.push_back(notification->name()); }

    // Needs a non-empty list, since front() on an empty vector is undefined;
    // applicationShouldTerminate checks that first.
    NSApplicationTerminateReply next()
    {
        NSApplicationTerminateReply reply = replies.front();
        replies.erase(replies.begin());
        return reply;
    }

    // Has no lock, so callbacks must arrive on the main thread, where the tests read it.
    std::vector<std::string> events;
    std::vector<NSApplicationTerminateReply> replies;
    bool terminateAtLaunch = false;
};

class NSApplicationDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NSApplication::sharedApplication()->resetForTesting();
        NSDelayedPerform::resetForTesting();
        delegate = new RecordingDelegate;
    }
    void TearDown() override
    {
        // The delegate is released last because work still queued when the test ends may call it
        // from runPending. The release gives back the reference taken by new in SetUp.
        NSDelayedPerform::resetForTesting();
        NSApplication::sharedApplication()->resetForTesting();
        VHostMainThread::runPending();
        delegate->release();
    }

    RecordingDelegate* delegate = nullptr;
};

TEST_F(NSApplicationDelegateTest, TerminateAsksTheDelegateAndCancelKeepsRunning)
{
    NSApplication* application = NSApplication::sharedApplication();
    application->setDelegate(delegate);
    delegate->replies = { NSTerminateCancel };
    application->terminate(nullptr);
    EXPECT_FALSE(application->isTerminating());
    // Two requests give two "should" entries but a single "will", because the cancelled one never
    // reaches applicationWillTerminate.
    application->terminate(nullptr);
    EXPECT_TRUE(application->isTerminating());
    EXPECT_EQ(delegate->events,
        (std::vector<std::string> { "should", "should", "will NSApplicationWillTerminateNotification" }));
    // Once terminating, nothing is asked again.
    application->terminate(nullptr);
    EXPECT_EQ(delegate->events.size(), 3u);
}

TEST_F(NSApplicationDelegateTest, MainTellsTheLaunchAndATerminateFromAnotherThreadRunsOnTheMainThread)
{
    // The result is ignored, so a directory that already exists does no harm.
    mkdir(VHostSettings::hostPath("/tmp").c_str(), 01777);
    NSApplication* application = NSApplication::sharedApplication();
    application->setDelegate(delegate);
    // Declared outside the handler so that it can be joined after the run; a std::thread destroyed
    // while still joinable would end the process.
    std::thread asker;
    application->setDidFinishLaunchingHandler([&] {
        asker = std::thread([&] { application->terminate(nullptr); });
    });
    const char* arguments[] = { "agent" };
    // Blocks until the application terminates, so the request has to be started from the launch
    // handler; code after this call could not end the run.
    EXPECT_EQ(NSApplicationMain(1, arguments), 0);
    asker.join();
    EXPECT_EQ(delegate->events,
        (std::vector<std::string> { "launched NSApplicationDidFinishLaunchingNotification", "should",
            "will NSApplicationWillTerminateNotification" }));
    // The application counts itself among the running ones of its bundle.
    std::vector<pid_t> running = NSRunningApplication::runningApplicationsWithBundleIdentifier(
        VHostSettings::bundleIdentifier());
    EXPECT_EQ(running, std::vector<pid_t> { getpid() });
}

TEST_F(NSApplicationDelegateTest, DelayedPerformsRunInDueOrderAndCancelByTarget)
{
    NSDelayedPerform::useTestClock();
    RecordingDelegate* other = new RecordingDelegate;
    // Queued first but due last, which shows that the due time and not the order of the calls
    // decides.
    NSDelayedPerform::performSelectorAfterDelay(delegate, NS_SELECTOR(RecordingDelegate, other), nullptr, 2.0);
    NSDelayedPerform::performSelectorAfterDelay(delegate, NS_SELECTOR(RecordingDelegate, fired), other, 1.0);
    NSDelayedPerform::performSelectorAfterDelay(other, NS_SELECTOR(RecordingDelegate, fired), nullptr, 1.0);
    EXPECT_EQ(NSDelayedPerform::pendingCount(), 3u);
    EXPECT_EQ(NSDelayedPerform::pendingCount(delegate), 2u);
    // The request keeps its target and argument.
    EXPECT_EQ(other->retainCount(), 3);
    NSDelayedPerform::advanceClockForTesting(0.5);
    EXPECT_TRUE(delegate->events.empty());
    // Matches the target only: the request that merely carries other as its argument stays,
    // leaving the delegate's two.
    NSDelayedPerform::cancelPreviousPerformRequestsWithTarget(other);
    EXPECT_EQ(NSDelayedPerform::pendingCount(), 2u);
    // The clock now stands at 0.5 + 1.5 = 2.0, so the request due at exactly 2.0 runs too, after
    // the one due at 1.0.
    NSDelayedPerform::advanceClockForTesting(1.5);
    EXPECT_EQ(delegate->events, (std::vector<std::string> { "fired with argument", "other" }));
    EXPECT_TRUE(other->events.empty());
    // Requests that ran and requests that were cancelled have both let go of their references.
    EXPECT_EQ(other->retainCount(), 1);
    other->release();

    // On the monotonic clock the executor runs it when due.
    NSDelayedPerform::resetForTesting();
    delegate->events.clear();
    NSDelayedPerform::performSelectorAfterDelay(delegate, NS_SELECTOR(RecordingDelegate, other), nullptr, 0.01);
    NSDelayedPerform::performSelectorAfterDelay(delegate, NS_SELECTOR(RecordingDelegate, other), nullptr, 0.01);
    // One call removes both identical requests; the one made afterwards is not affected.
    NSDelayedPerform::cancelPreviousPerformRequestsWithTarget(delegate);
    NSDelayedPerform::performSelectorAfterDelay(delegate, NS_SELECTOR(RecordingDelegate, fired), nullptr, 0.01);
    while (NSDelayedPerform::pendingCount() > 0) {
        VHostMainThread::waitForWork(1.0);
        VHostMainThread::runPending();
    }
    // Runs on for twice the 0.01 delay, so a cancelled request that still fired would show up as
    // "other".
    VHostMainThread::runFor(0.02);
    EXPECT_EQ(delegate->events, std::vector<std::string> { "fired" });
}

TEST_F(NSApplicationDelegateTest, MenuItemsWithoutActionAreDisabled)
{
    NSMenu menu("Application");
    NSMenuItem* item = menu.addItemWithTitle("Turn Agent Off", SEL {}, 111);
    // A target alone does not enable the item; it takes an action as well.
    item->setTarget(delegate);
    EXPECT_FALSE(item->isEnabled());
    EXPECT_FALSE(item->click());
    item->setAction(NS_SELECTOR(RecordingDelegate, fired));
    EXPECT_TRUE(item->isEnabled());
    // Hiding blocks the click although the action is still set, so only the later click is
    // recorded. It passes an argument, hence "fired with argument".
    item->setHidden(true);
    EXPECT_FALSE(item->click());
    item->setHidden(false);
    EXPECT_TRUE(item->click());
    EXPECT_EQ(delegate->events, std::vector<std::string> { "fired with argument" });
    EXPECT_EQ(menu.itemWithTag(111), item);
    // The menu holds one item, so 1 is just past the end; indexes out of range give null.
    EXPECT_EQ(menu.itemAtIndex(1), nullptr);
    EXPECT_EQ(menu.itemAtIndex(-1), nullptr);
}

TEST_F(NSApplicationDelegateTest, PowerOffReachesTheWorkspaceCentreOnTheMainThread)
{
    NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
    center->addObserver(delegate, NS_SELECTOR(RecordingDelegate, powerOff), NSWorkspaceWillPowerOffNotification, nullptr);
    std::thread poster([] { VHostNotifyPost(NSWorkspace::kPowerOffNotifyName); });
    poster.join();
    // Joining the poster only proves that the post was made, not that it was delivered. The loop
    // stops at the first event and otherwise gives up after 500 turns of up to 0.02 seconds, about
    // ten seconds.
    for (int turn = 0; turn < 500 && delegate->events.empty(); ++turn) {
        VHostMainThread::waitForWork(0.02);
        VHostMainThread::runPending();
    }
    // The centre outlives this test, so the delegate must be taken out before TearDown releases
    // it.
    center->removeObserver(delegate);
    EXPECT_EQ(delegate->events, std::vector<std::string> { NSWorkspaceWillPowerOffNotification });
}

}

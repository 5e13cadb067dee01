/*
 * Runs the application delegate through real launches in the GUI and remote-control roles and
 * checks what it shows, starts, stops and answers. A test goes through launch(), then either feeds
 * service messages straight into the agent with pushState() and pushShutdown(), or connects to the
 * user server's Unix socket as a viewer. Time comes from two hand-moved clocks: agentClock for the
 * agent and the test clock of NSDelayedPerform for the delegate's waits. Work for the main thread
 * runs when a test pumps it, so effects are awaited rather than read at once. The logger, settings
 * and bundle identifier are process-wide, so tests compare counts with earlier ones and put
 * changed settings back themselves.
 */
#include "app/KTAAppDelegate.h"

#include "agent/KTAgentSettingsKeys.h"
#include "agent/client/KTAgentRPCClient.h"
#include "agent/client/KTUserServer.h"
#include "app/KTAConnectionsInformer.h"
#include "app/KTAMainMenu.h"
#include "app/KTAMenubarItemController.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/app/VCommandLine.h"
#include "foundation/runtime/appnap/VAutostartHelperMac.h"
#include "foundation/runtime/crash/VCrashReport.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/system/VLogger.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/VHostWindowBridge.h"
#include "host/AppKit/NSDelayedPerform.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSRunningApplication.h"
#include "host/AppKit/NSWorkspace.h"
#include "host/AppKit/VHostAlert.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/XPC/xpc.h"
#include "host/base/VHostSettings.h"
#include "host/notify/VHostNotify.h"
#include "platform/mac/Updater/VUpdater.h"
#include "foundation/io/VPropertyListWriter.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestDesktopSession.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {


// A null string and one without UTF-8 bytes both give "", so a missing value shows up as a failed
// comparison instead of a crash.
std::string text(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : ""; }

// Counts the lines in the logger's memory that contain the fragment. The logger is shared by the
// whole process and may still hold lines of earlier tests, so proof that something was logged just
// now needs a count taken beforehand and compared.
int64_t logLines(const char* fragment)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && line->UTF8String() && std::strstr(line->UTF8String(), fragment))
            ++count;
    }
    return count;
}

// Opens a stream connection to a Unix socket. The caller owns the returned descriptor and must
// close it; a failed connect closes it here and gives -1.
int connectTo(const std::string& path)
{
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the field and the address starts zeroed, so the path is
    // terminated in any case. A path that does not fit would be cut and name a different socket.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// A console session of an ordinary user. Its ID, 300, must equal the one given to
// setSessionIDForTesting() for the delegate to see it as the current session.
VHostCGSessionInfo userSession()
{
    VHostCGSessionInfo info;
    info.sessionID = 300;
    info.userName = "alice";
    info.uid = 501;
    info.longUserName = "Alice";
    info.onConsole = true;
    return info;
}

// A connections informer that refuses to close unless told otherwise, and
// records the sender it was asked with.
class RefusingInformer : public KTAConnectionsInformer {
public:
    RefusingInformer() : KTAConnectionsInformer(nullptr) { }
    bool windowShouldClose(NSWindow* sender) override
    {
        ++asked;
        // Stays true once a sender has been seen, so a later call with a null sender cannot hide
        // an earlier one.
        askedWithSender = askedWithSender || sender != nullptr;
        return allow;
    }
    int asked = 0;
    bool askedWithSender = false;
    // Tests may flip this between two questions; the answer is read at each call.
    bool allow = false;
};

// One home for the whole binary, as the login items keep the home they
// first saw; a short one keeps the user server's socket path within the
// limit of a Unix socket address.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the six X characters, so this has to be a writable
        // array. If it fails, home stays empty and each test stops at the check at the start of
        // its SetUp().
        char folder[] = "/tmp/kta-XXXXXX";
        if (mkdtemp(folder))
            home = folder;
    }
    void TearDown() override
    {
        // With an error code passed in, remove_all() reports a failure there instead of throwing
        // during the teardown of the whole run.
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    static inline std::string home;
};

::testing::Environment* const kHomeEnvironment = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Holds one launched delegate and the world around it. Several tests call TearDown() and SetUp()
// by hand to get a second launch within one test body, so SetUp() must bring back every field's
// starting value and TearDown() must cope with a delegate that was never made.
class KTAAppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = HomeEnvironment::home;
        ASSERT_FALSE(home.empty());
        // The member initialisers run once per test object, so a second SetUp() within the same
        // test has to reset the clock and the interval itself.
        agentClock = 0;
        retryInterval = 1000;
        // Read before HOME is replaced. A second SetUp() without a TearDown() in between would
        // save the temporary folder as the original home.
        savedHome = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", home.c_str(), 1);
        // The folders may remain from an earlier test; mkdir() then fails and leaves them as they
        // are, which is why its result is not checked.
        mkdir(hostPath("/var").c_str(), 0755);
        mkdir(hostPath("/var/run").c_str(), 0755);
        mkdir(hostPath("/tmp").c_str(), 01777);
        alerts.clear();
        VCFBundle::setMainBundleResourcesPathForTesting(KT_AGENT_BUNDLE "/Resources");
        NSApplication::sharedApplication()->resetForTesting();
        // Set after the reset and before any launch, because the menu helpers and the delegate's
        // items are looked up in the application's current main menu.
        NSApplication::sharedApplication()->setMainMenu(KTAMainMenuMake());
        NSDelayedPerform::resetForTesting();
        // From here a delayed perform falls due when a test calls advanceClockForTesting(), not
        // when real time passes. A five-second wait can so be tested at once and to the tenth of a
        // second.
        NSDelayedPerform::useTestClock();
        // Keeps a copy of each alert for the test to inspect and answers it at once, so no modal
        // dialog blocks the run. The lambda holds this fixture, which is why TearDown() must
        // remove it.
        VHostAlertPanel::setResponderForTesting([this](VHostAlert& alert) {
            alerts.push_back(alert);
            return 0;
        });
        // The test answers the dialogs it meets as the person at the screen.
        VHostInteraction::setPersonPresentForTesting(true);
    }

    void TearDown() override
    {
        if (delegate) {
            // Stopping comes first, then a short pump lets work already queued for the main thread
            // run while the delegate still exists, and only then is it released. With the release
            // first, such work could reach a dead object.
            delegate->stopAll();
            pumpMainThreadFor(0.05);
            delegate->release();
            // Cleared so that the framework's own TearDown(), which follows one made by hand, does
            // not release the same delegate twice.
            delegate = nullptr;
        }
        VHostAlertPanel::setResponderForTesting(nullptr);
        VHostInteraction::setPersonPresentForTesting(false);
        NSDelayedPerform::resetForTesting();
        NSApplication::sharedApplication()->resetForTesting();
        VHostSettings::setSessionIDForTesting("");
        // A session table written by one test would otherwise decide whether the next launch
        // counts as a login window session.
        unlink(VHostCGSessionTable::path().c_str());
        setenv("HOME", savedHome.c_str(), 1);
    }

    // The delegate's init and launch with the arguments, the agent on a
    // clock the test moves and, unless told, no service to reach.
    void launch(std::vector<const char*> arguments)
    {
        // The program's name takes the first place, as in argv, so the test's own arguments start
        // at index 1.
        arguments.insert(arguments.begin(), "KantoroAgent");
        ASSERT_EQ(VCommandLine::sharedInstance()->setArguments(int32_t(arguments.size()), arguments.data()).code(), 0);
        delegate = new KTAAppDelegate;
        // Installed before applicationDidFinishLaunching(), so that the agent is set up before it
        // does any work. The clock is a lambda that reads agentClock at each call, so a test moves
        // time by assigning the field. The interval is passed by value, so retryInterval has to be
        // set before launch().
        delegate->setAgentConfiguratorForTesting([this](KTAgentRPCClient* client) {
            client->setClockForTesting([this] { return agentClock; });
            client->setRetryIntervalForTesting(retryInterval);
        });
        delegate->applicationDidFinishLaunching(nullptr);
    }

    // Null before launch(), and also after a launch that ended before an agent was made.
    KTAgentRPCClient* client() const { return delegate ? vCast<KTAgentRPCClient>(delegate->agent()) : nullptr; }

    // A state message from the service.
    void pushState(int32_t state, std::vector<std::pair<VString*, VSmartPtr<VObject>>> settings = {},
        bool withClient = false)
    {
        // Builds the message by hand and gives it to the agent's dispatch(), so the handlers run
        // as if the service had sent it while no connection exists. It needs a launched delegate
        // with an agent.
        VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
        message->setObjectForKey(VSTR("updateState"), VSTR("msg"));
        message->setObjectForKey(VNumber::numberWithInt(state), VSTR("connectionState"));
        message->setObjectForKey(VNumber::numberWithBool(true), VSTR("isRunning"));
        // Settings the caller leaves out are absent from the message, not sent as zero or false. A
        // plain pushState(2) carries an empty settings dictionary.
        VSmartPtr<VMutableDictionary> values = VMutableDictionary::dictionary();
        for (auto& [key, value] : settings)
            values->setObjectForKey(value.get(), key);
        message->setObjectForKey(values.get(), VSTR("agentSettings"));
        VSmartPtr<VMutableArray> clients = VMutableArray::array();
        // An empty dictionary is enough for a client here, as the tests look at whether the list
        // has an entry and not at what the entry says.
        if (withClient)
            clients->addObject(VMutableDictionary::dictionary().get());
        message->setObjectForKey(clients.get(), VSTR("remoteClients"));
        client()->dispatch(message);
    }

    void pushShutdown()
    {
        VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
        message->setObjectForKey(VSTR("shutdown"), VSTR("msg"));
        client()->dispatch(message);
    }

    // Follows the bundle identifier in force at the time of the call, so a test that overrides the
    // identifier must do so before asking for the path.
    std::string rcSocket() const
    {
        return home + "/Library/Application Support/" + VHostSettings::bundleIdentifier() + "/agent_rc.sock";
    }

    // The chat window controller serves as the sign of a started GUI session: it is absent after
    // launch() and present once the first state has been handled. In the remote-control role it
    // stays absent.
    bool sessionStarted() const { return delegate->chatWindowController() != nullptr; }
    bool terminating() const { return NSApplication::sharedApplication()->isTerminating(); }

    NSMenu* applicationMenu() const { return NSApplication::sharedApplication()->mainMenu()->itemAtIndex(0)->submenu(); }
    NSMenu* helpMenu() const
    {
        return NSApplication::sharedApplication()->mainMenu()->itemAtIndex(KTAAppDelegate::kHelpMenuIndex)->submenu();
    }

    std::string home;
    std::string savedHome;
    // Made by launch(), which leaves one reference to this fixture; TearDown() gives it back.
    KTAAppDelegate* delegate = nullptr;
    // Stands still unless a test assigns it, so the agent's timeouts cannot strike during a slow
    // run.
    double agentClock = 0;
    double retryInterval = 1000;
    std::vector<VHostAlert> alerts;
};

// The constructor alone settles the role, so no launch is needed. An argument has to match in full
// and its position does not matter: "--managed --rc" gives both flags, while "--rcx", "-rc" and
// "--managedx" give none. An unrelated extra argument does not disturb the one beside it.
TEST_F(KTAAppDelegateTest, ArgumentsSelectTheRoleAndTheManagedLaunch)
{
    struct Case {
        std::vector<const char*> arguments;
        bool remoteControl;
        bool managed;
    } cases[] = {
        { { "--rc", "--managed" }, true, true },
        { { "--managed", "--rc" }, true, true },
        { { "--rc" }, true, false },
        { { "--rcx", "-rc", "--managedx" }, false, false },
        { { "--managed", "extra" }, false, true },
        { {}, false, false },
    };
    for (const Case& item : cases) {
        std::vector<const char*> arguments = item.arguments;
        arguments.insert(arguments.begin(), "KantoroAgent");
        ASSERT_EQ(VCommandLine::sharedInstance()->setArguments(int32_t(arguments.size()), arguments.data()).code(), 0);
        KTAAppDelegate* made = new KTAAppDelegate;
        EXPECT_EQ(made->isRemoteControl(), item.remoteControl) << arguments.size();
        EXPECT_EQ(made->isManagedLaunch(), item.managed) << arguments.size();
        // Drops the reference that new gave. The fixture's delegate field stays null in this test,
        // so TearDown() has nothing to release.
        made->release();
    }
    // Every delegate answers notifyd's event stream with a handler that does
    // nothing, on the main queue.
    std::vector<VHostXPCStreamHandler> handlers = VHostXPCRegisteredStreamHandlers();
    // Each construction above registers a handler, so the last entry in the list belongs to the
    // delegate made last.
    ASSERT_FALSE(handlers.empty());
    EXPECT_EQ(handlers.back().stream, "com.apple.notifyd.matching");
    EXPECT_EQ(handlers.back().queueLabel, kXPCMainQueueLabel);
}

// Without a service the first attempt fails at once: the GUI role's session
// starts with state 11 and survives the agent giving up; the remote-control
// role quits then.
TEST_F(KTAAppDelegateTest, WithoutServiceTheGUIStaysAndTheRemoteControlRoleQuits)
{
    // Short enough for the agent to try again, and so notice the moved clock, almost at once. It
    // must be set before launch(), which hands the value on.
    retryInterval = 0.01;
    launch({ "--managed" });
    ASSERT_TRUE(pumpMainThreadUntil([&] { return sessionStarted(); }));
    EXPECT_EQ(client()->connectionState(), kKTAgentStateNoService);
    ASSERT_TRUE(delegate->mainSwitchItem());
    EXPECT_FALSE(delegate->mainSwitchItem()->isEnabled());
    EXPECT_FALSE(delegate->isUpdaterInitialized());
    EXPECT_TRUE(delegate->menubarItemController()->isIconShown());
    // The chat window talks to the service through the agent.
    EXPECT_EQ(delegate->chatWindowController()->chatDelegate(), static_cast<MKTChatDelegate*>(delegate->agent()));
    EXPECT_EQ(delegate->chatWindowController()->alertTitle(), "KantoroAgent");
    EXPECT_TRUE(delegate->mainController());
    // The agent's time has stood at 0 since SetUp(). Jumping to 12 takes it past its limit for
    // reaching the service, without a real wait.
    agentClock = 12;
    int64_t before = logLines("shutdown timeout");
    ASSERT_TRUE(pumpMainThreadUntil([&] { return logLines("shutdown timeout") > before; }));
    // Gives a termination that might follow the timeout the chance to arrive; without the pump,
    // the check that the GUI role keeps running could pass too early.
    pumpMainThreadFor(0.05);
    EXPECT_FALSE(terminating());

    // Ends the first launch completely and starts from a fresh fixture for the other role. The
    // framework still runs its own TearDown() at the end, for the second launch.
    TearDown();
    SetUp();
    retryInterval = 0.01;
    launch({ "--rc" });
    agentClock = 12;
    ASSERT_TRUE(pumpMainThreadUntil([&] { return terminating(); }));
    EXPECT_GE(logLines("timeout connecting to daemon, terminating."), 1);
    EXPECT_FALSE(sessionStarted());
}

// The delegate ends the GUI role on "shutdown" only as the answer to its
// check-in: after the first state its handler is gone and the main window
// answers instead. The remote-control role quits at any time.
TEST_F(KTAAppDelegateTest, ShutdownQuitsTheGUIRoleOnlyBeforeItsSession)
{
    launch({});
    // No state has been pushed yet, so this shutdown is the first message the delegate receives
    // and counts as the service turning it away.
    pushShutdown();
    EXPECT_TRUE(terminating());
    EXPECT_GE(logLines("server rejects us, terminating."), 1);

    TearDown();
    SetUp();
    launch({});
    pushState(2);
    ASSERT_TRUE(sessionStarted());
    // The first part of this test has already logged this line, so a bare "at least one" would
    // prove nothing. The count must stay the same across the second shutdown.
    int64_t rejected = logLines("server rejects us, terminating.");
    pushShutdown();
    // The delegate no longer hears it; the main window does, and quits.
    EXPECT_EQ(logLines("server rejects us, terminating."), rejected);
    EXPECT_GE(logLines("server wants us to quit, terminating."), 1);

    TearDown();
    SetUp();
    launch({ "--rc" });
    // A state does not start a session in this role, so the handler for shutdown is still in place
    // when the next message comes.
    pushState(2);
    EXPECT_FALSE(sessionStarted());
    pushShutdown();
    EXPECT_TRUE(terminating());
}

// The switch can be used when a service is there and nobody is connected. State 2 without a client
// enables it, state 2 with one client disables it, and state 11 disables it whatever came before.
// State 5 shows that the rule is "not 11" rather than "exactly 2". The menu bar item has to agree
// with the main menu in each case.
TEST_F(KTAAppDelegateTest, MainSwitchFollowsTheStateAndTheClients)
{
    launch({ "--managed" });
    struct Case {
        int32_t state;
        bool withClient;
        bool enabled;
    } cases[] = { { 11, false, false }, { 2, false, true }, { 2, true, false }, { 11, false, false }, { 5, false, true } };
    for (const Case& item : cases) {
        pushState(item.state, {}, item.withClient);
        EXPECT_EQ(delegate->mainSwitchItem()->isEnabled(), item.enabled) << item.state << item.withClient;
        EXPECT_EQ(delegate->menubarItemController()->canTurnAgentOff(), item.enabled);
        EXPECT_EQ(delegate->mainSwitchItem()->title(), "Turn Agent Off");
    }
}

TEST_F(KTAAppDelegateTest, HelpFeedbackAndUpdateItemsFollowTheSettings)
{
    launch({ "--managed" });
    VSmartPtr<VObject> empty = VSTR("");
    VSmartPtr<VObject> page = VSTR("https://help.example.invalid/");
    VSmartPtr<VObject> on = VNumber::numberWithBool(true);
    VSmartPtr<VObject> off = VNumber::numberWithBool(false);
    // Help and feedback each follow their own address: an empty one hides the item. The update
    // item needs an address and automatic updates switched off, so the third row, with an address
    // but automatic updates on, hides it while the fourth shows it. The rows run on one delegate,
    // which proves that items also come back after being hidden.
    struct Case {
        VSmartPtr<VObject> help;
        VSmartPtr<VObject> feedback;
        VSmartPtr<VObject> appcast;
        VSmartPtr<VObject> autoUpdate;
        bool helpShown;
        bool feedbackShown;
        bool updatesShown;
    } cases[] = {
        { empty, empty, empty, off, false, false, false },
        { page, empty, page, off, true, false, true },
        { empty, page, page, on, false, true, false },
        { page, page, page, off, true, true, true },
    };
    // Each round pushes all four settings together, so no row depends on values left over from the
    // one before.
    for (const Case& item : cases) {
        pushState(2,
            { { kKTAgentKey_help_url, item.help }, { kKTAgentKey_feedback_url, item.feedback },
                { kKTAgentSettingAppcastURL, item.appcast }, { kKTAgentSettingAutoUpdate, item.autoUpdate } });
        EXPECT_EQ(!helpMenu()->itemAtIndex(0)->isHidden(), item.helpShown);
        EXPECT_EQ(!applicationMenu()->itemWithTag(KTAAppDelegate::kLeaveFeedbackItemTag)->isHidden(), item.feedbackShown);
        EXPECT_EQ(delegate->menubarItemController()->showsLeaveFeedbackItem(), item.feedbackShown);
        EXPECT_EQ(!delegate->checkForUpdatesItem()->isHidden(), item.updatesShown);
        EXPECT_EQ(delegate->menubarItemController()->showsCheckForUpdatesItem(), item.updatesShown);
    }
}

// State 11 never configures the updater; the first other state does, with
// the standard identifier whatever the bundle's own; interval, switch and URL
// follow every state.
TEST_F(KTAAppDelegateTest, UpdaterIsConfiguredOnceAtTheFirstStateWithAService)
{
    // Set before the launch, with a suffix that must not turn up in the updater's "a" parameter
    // checked below.
    VHostSettings::setBundleIdentifierForTesting("com.velmor.ktagentmac.beta");
    launch({ "--managed" });
    VSmartPtr<VUpdater> updater = VUpdater::sharedInstance();
    // The updater must remain unconfigured here, although a state has arrived and the session has
    // started.
    pushState(11);
    EXPECT_FALSE(delegate->isUpdaterInitialized());
    pushState(2,
        { { kKTAgentSettingAppcastCheckInterval, VNumber::numberWithInt(120) },
            { kKTAgentKey_check_for_updates_automatically, VNumber::numberWithBool(true) },
            { kKTAgentSettingAutoUpdate, VNumber::numberWithBool(true) } });
    EXPECT_TRUE(delegate->isUpdaterInitialized());
    EXPECT_EQ(text(updater->parameters()->objectForKeyAsString(VSTR("a")).get()), "com.velmor.ktagentmac:1.5.15:22960");
    EXPECT_EQ(text(updater->parameters()->objectForKeyAsString(VSTR("si")).get()), "OSX_10.15.7");
    EXPECT_EQ(updater->checkInterval(), 120);
    // The updater is already configured at this point, so the step from 120 to 600 shows that the
    // interval is applied on later states too.
    pushState(2, { { kKTAgentSettingAppcastCheckInterval, VNumber::numberWithInt(600) } });
    EXPECT_EQ(updater->checkInterval(), 600);

    // Automatic checks need the switch on and automatic updates off; the
    // updater logs each change of its own switch.
    VSmartPtr<VObject> on = VNumber::numberWithBool(true);
    VSmartPtr<VObject> off = VNumber::numberWithBool(false);
    // The updater is a shared object and the states above may already have logged these lines, so
    // both counts are taken now. Switch on with automatic updates off then adds exactly one "to 1"
    // line, and turning automatic updates on adds exactly one "to 0" line, though the user's
    // switch is still on.
    int64_t turnedOn = logLines("setting autoCheck to 1.");
    int64_t turnedOff = logLines("setting autoCheck to 0.");
    pushState(2, { { kKTAgentKey_check_for_updates_automatically, on }, { kKTAgentSettingAutoUpdate, off } });
    EXPECT_EQ(logLines("setting autoCheck to 1."), turnedOn + 1);
    pushState(2, { { kKTAgentKey_check_for_updates_automatically, on }, { kKTAgentSettingAutoUpdate, on } });
    EXPECT_EQ(logLines("setting autoCheck to 0."), turnedOff + 1);
    // SetUp() and TearDown() do not touch the identifier, so a test that changes it has to put it
    // back itself.
    VHostSettings::setBundleIdentifierForTesting("");
}

TEST_F(KTAAppDelegateTest, RemoteControlRoleQuitsFiveSecondsAfterItsLastClient)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent admits only root's service, which the test stands in for";
    launch({ "--rc", "--managed" });
    KTUserServer* server = delegate->userServer();
    ASSERT_TRUE(server);
    // Each change restarts the wait.
    delegate->userServerDidChangeClients(server);
    // The first wait would end at 5.0, but the second notice at 4.9 starts it anew. After another
    // 4.9 the clock is at 9.8, well past the first limit, yet only 4.9 into the new wait; the last
    // 0.1 completes it.
    NSDelayedPerform::advanceClockForTesting(4.9);
    delegate->userServerDidChangeClients(server);
    NSDelayedPerform::advanceClockForTesting(4.9);
    EXPECT_FALSE(terminating());
    NSDelayedPerform::advanceClockForTesting(0.1);
    EXPECT_TRUE(terminating());

    TearDown();
    SetUp();
    // A client that is still there when the wait ends keeps it running.
    launch({ "--rc" });
    // The server gets ready on its own thread, so a connection made right after launch() could
    // come before the socket listens.
    ASSERT_TRUE(waitUntil([&] { return delegate->userServer()->isAccepting(); }));
    std::string socket = rcSocket();
    // Starts the wait while there is no client. The viewer connects during it, so the decision has
    // to come from the client count when the wait ends, not from the count when it began.
    delegate->userServerDidChangeClients(delegate->userServer());
    int descriptor = connectTo(socket);
    ASSERT_GE(descriptor, 0);
    ASSERT_TRUE(waitUntil([&] { return delegate->userServer()->clientCount() == 1; }));
    NSDelayedPerform::advanceClockForTesting(5.0);
    EXPECT_FALSE(terminating());
    close(descriptor);
    ASSERT_TRUE(waitUntil([&] { return delegate->userServer()->clientCount() == 0; }));
    // The departure reaches the delegate through the main thread.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return NSDelayedPerform::pendingCount(delegate) == 1; }));
    // The new wait has to be pending before the clock moves. Time advanced earlier would not count
    // towards it, and the quit would not come.
    NSDelayedPerform::advanceClockForTesting(5.0);
    EXPECT_TRUE(terminating());

    TearDown();
    SetUp();
    // The GUI role never quits for want of clients.
    launch({});
    delegate->userServerDidChangeClients(delegate->userServer());
    // No wait is even started in this role, which is stronger than seeing that none has ended yet.
    EXPECT_EQ(NSDelayedPerform::pendingCount(delegate), 0u);
}

// A viewer of an ask-the-user type raises askAuth on the user server's
// thread; the dialog comes on the main thread.
TEST_F(KTAAppDelegateTest, AskAuthOpensADialogOnTheMainThread)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent admits only root's service, which the test stands in for";
    launch({ "--rc" });
    KTUserServer* server = delegate->userServer();
    ASSERT_TRUE(waitUntil([&] { return server->isAccepting(); }));
    std::string socket = rcSocket();
    // The connection is needed because onAuthRequest() below takes a real session, and the server
    // makes one for each client it accepts.
    int descriptor = connectTo(socket);
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    // Takes a reference of its own, so the session stays alive for the asking thread and the
    // checks even if the server drops it from its list.
    VSmartPtr<KTPServer> session(vCast<KTPServer>(server->sessions()->rawObjectAtIndex(0)));
    ASSERT_TRUE(session);
    VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(2, 0);
    // Plays the part of the server's thread. It is joined before the next check, so the request is
    // known to be complete, and the empty dialog list then proves that it was handed to the main
    // thread instead of being carried out on the calling one.
    std::thread asker([&] { server->onAuthRequest(session, credentials); });
    asker.join();
    EXPECT_TRUE(delegate->askAuthDialogControllers().empty());
    // Taken before the pump, as opening the dialog is what should activate the application, and
    // exactly once.
    int activations = NSApplication::sharedApplication()->activationCount();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate->askAuthDialogControllers().size() == 1; }));
    EXPECT_EQ(delegate->askAuthDialogControllers()[0]->credentials(), credentials.get());
    EXPECT_EQ(delegate->askAuthDialogControllers()[0]->ktpServer(), session.get());
    EXPECT_EQ(delegate->askAuthDialogControllers()[0]->delegate(), delegate);
    EXPECT_EQ(NSApplication::sharedApplication()->activationCount(), activations + 1);
    // Tells the delegate directly that the dialog is done; the delegate must then let go of the
    // controller.
    delegate->askAuthDialogControllerDidFinish(delegate->askAuthDialogControllers()[0].get());
    EXPECT_TRUE(delegate->askAuthDialogControllers().empty());
    close(descriptor);
}

// With no one at the screen to see the dialog, a viewer that asks the user
// is denied at once, and the refusal is logged.
TEST_F(KTAAppDelegateTest, NoOneAtTheScreenDeniesTheAskingViewer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent admits only root's service, which the test stands in for";
    // Overrides the presence that SetUp() grants. It comes before the viewer asks, since the
    // answer is decided when the request reaches the main thread.
    VHostInteraction::setPersonPresentForTesting(false);
    launch({ "--rc" });
    KTUserServer* server = delegate->userServer();
    ASSERT_TRUE(waitUntil([&] { return server->isAccepting(); }));
    int descriptor = connectTo(rcSocket());
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    ktptest::Viewer viewer(descriptor);
    viewer.setMultiplexed(true);
    VSmartPtr<VDictionary> info = VDictionary::dictionaryWithObject(
        VString::stringWithUTF8String("ann@example.com"), VSmartPtr<VString>(VSTR("email")));
    // The viewer's claim about itself travels as a serialized property list; the "email" entry is
    // the name that the dialog shows in the other tests.
    VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(info.get());
    ktptest::Bytes dictionary(plist->bytes(), plist->bytes() + plist->length());
    uint64_t refusals = VHostInteraction::refusalCount();
    // The payload is the credentials type, 2 for asking the user, then the length of the property
    // list, then its bytes. The length must match the bytes that follow for the reader to find the
    // end of the dictionary.
    ASSERT_TRUE(viewer.sendPacket(5, 0,
        ktptest::concat({ ktptest::varint(2), ktptest::varint(int64_t(dictionary.size())), dictionary })));
    // The refusal happens on the main thread, so it has to be pumped. The counter is process-wide,
    // hence the comparison with the value from before the request.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return VHostInteraction::refusalCount() == refusals + 1; }));
    EXPECT_EQ(VHostInteraction::lastRefusal(), "the request for permission");
    ktptest::Packet packet;
    ASSERT_TRUE(viewer.receivePacket(&packet));
    // Type 6 carries the result of the authentication; -5 is the same code that a click on the
    // deny button sends.
    EXPECT_EQ(packet.type, 6);
    EXPECT_EQ(packet.payload, ktptest::varint(-5));
    EXPECT_TRUE(delegate->askAuthDialogControllers().empty());
    close(descriptor);
}

// The dialog drawn on a display of the test's own: a person reads who asks
// and answers with the mouse; only Allow lets the viewer in.
class KTAAppDelegateDrawnTest : public KTAAppDelegateTest {
protected:
    // The display session and the window bridge are shared by the whole suite. The bridge starts
    // only on a display that came up; otherwise the test stops at its first assertion about them.
    static void SetUpTestSuite()
    {
        desktop = VTestDesktopSession::shared();
        if (desktop->ready())
            (void)VHostWindowBridge::start();
    }

    static void TearDownTestSuite() { VHostWindowBridge::stop(); }

    static VTestDesktopSession* desktop;
};

VTestDesktopSession* KTAAppDelegateDrawnTest::desktop = nullptr;

// Each round sends a real viewer's request, lets a separate process work the drawn dialog, and
// reads the result on the viewer's side. Deny comes first and must give -5; Allow follows on the
// same launched delegate and must give 0, so one refusal does not stick to the next viewer.
TEST_F(KTAAppDelegateDrawnTest, OnlyAllowOnTheDrawnDialogLetsTheAskingViewerIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent admits only root's service, which the test stands in for";
    VHostWindowBridge* bridge = VHostWindowBridge::active();
    ASSERT_TRUE(desktop->ready() && bridge);
    // Nobody stands in for the person: the drawn dialog is answered.
    VHostInteraction::setPersonPresentForTesting(false);
    std::string artifacts = KT_TEST_ARTIFACTS;
    mkdir(artifacts.c_str(), 0755);
    launch({ "--rc" });
    KTUserServer* server = delegate->userServer();
    ASSERT_TRUE(waitUntil([&] { return server->isAccepting(); }));
    struct Case {
        const char* email;
        const char* button;
        int64_t code;
    } cases[] = { { "ann@example.com", "m_denyButton", -5 }, { "bob@example.com", "m_allowButton", 0 } };
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.button);
        int descriptor = connectTo(rcSocket());
        ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
        ktptest::Viewer viewer(descriptor);
        viewer.setMultiplexed(true);
        VSmartPtr<VDictionary> info = VDictionary::dictionaryWithObject(
            VString::stringWithUTF8String(test.email), VSmartPtr<VString>(VSTR("email")));
        VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(info.get());
        ktptest::Bytes dictionary(plist->bytes(), plist->bytes() + plist->length());
        ASSERT_TRUE(viewer.sendPacket(5, 0,
            ktptest::concat({ ktptest::varint(2), ktptest::varint(int64_t(dictionary.size())), dictionary })));
        // The index is raised here and used again for the child's log name, so a round's picture
        // and log share the same number.
        std::string shot = artifacts + "/ask-auth-" + std::to_string(++index) + ".png";
        // The child finds the dialog by this process's ID and the window title, then carries out
        // its steps in order: read the message, check the layout, take a picture, and click. The
        // click has to be last, since it closes the dialog that the other steps look at.
        VTestChildProcess client({ testPython(), KT_ATSPI_DRIVE, std::to_string(getpid()), "Share Screen Request",
                                     "read:m_messageLabel", "check", "shot:" + shot,
                                     std::string("click:") + test.button },
            {}, hostPath("/tmp/drive-" + std::to_string(index) + ".log"));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The dialog lives in this process, so the main thread has to keep serving the bridge
        // while the child works; simply waiting for the child would leave its requests unanswered.
        // After 60 seconds the loop gives up, and the missing "done" in the output fails the
        // round.
        bridge->runUntil([&] { return client.exited() || std::chrono::steady_clock::now() > deadline; });
        std::string output = client.output();
        EXPECT_NE(output.find(std::string("read m_messageLabel=") + test.email
                      + " would like to observe your screen.\n"), std::string::npos) << output;
        EXPECT_NE(output.find("layout ok\n"), std::string::npos) << output;
        EXPECT_NE(output.find("done\n"), std::string::npos) << output;
        ktptest::Packet packet;
        ASSERT_TRUE(viewer.receivePacket(&packet));
        EXPECT_EQ(packet.type, 6);
        EXPECT_EQ(packet.payload, ktptest::varint(test.code));
        EXPECT_TRUE(delegate->askAuthDialogControllers().empty());
        close(descriptor);
        // The next round waits for a count of 1. With the old viewer still counted, that wait
        // would end before the new viewer had been accepted.
        ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 0; }));
    }
}

TEST_F(KTAAppDelegateTest, QuitAsksTheInformerUnlessThePowerGoesOff)
{
    launch({ "--managed" });
    // The interface is up (the service is missing here) before the power goes.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate->chatWindowController() != nullptr; }));
    RefusingInformer informer;
    informer.showWindow();
    // Ordered front after the informer's window was shown, so it lies before it and is one of the
    // windows the delegate must close before it asks.
    std::shared_ptr<NSWindow> other = NSWindow::create(NSRect { { 0, 0 }, { 100, 100 } });
    other->orderFront();
    NSApplication* application = NSApplication::sharedApplication();
    EXPECT_EQ(delegate->applicationShouldTerminate(application), NSTerminateCancel);
    EXPECT_EQ(informer.asked, 1);
    EXPECT_FALSE(informer.askedWithSender);
    // The windows in front of the informer were closed, the informer stays.
    EXPECT_FALSE(other->isVisible());
    EXPECT_TRUE(informer.window()->isVisible());

    // The notice arrives through the main thread, so the flag is awaited. From then on quitting is
    // granted without a question: the informer still refuses, yet the count stays at 1.
    VHostNotifyPost(NSWorkspace::kPowerOffNotifyName);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate->isSystemSessionClosing(); }));
    EXPECT_EQ(delegate->applicationShouldTerminate(application), NSTerminateNow);
    EXPECT_EQ(informer.asked, 1);

    TearDown();
    SetUp();
    launch({ "--managed" });
    ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate->chatWindowController() != nullptr; }));
    RefusingInformer willing;
    willing.allow = true;
    willing.showWindow();
    // With consent the quit goes ahead and the informer's window is closed as well, in contrast to
    // the refused quit above, which left it open.
    EXPECT_EQ(delegate->applicationShouldTerminate(application), NSTerminateNow);
    EXPECT_FALSE(willing.window()->isVisible());
}

TEST_F(KTAAppDelegateTest, TerminateAsksTheDelegateAndTellsItBeforeTheLoopEnds)
{
    launch({ "--managed" });
    NSApplication* application = NSApplication::sharedApplication();
    // terminate() asks the application's delegate, and launch() does not set one, so without this
    // line the informer would not be consulted.
    application->setDelegate(delegate);
    RefusingInformer informer;
    informer.showWindow();
    application->terminate(nullptr);
    EXPECT_FALSE(terminating());
    informer.allow = true;
    int64_t before = logLines("applicationWillTerminate:.");
    // The last step releases the class factory: only the stop is checked
    // here, the rest in the program's own test.
    delegate->stopAll();
    // After the stop the agent reports no service and the user server has no endpoint left. The
    // unchanged count of the log line shows that stopAll() is not the same as the application's
    // own last step.
    EXPECT_EQ(client()->connectionState(), kKTAgentStateNoService);
    EXPECT_FALSE(delegate->userServer()->localEndpointString());
    EXPECT_EQ(logLines("applicationWillTerminate:."), before);
    // The application must not keep a pointer to the delegate, which TearDown() is about to
    // release.
    application->setDelegate(nullptr);
}

TEST_F(KTAAppDelegateTest, LoginWindowUserSessionAndManagedLaunch)
{
    // No current session counts as the login window's: the login items stay
    // and no window comes at session start. The table holds only the login
    // window's session (root's), which is no other user's current session.
    VHostCGSessionInfo loginWindow;
    loginWindow.sessionID = 256;
    loginWindow.userName = "root";
    loginWindow.longUserName = "root";
    loginWindow.uid = 0;
    loginWindow.onConsole = true;
    ASSERT_TRUE(VHostCGSessionTable::write({ loginWindow }));
    VSmartPtr<VAutostartHelperMac> autostart = VAutostartHelperMac::sharedInstance();
    // The login item has to exist beforehand, or the check that the launch left it alone would
    // have nothing to find.
    ASSERT_TRUE(autostart->addMainBundle());
    launch({});
    EXPECT_TRUE(delegate->isLoginSession());
    EXPECT_TRUE(autostart->containsMainBundle());
    pushState(2);
    EXPECT_FALSE(delegate->isMainWindowVisible());
    // Nor the permissions dialog, though Full Disk Access is missing here.
    delegate->checkPermissions();
    EXPECT_EQ(delegate->permissionsDialog(), nullptr);

    struct Case {
        const char* argument;
        bool mainWindow;
    } cases[] = { { nullptr, true }, { "--managed", false } };
    for (const Case& item : cases) {
        // The first round ends the login window launch above, the second ends the first. Each
        // launch reads the session table anew, so the table and the session ID are written after
        // SetUp() and before launch().
        TearDown();
        SetUp();
        ASSERT_TRUE(VHostCGSessionTable::write({ userSession() }));
        VHostSettings::setSessionIDForTesting("300");
        // A launch in a user's session removes the login item, so it is added again for each
        // round; otherwise the second round would pass without any removal.
        ASSERT_TRUE(autostart->addMainBundle());
        // Taken before the launch, so that an activation by the launch or by the first state
        // counts. Without arguments the main window appears and the application comes forward;
        // with "--managed" neither happens.
        int activations = NSApplication::sharedApplication()->activationCount();
        launch(item.argument ? std::vector<const char*> { item.argument } : std::vector<const char*> {});
        EXPECT_FALSE(delegate->isLoginSession());
        EXPECT_FALSE(autostart->containsMainBundle());
        pushState(2);
        EXPECT_EQ(delegate->isMainWindowVisible(), item.mainWindow);
        EXPECT_EQ(NSApplication::sharedApplication()->activationCount() > activations, item.mainWindow);
    }
}

// The permissions check comes at the next turn of the main loop after the
// session starts, unless the user asked not to see the dialog again.
TEST_F(KTAAppDelegateTest, PermissionsCheckFollowsTheSessionStartUnlessDeclined)
{
    // These settings are shared and outlive the delegate, and SetUp() does not reset them, so the
    // test writes the key in each round and sets it to false at the end.
    VSmartPtr<VAppSettings> appSettings = VAppSettings::sharedInstance();
    for (bool declined : { false, true }) {
        TearDown();
        SetUp();
        appSettings->setBoolForKey(declined, VSTR("doNotShowPermsDialog"));
        launch({ "--managed" });
        EXPECT_EQ(NSDelayedPerform::pendingCount(delegate), 0u);
        // The first state starts the session and with it schedules the check. One perform is
        // pending when the user has not declined and none when they have.
        pushState(2);
        EXPECT_EQ(NSDelayedPerform::pendingCount(delegate), declined ? 0u : 1u) << declined;
        // Advancing by zero runs what is already due. The pending count falling from 1 to 0 shows
        // that the check has no delay beyond the next turn.
        NSDelayedPerform::advanceClockForTesting(0);
        EXPECT_EQ(NSDelayedPerform::pendingCount(delegate), 0u);
    }
    appSettings->setBoolForKey(false, VSTR("doNotShowPermsDialog"));
}

// The setting hides the icon alone: the menu bar controller and the main controller are still
// made, so the session itself has started as usual.
TEST_F(KTAAppDelegateTest, HiddenTrayIconSettingKeepsTheMenuBarItemAway)
{
    launch({ "--managed" });
    pushState(2, { { kKTAgentKey_hide_tray_icon_if_not_controlled, VNumber::numberWithBool(true) } });
    ASSERT_TRUE(delegate->menubarItemController());
    EXPECT_FALSE(delegate->menubarItemController()->isIconShown());
    EXPECT_TRUE(delegate->mainController());
}

// The application's support folder cannot be made (a file is in its way):
// the GUI role alerts, both roles quit.
TEST_F(KTAAppDelegateTest, UnusableApplicationSupportEndsBothRoles)
{
    // An identifier of its own keeps the obstacle out of the support folder that the other tests
    // share.
    const std::string bundleID = "com.velmor.ktagentmac.unusable";
    for (bool remoteControl : { false, true }) {
        TearDown();
        SetUp();
        VHostSettings::setBundleIdentifierForTesting(bundleID);
        std::filesystem::create_directories(home + "/Library/Application Support");
        // Lies at the exact path where the delegate wants its folder. The temporary stream closes
        // at the end of the statement, so the file exists before the launch; the second round just
        // writes it again.
        std::ofstream(home + "/Library/Application Support/" + bundleID) << "not a folder";
        launch(remoteControl ? std::vector<const char*> { "--rc" } : std::vector<const char*> {});
        EXPECT_TRUE(terminating());
        // The launch ends before either object is made, so both getters give null and TearDown()
        // has to stop a delegate that has neither.
        EXPECT_FALSE(delegate->userServer());
        EXPECT_FALSE(delegate->agent());
        // The remote-control role quits without a word on the screen; the message is meant for the
        // GUI role alone.
        if (remoteControl) {
            EXPECT_TRUE(alerts.empty());
        } else {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].messageText, "KantoroAgent initialization error");
            EXPECT_EQ(alerts[0].informativeText, "KantoroAgent can't access ~/Library/Application Support/");
            EXPECT_EQ(alerts[0].buttons, std::vector<std::string> { "OK" });
        }
    }
    VHostSettings::setBundleIdentifierForTesting("");
}

// The role's log file lies in the bundle's logs folder and rotates past
// 2 MiB, keeping five files.
TEST_F(KTAAppDelegateTest, LogFileRotatesAtTwoMebibytes)
{
    // A bundle of its own gives a log file that no other test wrote.
    VHostSettings::setBundleIdentifierForTesting("com.velmor.ktagentmac.rotate");
    launch({ "--managed" });
    std::string log = home + "/Library/Logs/" + VHostSettings::bundleIdentifier() + "/agentGUI.log";
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    // The log must begin below the limit, or the size of the rotated file checked later would not
    // come from the lines written here.
    EXPECT_LT(info.st_size, KTAAppDelegate::kLogFileMaxSize);
    std::string chunk(64 * 1024, 'x');
    // A chunk has 65,536 bytes and 2 MiB is 2,097,152, which is 32 chunks. The loop runs for 0 to
    // 32, so 33 chunks are written and the limit is passed even without counting what the logger
    // adds to each line.
    for (int written = 0; written * int(chunk.size()) <= KTAAppDelegate::kLogFileMaxSize; ++written)
        logMessage("RotateTest", nullptr, 3, "%s", chunk.c_str());
    // One more line after the limit, so the rotation has taken place even if it happens at the
    // next write rather than at the one that crossed the limit.
    logMessage("RotateTest", nullptr, 3, "after the limit");
    EXPECT_EQ(stat((log + ".1").c_str(), &info), 0);
    // Rotation happens between lines, so the old file may miss the limit by up to one chunk on
    // either side; the extra 1,024 bytes above leave room for what the logger adds to the lines.
    EXPECT_GE(info.st_size, KTAAppDelegate::kLogFileMaxSize - int(chunk.size()));
    EXPECT_LE(info.st_size, KTAAppDelegate::kLogFileMaxSize + int(chunk.size()) + 1024);
    // A single pass over the limit produces ".1" and does not fill the row of older files.
    EXPECT_NE(stat((log + ".5").c_str(), &info), 0);
    VHostSettings::setBundleIdentifierForTesting("");
}

TEST_F(KTAAppDelegateTest, CrashReportEndsWithTheRecentLogLines)
{
    // Room for every line the memory output keeps, long ones included.
    std::vector<char> storage(size_t(8) << 20);
    char* buffer = storage.data();
    // The report writes into the caller's buffer and keeps only a length and a capacity, so
    // storage has to outlive it.
    VCrashReportText report { buffer, 0, storage.size() };
    report.reset();
    report.append("Thread 0 Crashed");
    // Logged right before the logs are appended, so it must be the last line of the report.
    logMessage("AppDelegate", nullptr, 2, "a line before the crash");
    KTAAppDelegate::appendExtraLogs(&report);
    std::string written(buffer, report.length);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the header and puts "Log:" on a line of its own.
    ASSERT_EQ(written.rfind("Thread 0 Crashed\nLog:\n", 0), 0u) << written;
    std::string last = "a line before the crash\n";
    // Guards the subtraction below: the sizes are unsigned, and a shorter text would wrap around
    // to a huge offset.
    ASSERT_GE(written.size(), last.size());
    EXPECT_EQ(written.substr(written.size() - last.size()), last);
}

TEST_F(KTAAppDelegateTest, OnlyInstanceCountsLiveApplicationsOfTheBundle)
{
    launch({ "--managed" });
    // Registers this process under the bundle identifier, so the query below has an entry to find:
    // the list must hold this process's ID and nothing else.
    ASSERT_TRUE(NSRunningApplication::registerCurrentApplication(VHostSettings::bundleIdentifier()));
    EXPECT_EQ(NSRunningApplication::runningApplicationsWithBundleIdentifier(VHostSettings::bundleIdentifier()),
        std::vector<pid_t> { getpid() });
    EXPECT_TRUE(delegate->isOnlyInstance());
    // A file whose lock nobody holds is an ended process's.
    std::ofstream(hostPath(NSRunningApplication::kFolder) + "/" + VHostSettings::bundleIdentifier() + "@999999");
    EXPECT_TRUE(delegate->isOnlyInstance());
    {
        // The program itself, in the GUI role, stays up without a service.
        VTestChildProcess other({ KT_AGENT_PROGRAM, "--managed" },
            { "KT_HOST_ROOT=" + VHostSettings::root(), "HOME=" + home }, VHostSettings::root() + "/other-agent.log");
        // The child gets the same host root and home, so both processes register in the same
        // place. It needs time to start, hence the longer limit of 30 seconds.
        EXPECT_TRUE(waitUntil([&] { return !delegate->isOnlyInstance(); }, 30.0));
        EXPECT_EQ(NSRunningApplication::runningApplicationsWithBundleIdentifier("com.velmor.other").size(), 0u);
    }
    // The child belongs to the block above and is gone when the block ends, so this process must
    // be the only instance again.
    EXPECT_TRUE(delegate->isOnlyInstance());
}

}

// Two viewers that the service proxies into the user server present
// ask-the-user credentials with the e-mail they claim: each gets a dialog,
// and each dialog's answer goes back to its own session, as the result
// packet the service reads.
TEST_F(KTAAppDelegateTest, TwoViewersGetTwoDialogsAnsweredApart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the agent admits only root's service, which the test stands in for";
    launch({ "--rc" });
    KTUserServer* server = delegate->userServer();
    ASSERT_TRUE(waitUntil([&] { return server->isAccepting(); }));
    std::string socket = rcSocket();
    const char* emails[] = { "ann@example.com", "bob@example.com" };
    int descriptors[2] = { -1, -1 };
    std::vector<std::unique_ptr<ktptest::Viewer>> viewers;
    for (int index = 0; index < 2; ++index) {
        descriptors[index] = connectTo(socket);
        // Waits for one client more in each round, so the request sent next comes from a session
        // the server has already accepted.
        ASSERT_TRUE(waitUntil([&] { return server->clientCount() == int64_t(index + 1); }));
        viewers.push_back(std::make_unique<ktptest::Viewer>(descriptors[index]));
        viewers.back()->setMultiplexed(true);
        VSmartPtr<VDictionary> info = VDictionary::dictionaryWithObject(
            VString::stringWithUTF8String(emails[index]), VSmartPtr<VString>(VSTR("email")));
        VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(info.get());
        ktptest::Bytes dictionary(plist->bytes(), plist->bytes() + plist->length());
        ASSERT_TRUE(viewers.back()->sendPacket(5, 0,
            ktptest::concat({ ktptest::varint(2), ktptest::varint(int64_t(dictionary.size())), dictionary })));
        // The first viewer's dialog is open and unanswered while the second viewer asks; the
        // second request must add a dialog and not replace the first.
        ASSERT_TRUE(pumpMainThreadUntil([&] { return delegate->askAuthDialogControllers().size() == size_t(index + 1); }));
    }
    // Finds a dialog by its message, so the test does not depend on the order of the delegate's
    // list. The pointer is borrowed from that list and must not be used once that dialog has been
    // answered.
    auto dialogFor = [&](const char* email) -> KTAAskAuthDialogController* {
        for (const auto& dialog : delegate->askAuthDialogControllers()) {
            if (dialog->window()->outlet<NSTextField>("m_messageLabel")->stringValue()
                == std::string(email) + " would like to observe your screen.")
                return dialog.get();
        }
        return nullptr;
    };
    KTAAskAuthDialogController* ann = dialogFor(emails[0]);
    KTAAskAuthDialogController* bob = dialogFor(emails[1]);
    ASSERT_TRUE(ann);
    ASSERT_TRUE(bob);
    EXPECT_TRUE(bob->window()->isVisible());
    // The viewer who came last is answered first. Were answers matched to viewers by order of
    // arrival, this refusal would go to the wrong one.
    ASSERT_TRUE(bob->window()->outlet<NSButton>("m_denyButton")->click());
    ktptest::Packet packet;
    ASSERT_TRUE(viewers[1]->receivePacket(&packet));
    EXPECT_EQ(packet.type, 6);
    EXPECT_EQ(packet.payload, ktptest::varint(-5));
    // Only the answered dialog has gone; the other is still open, and its viewer has not been
    // affected by the refusal.
    ASSERT_EQ(delegate->askAuthDialogControllers().size(), 1u);
    ASSERT_TRUE(ann->window()->isVisible());
    ASSERT_TRUE(ann->window()->outlet<NSButton>("m_allowButton")->click());
    // The first result read on this connection is 0. Had the earlier refusal been sent here as
    // well, -5 would come out first.
    ASSERT_TRUE(viewers[0]->receivePacket(&packet));
    EXPECT_EQ(packet.type, 6);
    EXPECT_EQ(packet.payload, ktptest::varint(0));
    EXPECT_TRUE(delegate->askAuthDialogControllers().empty());
    for (int descriptor : descriptors)
        close(descriptor);
}

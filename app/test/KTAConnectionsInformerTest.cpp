/*
 * Checks the window that lists a user's active remote connections: which clients get a row, what a
 * row shows, what its buttons send and how the window is sized and closed. Most tests build client
 * records, hand them to a recording agent through show(), which has the informer rebuild its rows,
 * and then read the views or the recorded calls. Alerts are answered by a responder that notes
 * their text and returns the fixture's answer. One test replaces the recording agent with a real
 * RPC client talking to a python service, and the last two have the toolkit lay out the rows on a
 * display. The session number, clock, text measurer and application are process-wide, so the
 * fixture sets them up and puts them back around each test.
 */
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "app/KTAAppDelegate.h"
#include "app/KTAConnectionsInformer.h"
#include "app/test/KTADrawnTestSupport.h"
#include "app/widgets/KTAColor.h"
#include "host/AppKit/NSImageView.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSDelayedPerform.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSScreen.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTimer.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/VHostWindowBridge.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSUserDefaults.h"
#include "host/Foundation/NSValue.h"
#include "host/base/VHostSettings.h"
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTAgentRPCClient.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VLogger.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestDesktopSession.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

VSmartPtr<VString> str(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// A null object, or a string without UTF-8 bytes, reads as "(null)". Building a std::string from a
// null pointer would be undefined behaviour.
std::string text(const VObject* object)
{
    const VString* string = vCast<VString>(object);
    return string && string->UTF8String() ? string->UTF8String() : "(null)";
}

// The last line of the log's memory holding the fragment, or empty.
std::string lastLogLine(const char* fragment)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    std::string found;
    // The loop runs to the end instead of stopping at the first hit, so a later line replaces an
    // earlier one. A null list skips the loop and gives the empty string.
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        std::string line = text(lines->rawObjectAtIndex(i));
        if (line.find(fragment) != std::string::npos)
            found = line;
    }
    return found;
}

VHostCGSessionInfo session(int32_t id, const char* name, const char* longName, int32_t uid)
{
    VHostCGSessionInfo info;
    info.sessionID = id;
    info.userName = name;
    info.uid = uid;
    info.longUserName = longName;
    info.onConsole = true;
    return info;
}

// Tests fill this by position, so the order of the fields is part of their meaning. Fields left
// off the end keep their defaults: { "a", "ktp", "cgssid_257", {}, "Ann", start } has no earlier
// duration and no user ID.
struct Client {
    std::string sessionID;
    std::string serviceType;
    std::string systemSessionID;
    std::vector<std::string> actions;
    std::string name;
    int64_t connectTS = 0;
    int64_t oldDuration = 0;
    std::string userID = std::string();
};

// Turns a Client into the dictionary form the agent hands out. An empty systemSessionID, name or
// userID leaves its key out altogether, so "" in a test means a missing value, not an empty one.
// The two numbers and the action list are written even when they are zero or empty.
VSmartPtr<VDictionary> record(const Client& client)
{
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(str(client.sessionID), VSTR("sessionID"));
    record->setObjectForKey(str(client.serviceType), VSTR("serviceType"));
    if (!client.systemSessionID.empty())
        record->setObjectForKey(str(client.systemSessionID), VSTR("systemSessionID"));
    if (!client.name.empty())
        record->setObjectForKey(str(client.name), VSTR("name"));
    if (!client.userID.empty())
        record->setObjectForKey(str(client.userID), VSTR("userID"));
    record->setIntegerForKey(client.connectTS, VSTR("connectTS"));
    record->setIntegerForKey(client.oldDuration, VSTR("oldSessionsDuration"));
    VSmartPtr<VMutableArray> actions = VMutableArray::array();
    for (const std::string& action : client.actions)
        actions->addObject(str(action));
    record->setObjectForKey(actions, VSTR("availableActions"));
    return record;
}

// The division drops the fraction of a second, so a duration measured from this value can read one
// second more than the number subtracted from it.
int64_t nowSeconds() { return monotonicMicroseconds().m_timeMCS / 1000000; }

}

class KTAConnectionsInformerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The application object is shared by the whole process, so state left by an earlier test
        // is cleared before this one adds its own name and delegate.
        app = NSApplication::sharedApplication();
        app->resetForTesting();
        app->setLocalizedNameForTesting("KantoroAgent");
        // A plain window stands in for the chat window's nib, which the chat button needs. It is
        // registered only when that name yields nothing yet, since SetUp runs again for each test.
        if (!NSNib::instantiate(KTChatWindowController::kNibName))
            (void)NSNib::registerNib(
                KTChatWindowController::kNibName, [] { return NSWindow::create(NSMakeRect(0, 0, 400, 300)); });
        // The three sessions cover the ways a session gets its label: alice has a long name, bob
        // has an empty one and is shown as "bob", and a number absent from this table, such as
        // 999, is shown as the raw "cgssid_999".
        ASSERT_TRUE(VHostCGSessionTable::write(
            { session(256, "root", "System Administrator", 0), session(257, "alice", "Alice Liddell", 501),
                session(258, "bob", "", 502) }));
        // This makes alice's session the current one. Clients with "cgssid_257" count as the
        // user's own, those with "cgssid_258" as belonging to someone else.
        VHostSettings::setSessionIDForTesting("257");
        VHostTextMeasurerFake::install();
        // On the test clock the refresh timer fires when a test advances the time, so no test has
        // to sleep for it.
        NSDelayedPerform::useTestClock();
        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        agent->setSettings(newObject<KTAgentSettings>(defaults));
        // The delegate is held by a raw pointer and owned by this fixture. TearDown must release
        // it, after the application has let go of it.
        delegate = new KTAAppDelegate;
        app->setDelegate(delegate);
        delegate->attachForTesting(agent, defaults);
        informer = std::make_unique<KTAConnectionsInformer>(agent.get());
        // Each alert is kept as "message / informative text / first button". The returned number
        // is the choice: with 0 the tests confirm, with 1 they cancel. The block captures this, so
        // TearDown has to remove it before the fixture is gone.
        VHostAlertPanel::setResponderForTesting([this](VHostAlert& alert) {
            alerts.push_back(alert.messageText + " / " + alert.informativeText + " / " + alert.buttons[0]);
            return answer;
        });
    }

    void TearDown() override
    {
        // The informer was given a bare pointer to the agent, so it is destroyed while the agent
        // member still holds the object.
        informer.reset();
        app->setDelegate(nullptr);
        delegate->release();
        VHostAlertPanel::setResponderForTesting(nullptr);
        VHostTextMeasurerFake::uninstall();
        NSDelayedPerform::resetForTesting();
        VHostSettings::setSessionIDForTesting("");
        app->resetForTesting();
    }

    // Replaces the whole client list and refreshes the informer. The calls recorded so far are
    // dropped at the end, so a test counts only what happens after its latest show(). The alerts
    // are not cleared and keep adding up.
    void show(const std::vector<Client>& clients)
    {
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        for (const Client& client : clients)
            list->addObject(record(client));
        agent->setRemoteClients(list);
        informer->updateState();
        agent->clearCalls();
    }

    // Finds a button by session and action name. Null means either that the session has no row or
    // that its row offers no such action, so a test that expects a button must not ignore it.
    NSButton* buttonOf(const std::string& sessionID, const std::string& action)
    {
        KTAConnectionsInformerItemView* row = informer->itemViewForSession(sessionID);
        if (!row)
            return nullptr;
        auto found = row->actionButtonsMap().find(action);
        return found == row->actionButtonsMap().end() ? nullptr : found->second.get();
    }

    NSApplication* app = nullptr;
    KTAAppDelegate* delegate = nullptr;
    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<MKTAgentDefaults> defaults;
    std::unique_ptr<KTAConnectionsInformer> informer;
    std::vector<std::string> alerts;
    int answer = 0;
};

TEST_F(KTAConnectionsInformerTest, WhichSessionsGetRows)
{
    // The seven clients separate the conditions for a row. The ktp and ktp_ft clients of session
    // 257 are shown, and so are the vnc clients of other sessions, even one whose session is
    // unknown. A ktp client of another session, an rdp client and a client without a session are
    // left out.
    show({ { "own-ktp", "ktp", "cgssid_257", { "disconnect" }, "Ann" },
        { "other-vnc", "vnc", "cgssid_258", {}, "" }, { "other-ktp", "ktp", "cgssid_258", {}, "Carl" },
        { "own-rdp", "rdp", "cgssid_257", {}, "Dora" }, { "no-session", "ktp_ft", "", {}, "Emil" },
        { "gone-vnc", "vnc", "cgssid_999", {}, "Fred" }, { "own-ft", "ktp_ft", "cgssid_257", {}, "Gus" } });
    std::vector<std::string> shown;
    // The session IDs are collected in list order, so the comparison below also checks that
    // filtering keeps the agent's order.
    for (int64_t index = 0; index < informer->clients()->count(); ++index)
        shown.push_back(text(vCast<VDictionary>(informer->clients()->rawObjectAtIndex(index))
                                 ->stringForKey(VSTR("sessionID"))
                                 .get()));
    EXPECT_EQ(shown, (std::vector<std::string> { "own-ktp", "other-vnc", "gone-vnc", "own-ft" }));
    std::vector<KTAConnectionsInformerItemView*> rows = informer->itemViews();
    ASSERT_EQ(rows.size(), 4u);
    // The session label has its text in all four rows, but its line takes up height, 14 points,
    // only where the session is not the user's own. A height of 0 hides the line for Ann and Gus.
    // The separator stands between rows, so the last row has none.
    struct Expect {
        const char* name;
        const char* session;
        const char* type;
        bool sessionLine;
        bool separator;
    } expected[] = {
        { "Ann", "Connected to: Alice Liddell", "ZIRA", false, true },
        { "Unnamed user", "Connected to: bob", "VNC", true, true },
        { "Fred", "Connected to: cgssid_999", "VNC", true, true },
        { "Gus", "Connected to: Alice Liddell", "File Transfer", false, false },
    };
    for (size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(rows[index]->nameLabel()->stringValue(), expected[index].name);
        EXPECT_EQ(rows[index]->sessionNameLabel()->stringValue(), expected[index].session);
        EXPECT_EQ(rows[index]->typeLabel()->stringValue(), expected[index].type);
        EXPECT_EQ(rows[index]->sessionNameHeight(), expected[index].sessionLine ? 14 : 0);
        EXPECT_EQ(rows[index]->haveSeparator(), expected[index].separator);
        EXPECT_EQ(rows[index]->machineUIDLabel()->stringValue(), "");
    }
    // The last shown row pins the bottom of the list.
    ASSERT_FALSE(informer->listConstraints().empty());
    EXPECT_EQ(informer->listConstraints().back()->visualFormat(), "V:[itemView]-(>=0)-|");
    EXPECT_EQ(informer->listConstraints().back()->firstItem(), rows.back());

    // A row that goes away leaves the list; one that stays keeps its view.
    show({ { "own-ft", "ktp_ft", "cgssid_257", {}, "Gus" } });
    ASSERT_EQ(informer->itemViews().size(), 1u);
    // The earlier pointers are still in rows, but three of those views have left the list.
    // Comparing the last one is enough to show that Gus's view was reused and not rebuilt.
    EXPECT_EQ(informer->itemViews()[0], rows.back());
    EXPECT_EQ(informer->itemsView()->subviews().size(), 1u);
    EXPECT_FALSE(informer->itemViews()[0]->haveSeparator());
}

TEST_F(KTAConnectionsInformerTest, ServiceTypeTexts)
{
    struct Case {
        const char* type;
        const char* shown;
    } cases[] = { { "vnc", "VNC" }, { "rdp", "RDP" }, { "ssh", "SSH" }, { "ktp", "ZIRA" },
        { "ktp_ft", "File Transfer" }, { "telnet", "Unknown (telnet)" } };
    for (const Case& test : cases)
        EXPECT_EQ(KTAConnectionsInformer::serviceTypeString(str(test.type).get()), test.shown);
    // A null type falls into the unknown case too, with "(null)" where the raw type would stand.
    EXPECT_EQ(KTAConnectionsInformer::serviceTypeString(nullptr), "Unknown ((null))");
}

TEST_F(KTAConnectionsInformerTest, DurationsCountOnAndTheTimerRefreshesThem)
{
    // 3725 seconds are 3600 + 2 * 60 + 5, hence 1:02:05. The second client adds its earlier
    // sessions to the present one: 90060 + 1 = 90061 seconds, hence 25:01:01, so the hours run
    // past 24 and do not turn into days.
    show({ { "a", "ktp", "cgssid_257", {}, "Ann", nowSeconds() - 3725 },
        { "b", "ktp", "cgssid_257", {}, "Bea", nowSeconds() - 1, 90060 } });
    std::string first = informer->itemViewForSession("a")->durationLabel()->stringValue();
    // A second may pass between building the record and drawing the label, so the next value is
    // accepted as well.
    EXPECT_TRUE(first == "1:02:05" || first == "1:02:06") << first;
    std::string second = informer->itemViewForSession("b")->durationLabel()->stringValue();
    EXPECT_TRUE(second == "25:01:01" || second == "25:01:02") << second;
    ASSERT_TRUE(informer->updateTimer());
    EXPECT_TRUE(informer->updateTimer()->isValid());
    EXPECT_EQ(informer->updateTimer()->timeInterval(), 1.0);
    // The timer rewrites the durations each second.
    informer->itemViewForSession("a")->durationLabel()->setStringValue("");
    // The label was emptied first, so text in it can only come from the timer. Going through this
    // twice shows that the timer repeats and does not fire just once.
    NSDelayedPerform::advanceClockForTesting(1.0);
    EXPECT_NE(informer->itemViewForSession("a")->durationLabel()->stringValue(), "");
    informer->itemViewForSession("a")->durationLabel()->setStringValue("");
    NSDelayedPerform::advanceClockForTesting(1.0);
    EXPECT_NE(informer->itemViewForSession("a")->durationLabel()->stringValue(), "");
    // A null list leaves no timer.
    agent->setRemoteClients(nullptr);
    informer->updateState();
    EXPECT_FALSE(informer->updateTimer());
    // Dropping the timer object is not enough; nothing may be left in the queue that would still
    // fire for it.
    EXPECT_EQ(NSDelayedPerform::pendingCount(), 0u);
}

TEST_F(KTAConnectionsInformerTest, ButtonsWithStatesAndTooltips)
{
    show({ { "a", "ktp", "cgssid_257",
        { "disconnect", "soundEnable", "printersDisable", "observe", "bogus", "control", "chat", "soundDisable",
            "printersEnable" },
        "Ann" } });
    KTAConnectionsInformerItemView* row = informer->itemViewForSession("a");
    ASSERT_TRUE(row);
    // State 0 belongs to the two actions that enable something, which means it is off at present;
    // the others have state 1. The images of observe and control are crossed over on purpose of
    // this check: observe carries the control image and control the observe image, while the
    // tooltips follow the action. Chat is the one wider button.
    struct Expect {
        const char* key;
        const char* image;
        const char* tooltip;
        int state;
        double width;
    } expected[] = {
        { "disconnect", "CIDisconnectTemplate", "Disconnect", 1, 18 },
        { "soundEnable", "CISoundTemplate", "Enable Sound", 0, 18 },
        { "printersDisable", "CIPrintersTemplate", "Disable Printers", 1, 18 },
        { "observe", "CIControlTemplate", "Force Observe", 1, 18 },
        { "control", "CIObserveTemplate", "Allow Control", 1, 18 },
        { "chat", "CIChatTemplate", "Open Chat", 1, 22 },
        { "soundDisable", "CISoundTemplate", "Disable Sound", 1, 18 },
        { "printersEnable", "CIPrintersTemplate", "Enable Printers", 0, 18 },
    };
    // Nine actions go in and eight buttons come out. The unknown "bogus" is skipped without
    // leaving a gap, and the rest keep the order of the action list.
    ASSERT_EQ(row->actionButtons().size(), std::size(expected));
    for (size_t index = 0; index < std::size(expected); ++index) {
        SCOPED_TRACE(expected[index].key);
        NSButton* button = row->actionButtons()[index];
        // The ordered list and the map by action must hand out the same button object, since
        // clicks are found through one and layout through the other.
        EXPECT_EQ(button, buttonOf("a", expected[index].key));
        EXPECT_EQ(button->imageName(), expected[index].image);
        EXPECT_EQ(button->toolTip(), expected[index].tooltip);
        EXPECT_EQ(button->state(), expected[index].state);
        EXPECT_EQ(button->frame().size.width, expected[index].width);
        EXPECT_FALSE(button->isBordered());
        EXPECT_EQ(button->actionName(), "itemAction:");
    }
    // Another session's row would have no disconnect button.
    auto other = std::make_shared<KTAConnectionsInformerItemView>();
    VSmartPtr<VMutableArray> actions = VMutableArray::array();
    actions->addObject(VSTR("disconnect"));
    actions->addObject(VSTR("chat"));
    // The false argument marks the row as another session's. The action list still offers
    // disconnect, so it is this flag alone that removes the button.
    other->setupButtonsWithAvailableActions(actions.get(), false);
    EXPECT_EQ(other->actionButtonsMap().count("disconnect"), 0u);
    EXPECT_EQ(other->actionButtonsMap().count("chat"), 1u);
}

TEST_F(KTAConnectionsInformerTest, ClicksConfirmAndSend)
{
    informer->window()->orderFront();
    // Client b has neither a name nor a user ID. Its alert has to fall back to "Unnamed user", and
    // its chat button has to work without those details.
    show({ { "a", "ktp", "cgssid_257", { "disconnect", "soundEnable", "chat" }, "Ann", 0, 0, "user-7" },
        { "b", "ktp", "cgssid_257", { "disconnect", "chat" }, "" } });
    // Cancel sends nothing.
    answer = 1;
    // click() reports that the button took the click, which is true even when the alert is then
    // cancelled. Whether anything was sent shows in the agent's calls.
    EXPECT_TRUE(buttonOf("a", "disconnect")->click());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Active Connections / This will disconnect Ann. Continue? / Disconnect");
    EXPECT_EQ(agent->countOf("sessionAction"), 0u);
    // Confirmed, it sends the action with no parameter.
    answer = 0;
    EXPECT_TRUE(buttonOf("b", "disconnect")->click());
    EXPECT_EQ(alerts.back(), "Active Connections / This will disconnect Unnamed user. Continue? / Disconnect");
    auto calls = agent->callsNamed("sessionAction");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0].first.get()), "b");
    EXPECT_EQ(text(calls[0].second.get()), "disconnect");
    EXPECT_FALSE(calls[0].third);
    // Other actions go at once.
    EXPECT_TRUE(buttonOf("a", "soundEnable")->click());
    calls = agent->callsNamed("sessionAction");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(text(calls[1].second.get()), "soundEnable");
    // Chat opens the chat with the party and sends nothing.
    EXPECT_TRUE(buttonOf("a", "chat")->click());
    EXPECT_TRUE(delegate->chatWindowController()->window()->isVisible());
    EXPECT_TRUE(buttonOf("b", "chat")->click());
    // The count is still the two from the disconnect and the sound action, so neither chat click
    // reached the agent.
    EXPECT_EQ(agent->countOf("sessionAction"), 2u);
}

TEST_F(KTAConnectionsInformerTest, ClosingTheWindow)
{
    NSWindow* window = informer->window();
    EXPECT_EQ(window->level(), 103);
    EXPECT_EQ(window->collectionBehavior(), 257u);
    EXPECT_EQ(window->styleMask(), 7u);
    EXPECT_EQ(window->title(), "Active Connections");
    EXPECT_EQ(window->delegate(), informer.get());

    // Nothing to disconnect: a click miniaturises, termination closes.
    show({ { "v", "vnc", "cgssid_258", {}, "Vic" } });
    // The argument tells who is asking: the window itself stands for a click on its close button,
    // null for the application's termination.
    EXPECT_FALSE(informer->windowShouldClose(window));
    EXPECT_TRUE(window->isMiniaturized());
    EXPECT_TRUE(informer->windowShouldClose(nullptr));
    EXPECT_TRUE(alerts.empty());

    // With own sessions: confirm, then only this session's are disconnected.
    show({ { "own", "ktp", "cgssid_257", { "disconnect" }, "Ann" },
        { "vnc", "vnc", "cgssid_258", { "disconnect" }, "Vic" } });
    answer = 1;
    EXPECT_FALSE(informer->windowShouldClose(window));
    EXPECT_EQ(alerts.back(),
        "Active Connections / This will disconnect all active sessions. Continue? / Disconnect All");
    EXPECT_EQ(agent->countOf("sessionAction"), 0u);
    answer = 0;
    // Once the alert is confirmed, the close goes ahead and the disconnects have been sent by the
    // time this returns.
    EXPECT_TRUE(informer->windowShouldClose(nullptr));
    auto calls = agent->callsNamed("sessionAction");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0].first.get()), "own");
    EXPECT_EQ(text(calls[0].second.get()), "disconnect");
}

// With no one to answer the confirmations, neither a row's Disconnect nor
// closing the window disconnects anyone.
TEST_F(KTAConnectionsInformerTest, UnansweredConfirmationsDisconnectNobody)
{
    VHostAlertPanel::setResponderForTesting(nullptr);
    informer->window()->orderFront();
    show({ { "own", "ktp", "cgssid_257", { "disconnect" }, "Ann" } });
    // The refusal counter belongs to the process, not to this test, so only its growth can be
    // compared.
    uint64_t refusals = VHostInteraction::refusalCount();
    EXPECT_TRUE(buttonOf("own", "disconnect")->click());
    EXPECT_FALSE(informer->windowShouldClose(informer->window()));
    EXPECT_FALSE(informer->windowShouldClose(nullptr));
    // One refusal for each question asked: the row's button, the close button and termination.
    // Termination is held back as well, because an unanswered alert counts as not confirmed.
    EXPECT_EQ(VHostInteraction::refusalCount(), refusals + 3);
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(VHostInteraction::lastRefusal(), "the alert \"Active Connections\"");
    EXPECT_EQ(agent->countOf("sessionAction"), 0u);
}

TEST_F(KTAConnectionsInformerTest, TheMiniaturiseButtonFollowsTheUserDefault)
{
    NSString* key = NSString::createWithString(u"connInformerDisallowMiniaturization");
    NSNumber* yes = NSNumber::createWithBool(true);
    // The default has to be in place before an informer is built. The fixture's own was made in
    // SetUp without it, so the test builds a second one.
    NSUserDefaults::standardUserDefaults()->setObjectForKey(yes, key);
    auto locked = std::make_unique<KTAConnectionsInformer>(agent.get());
    // The usual mask is 7; here the part worth 4 is missing, and with it the window's ability to
    // miniaturise.
    EXPECT_EQ(locked->window()->styleMask(), 3u);
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(record({ "v", "vnc", "cgssid_258", {}, "Vic" }));
    agent->setRemoteClients(list);
    locked->updateState();
    EXPECT_FALSE(locked->windowShouldClose(locked->window()));
    // The informer still asks the window to miniaturise, but a window without that style ignores
    // the request and stays open as it is.
    EXPECT_EQ(locked->window()->miniaturizeRequestCount(), 1);
    EXPECT_FALSE(locked->window()->isMiniaturized());
    // User defaults are shared by the process, so the key is removed again or later informers
    // would be built locked too. The checks above are EXPECTs, which lets a failing run reach this
    // cleanup.
    NSUserDefaults::standardUserDefaults()->removeObjectForKey(key);
    yes->release();
    key->release();
}

TEST_F(KTAConnectionsInformerTest, TheWindowSitsBottomRightWithAListOfAtMost140Points)
{
    NSRect visible = NSScreen::mainScreen().visibleFrame();
    EXPECT_EQ(NSHeight(visible), NSHeight(NSScreen::mainScreen().frame()) - 25);
    show({ { "a", "ktp", "cgssid_257", {}, "Ann" } });
    NSRect frame = informer->window()->frame();
    double row = informer->itemViews()[0]->fittingHeight();
    // The window is 300 points wide, flush with the right and lower edges of the visible frame,
    // and 22 points taller than its list.
    EXPECT_TRUE(NSEqualRects(frame, NSMakeRect(NSMaxX(visible) - 300, NSMinY(visible), 300, row + 22)));
    EXPECT_EQ(informer->scrollView()->contentView()->scrolledPoint().y, 0);
    // The debug log names the frame it set, numbers and all.
    char expected[128];
    // The expected text is built with %g, which prints a whole number as "300" and not
    // "300.000000"; the log has to use the same form to match.
    snprintf(expected, sizeof expected, "setting frame to {{%g, %g}, {%g, %g}}", NSMaxX(visible) - 300,
        NSMinY(visible), 300.0, row + 22);
    EXPECT_NE(lastLogLine("setting frame to").find(expected), std::string::npos) << lastLogLine("setting frame to");

    show({ { "a", "ktp", "cgssid_257", {}, "Ann" }, { "b", "vnc", "cgssid_258", {}, "Bea" },
        { "c", "ktp", "cgssid_257", {}, "Cid" } });
    double total = NSHeight(informer->itemsView()->bounds());
    // The check below means something only if three rows really are higher than the limit, so the
    // test stops here if they are not.
    ASSERT_GT(total, 140);
    EXPECT_EQ(NSHeight(informer->window()->frame()), 140 + 22);
    // Coordinates grow upwards, so the top of the list is at its largest y. With a total of 171,
    // say, the list has to be scrolled to 31 for the upper 140 points to show.
    EXPECT_EQ(informer->scrollView()->contentView()->scrolledPoint().y, total - 140);
    // The first row is at the top of the list.
    EXPECT_EQ(NSMaxY(informer->itemViews()[0]->frame()), total);
}

namespace {

// Sends the RPC client to one given socket path, so it meets the service this test starts and not
// another one. Each call makes a new endpoint object for the same path.
class FixedEndpoint : public KTAgentDaemonEndpoint {
    V_OBJECT(FixedEndpoint, KTAgentDaemonEndpoint)
public:
    explicit FixedEndpoint(const std::string& path) : m_path(path) { }
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

}

// The python3 stand-in service pushes a session that began 3725 s ago on
// the shared monotonic clock; the informer's row counts from there, and its
// Disconnect reaches the service as the service reads it.
TEST_F(KTAConnectionsInformerTest, APythonServicesSessionAndItsDisconnect)
{
    std::string stamp;
    // end='' keeps the output a bare number, because it is pasted into the JSON below as the value
    // of connectTS.
    ASSERT_EQ(runTestCommand({ testPython(), "-c", "import time; print(int(time.monotonic()) - 3725, end='')" }, &stamp),
        0);
    std::string socketPath = VHostSettings::root() + "/service.sock";
    std::string messages = R"([{"msg": "updateState", "isRunning": true, "connectionState": 2, "remoteClients": [)"
                           R"({"sessionID": "s-1", "serviceType": "ktp", "systemSessionID": "cgssid_257", )"
                           R"("name": "Ann", "connectTS": )"
        + stamp + R"(, "oldSessionsDuration": 0, "availableActions": ["disconnect", "chat"]}]}])";
    VTestChildProcess service({ testPython(), KT_RPC_SERVICE_SCRIPT, socketPath, messages, "30" }, {},
        VHostSettings::root() + "/service.log");
    // The client is started only after the service reports that it is listening, so the socket is
    // there when it connects.
    ASSERT_TRUE(waitUntil([&] { return service.output().find("listening") != std::string::npos; }, 30.0));
    VSmartPtr<KTAgentRPCClient> client = newObject<KTAgentRPCClient>(newObject<FixedEndpoint>(socketPath),
        str("unix:///tmp/agent_gui.sock"), false, str("task"), defaults, nullptr);
    client->startSession();
    // The state 2 comes from the pushed message, which also carries the client list. The wait
    // pumps the main thread so that the client's work there can run meanwhile.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return client->connectionState() == 2; }, 30.0)) << service.output();

    // This informer reads from the RPC client, not from the recording agent. It is declared after
    // the client and so destroyed before it, which keeps its bare pointer valid.
    KTAConnectionsInformer served(client.get());
    served.updateState();
    std::vector<KTAConnectionsInformerItemView*> rows = served.itemViews();
    ASSERT_EQ(rows.size(), 1u);
    std::string shown = rows[0]->durationLabel()->stringValue();
    EXPECT_TRUE(shown == "1:02:05" || shown == "1:02:06") << shown;
    answer = 0;
    KTAConnectionsInformerItemView* row = rows[0];
    ASSERT_TRUE(row->actionButtonsMap().count("disconnect"));
    EXPECT_TRUE(served.window() != nullptr);
    // The action is called directly with the button as its sender. From that button the informer
    // has to work out both the session, "s-1", and the action, "disconnect", that the service
    // logs.
    served.itemAction(row->actionButtonsMap().at("disconnect").get());
    EXPECT_TRUE(pumpMainThreadUntil(
        [&] { return service.output().find("\"msg\": \"sessionAction\"") != std::string::npos; }, 30.0));
    client->stopSession();
    int status = -1;
    ASSERT_TRUE(service.waitForExit(30.0, &status));
    std::string output = service.output();
    EXPECT_EQ(status, 0) << output;
    // The match covers the complete message up to the line's end, so an extra key, such as a
    // parameter, would make it fail.
    EXPECT_NE(output.find("recv {\"action\": \"disconnect\", \"msg\": \"sessionAction\", \"sessionID\": \"s-1\"}\n"),
        std::string::npos)
        << output;
}

TEST_F(KTAConnectionsInformerTest, RowColoursFollowTheTheme)
{
    struct Case {
        const char* appearance;
        const char* icon;
        bool dark;
    } cases[] = { { "light", "CIUser", false }, { "dark", "CIUserDark", true } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.appearance);
        // The appearance is set before the row is built, so the row takes its icon and label
        // colours from that theme.
        VHostSettings::setAppearanceForTesting(test.appearance);
        KTAConnectionsInformerItemView row;
        EXPECT_EQ(row.iconView()->imageName(), test.icon);
        EXPECT_EQ(row.sessionNameLabel()->textColor(), KTAColor::informerSecondLineLabelColor());
        EXPECT_EQ(row.typeLabel()->textColor(),
            test.dark ? KTAColor::informerSecondLineLabelColor() : NSColor::darkGrayColor());
        EXPECT_EQ(row.durationLabel()->textColor(), test.dark ? NSColor::lightGrayColor() : NSColor::darkGrayColor());
        EXPECT_EQ(row.nameLabel()->textColor(), NSColor::labelColor());
        // The separator is one line a point above the bottom, 8 points in.
        row.setFrame(NSMakeRect(0, 0, 300, 57));
        row.setHaveSeparator(true);
        row.display();
        // A single drawing operation is expected, the separator. Its ends follow from the frame: 8
        // points in from the left, and 300 - 8 = 292 at the right.
        ASSERT_EQ(row.displayList().size(), 1u);
        EXPECT_EQ(row.displayList()[0].kind, NSDrawOperation::kStrokeLine);
        EXPECT_EQ(row.displayList()[0].from.x, 8);
        EXPECT_EQ(row.displayList()[0].from.y, 1);
        EXPECT_EQ(row.displayList()[0].to.x, 292);
        EXPECT_EQ(row.displayList()[0].color, KTAColor::informerSeparatorColor());
    }
    // The appearance is process-wide, so the light one is put back for the tests that follow.
    VHostSettings::setAppearanceForTesting("light");
}

namespace {

// The list drawn on a display of the test's own: its rows laid out by the
// toolkit from their constraints, each control inside the window.
class KTAConnectionsInformerDrawnTest : public KTADrawnTest<KTAConnectionsInformerTest> { };

}

// The window keeps the height its list asks for (the frames the toolkit
// gives come back into the list, which sizes the window from them: that
// must settle, not grow pass after pass), and every control of the rows,
// the Disconnect button among them, lies inside it, the line of a row
// without a session name drawn nowhere, and the toolkit finds nothing to
// warn of (a held container once measured as less than its least size). The
// second list keeps the first row
// and takes its chat button away: a row laid out once keeps no larger height
// for it. The buttons keep their images' widths at the right edge, and in
// the fresh list the open room of a row's second line lies between the
// running time and the buttons.
TEST_F(KTAConnectionsInformerDrawnTest, TheRowsLieInsideTheWindowAndItsHeightSettles)
{
    // The cases run in order on the same informer, and the second depends on the first having laid
    // out row "a" with its chat button.
    struct Case {
        std::vector<Client> clients;
    } cases[] = { { { { "a", "ktp", "cgssid_257", { "disconnect", "chat" }, "Ann" } } },
        { { { "a", "ktp", "cgssid_257", { "disconnect" }, "Ann" }, { "b", "vnc", "cgssid_258", {}, "Bea" } } } };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.clients.size());
        informer->window()->orderFront();
        show(test.clients);
        NSWindow* window = informer->window();
        // The expected height is the window's own 22 points plus the full height of the rows. The
        // limit of 140 points is not applied, so a case added here has to keep its list below
        // that.
        double expected = 22;
        for (KTAConnectionsInformerItemView* row : informer->itemViews())
            expected += row->fittingHeight();
        // The deadline keeps a layout that never settles from hanging the test. The wait then
        // simply ends, and the faults that remain fail the comparison below.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto settled = [&] { return bridge->layoutFaults(*window).empty(); };
        bridge->runUntil([&] { return settled() || std::chrono::steady_clock::now() > deadline; });
        // More passes of the display loop change nothing.
        int passes = 0;
        // The condition becomes true on its 201st call, which gives a height that creeps up with
        // each pass ample room to show itself.
        bridge->runUntil([&] { return ++passes > 200; });
        EXPECT_EQ(NSHeight(window->frame()), expected);
        EXPECT_EQ(bridge->layoutFaults(*window), std::vector<std::string> {});
        EXPECT_EQ(bridge->toolkitWarnings(), std::vector<std::string> {});
        ASSERT_TRUE(buttonOf("a", "disconnect"));
        for (KTAConnectionsInformerItemView* row : informer->itemViews()) {
            const std::vector<NSButton*>& buttons = row->actionButtons();
            if (buttons.empty())
                continue;
            NSView* buttonsView = buttons.front()->superview();
            EXPECT_EQ(NSMaxX(buttonsView->frame()), NSWidth(row->frame()) - 10);
            // Comparing addresses works because test is a reference into cases; with a copy the
            // condition would never hold. The second case is left out, since its row "a" is a
            // reused one.
            if (&test == &cases[0]) {
                EXPECT_GT(NSMinX(buttonsView->frame()) - NSMaxX(row->durationLabel()->frame()), 10);
            }
            for (NSButton* button : buttons)
                EXPECT_EQ(NSWidth(button->frame()), button->identifier() == "chat" ? 22 : 18) << button->identifier();
        }
        window->orderOut();
    }
}

// A row the list reuses is drawn as a fresh row of the same content: a row
// whose chat button went away gives its room back to the open gap, not to
// its service label, and every row's Disconnect button keeps its image's
// width however the rows came and went before.
TEST_F(KTAConnectionsInformerDrawnTest, AReusedRowIsDrawnAsAFreshRowOfTheSameContent)
{
    using Clients = std::vector<Client>;
    Client chatting { "a", "ktp", "cgssid_257", { "disconnect", "chat" }, "Ann" };
    // These rows differ in nothing but their session ID, so their widths can be compared with each
    // other directly.
    auto plain = [](const char* id) { return Client { id, "ktp", "cgssid_257", { "disconnect" }, "Ann" }; };
    NSWindow* window = informer->window();
    window->orderFront();
    // Shows a list, waits until the layout has no faults and then runs 40 more passes, so the
    // widths are read from a layout at rest.
    auto drawn = [&](const Clients& clients) {
        show(clients);
        settle([&] { return bridge->layoutFaults(*window).empty(); });
        int passes = 0;
        bridge->runUntil([&] { return ++passes > 40; });
    };
    // The widths of a row's service label, buttons and Disconnect button.
    auto widths = [&](const std::string& sessionID) {
        // The three widths are joined into one string, so a failed comparison prints them
        // together. A missing row or button gives "no row" and avoids reaching through a null
        // pointer.
        KTAConnectionsInformerItemView* row = informer->itemViewForSession(sessionID);
        NSButton* disconnect = buttonOf(sessionID, "disconnect");
        if (!row || !disconnect)
            return std::string("no row");
        char text[64];
        snprintf(text, sizeof text, "%g %g %g", NSWidth(row->typeLabel()->frame()),
            NSWidth(disconnect->superview()->frame()), NSWidth(disconnect->frame()));
        return std::string(text);
    };
    drawn({ plain("f") });
    // The reference is taken before another row has been shown, from a session ID that none of the
    // cases use.
    std::string fresh = widths("f");
    // Each case is a sequence of lists, and only the rows of its last list are measured. The
    // earlier steps are there to leave traces in the views that are reused.
    struct Case {
        const char* name;
        std::vector<Clients> steps;
    } cases[] = {
        { "the chat button went away", { { chatting }, { plain("a") } } },
        { "a second viewer came", { { plain("a") }, { plain("a"), plain("b") } } },
        { "two viewers at once", { { plain("a"), plain("b") } } },
        { "the first of two left", { { plain("a"), plain("b") }, { plain("b") } } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        for (const Clients& step : test.steps)
            drawn(step);
        for (const Client& client : test.steps.back())
            EXPECT_EQ(widths(client.sessionID), fresh) << client.sessionID;
        EXPECT_EQ(bridge->layoutFaults(*window), std::vector<std::string> {});
        // Going back to "f" alone takes rows "a" and "b" out of the list, so the next case does
        // not start with views left by this one.
        drawn({ plain("f") });
    }
    window->orderOut();
}

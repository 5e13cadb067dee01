/*
 * Works the access-list editor as a user would and checks two results: the rows the table shows
 * and the property dictionaries sent to the agent. The list and the teams are set on the agent
 * first, then open() builds the editor and attaches it as a sheet to the parent window. From there
 * sheet() gives what the editor itself has put up, the requester for adding or the alert for
 * removing. The later tests reuse this fixture on a real display, where an outside driver finds
 * windows by title and rows by name.
 */
#include "app/KTAUsersEditor.h"

#include "app/test/KTADrawnTestSupport.h"
#include "app/test/KTAEditorTestSupport.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "host/AppleEvents/VHostCommandRunner.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"

#include <chrono>
#include <functional>

namespace {

// Builds one entry of the teams array: the uid is what the access list stores, the name is what
// the row shows. An empty name is kept as an empty string, and the row then falls back to the uid.
VSmartPtr<VDictionary> team(const char* uid, const char* name)
{
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    entry->setObjectForKey(VString::stringWithUTF8String(uid), VSTR("uid"));
    entry->setObjectForKey(VString::stringWithUTF8String(name), VSTR("name"));
    return entry;
}

class KTAUsersEditorTest : public KTAEditorTest {
protected:
    // Makes a new editor, so a test may call it again once the earlier sheet has ended. A failed
    // ASSERT leaves this helper but not the calling test. The code the sheet ends with is appended
    // to codes, where tests read how the editor was closed.
    void open()
    {
        editor = std::make_unique<KTAUsersEditor>(agent);
        ASSERT_TRUE(editor->window());
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { codes.push_back(code); }));
    }
    // The editor goes first, while the agent it was built on still stands. The command runner is a
    // static setting, so it is put back here or a test's recorder would still be in place for the
    // next test.
    void TearDown() override
    {
        editor.reset();
        VHostCommandRunner::setForTesting(nullptr);
        KTAEditorTest::TearDown();
    }
    VeTableView* table() const { return editor->window()->outlet<VeTableView>("m_aclTableView"); }
    NSSegmentedControl* control() const { return editor->window()->outlet<NSSegmentedControl>("m_aclTableControl"); }
    NSButton* button(const char* name) const { return editor->window()->outlet<NSButton>(name); }
    // Reads the text through the table's own column, so a test compares what is shown and not what
    // the agent stores; for a team the two differ.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> list;
        for (int row = 0; row < table()->numberOfRows(); ++row)
            list.push_back(table()->textAt(KTAUsersEditor::kColumn, row));
        return list;
    }
    // Null when the editor has no sheet up, which is how tests see that a requester or an alert
    // has closed.
    NSWindow* sheet() const { return editor->window()->attachedSheet(); }
    // Adds through the requester, typed and confirmed with Return.
    void add(const std::string& email)
    {
        // Segment 0 adds and segment 1 removes.
        ASSERT_TRUE(control()->clickSegment(0));
        ASSERT_TRUE(editor->requester());
        auto* field = sheet()->outlet<NSDelegatingTextField>("m_emailField");
        ASSERT_TRUE(field);
        NSButton* addButton = sheet()->outlet<NSButton>("m_addButton");
        ASSERT_TRUE(field->typeText(email));
        EXPECT_TRUE(addButton->isEnabled());
        EXPECT_TRUE(field->pressReturn());
        // The requester must be gone here, as a further add() opens its own.
        EXPECT_EQ(sheet(), nullptr);
    }

    std::unique_ptr<KTAUsersEditor> editor;
};

}

TEST_F(KTAUsersEditorTest, AddingStartsAListAndKeepsDuplicates)
{
    open();
    EXPECT_TRUE(rows().empty());
    add("alice@example.com");
    // Each add sends one dictionary, so the index in sentProps() is the number of the edit,
    // counted from 0.
    VSmartPtr<VDictionary> first = sentProps().at(0);
    EXPECT_EQ(texts(first->objectForKey(kKTAgentACL).get()), std::vector<std::string>{ "alice@example.com" });
    add("alice@example.com");
    // The second edit carries the whole list and not just the new address, so the first one must
    // already have been taken into it.
    EXPECT_EQ(texts(sentProps().at(1)->objectForKey(kKTAgentACL).get()),
        (std::vector<std::string>{ "alice@example.com", "alice@example.com" }));
    EXPECT_EQ(rows(), (std::vector<std::string>{ "alice@example.com", "alice@example.com" }));
    // An empty field keeps Add off, from the start; Cancel adds nothing.
    ASSERT_TRUE(control()->clickSegment(0));
    auto* field = sheet()->outlet<NSDelegatingTextField>("m_emailField");
    EXPECT_FALSE(sheet()->outlet<NSButton>("m_addButton")->isEnabled());
    // Return must not get round the disabled Add button: the requester stays up.
    EXPECT_TRUE(field->pressReturn());
    ASSERT_TRUE(sheet());
    // Typing and then clearing reaches the empty field through an edit, which has to switch Add
    // off again; the check above covered the field's first state.
    ASSERT_TRUE(field->typeText("x"));
    ASSERT_TRUE(field->typeText(""));
    EXPECT_FALSE(sheet()->outlet<NSButton>("m_addButton")->isEnabled());
    EXPECT_TRUE(field->pressReturn());
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->outlet<NSTextField>("m_label")->stringValue(), "Enter your Kantoro account e-mail or Team ID:");
    ASSERT_TRUE(sheet()->outlet<NSButton>("m_cancelButton")->click());
    // The two come from the two add() calls, so neither the refused Returns nor Cancel sent
    // anything.
    EXPECT_EQ(sentProps().size(), 2u);
}

TEST_F(KTAUsersEditorTest, TeamsShowTheirNameAndTheAlertNamesThemPlainly)
{
    set(kKTAgentACL, strings({ "bob@example.com", "T1", "T2" }));
    VSmartPtr<VMutableArray> teams = VMutableArray::array();
    teams->addObject(team("T1", "Design"));
    teams->addObject(team("T2", ""));
    set(kKTAgentTeams, teams);
    open();
    // T1 has a name and shows it, T2 has an empty one and shows its uid, and the address matches
    // no team and stands as it is.
    EXPECT_EQ(rows(), (std::vector<std::string>{ "bob@example.com", "Team \"Design\"", "Team \"T2\"" }));
    // Nothing is selected after opening, so there is nothing to remove until a row is picked.
    EXPECT_FALSE(control()->isEnabledForSegment(1));
    table()->selectRow(1);
    EXPECT_TRUE(control()->isEnabledForSegment(1));

    struct Case {
        int row;
        const char* title;
        const char* message;
    } cases[] = { { 1, "Remove team from access list", "Remove Design from access list?" },
        { 0, "Remove user from access list", "Remove bob@example.com from access list?" } };
    // The alternate button declines, so the list stays whole and the row numbers hold for the next
    // case. The alert says Design where the row says Team "Design", and its title tells a team
    // from a user.
    for (const Case& item : cases) {
        table()->selectRow(item.row);
        ASSERT_TRUE(control()->clickSegment(1));
        ASSERT_TRUE(sheet());
        EXPECT_EQ(sheet()->outlet<NSTextField>("messageText")->stringValue(), item.title);
        EXPECT_EQ(sheet()->outlet<NSTextField>("informativeText")->stringValue(), item.message);
        ASSERT_TRUE(sheet()->outlet<NSButton>("alternateButton")->click());
    }
    EXPECT_TRUE(sentProps().empty());

    // Delete on the table asks too; Remove takes the row out.
    table()->selectRow(1);
    table()->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, VeTableView::kDeleteKeyCode));
    table()->keyUp(NSEvent::keyEvent(NSEvent::kKeyUp, VeTableView::kDeleteKeyCode));
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->outlet<NSButton>("defaultButton")->title(), "Remove");
    ASSERT_TRUE(sheet()->outlet<NSButton>("defaultButton")->click());
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    // The list holds uids, so what remains is "T2" and not the "Team "T2"" of its row.
    EXPECT_EQ(texts(props->objectForKey(kKTAgentACL).get()), (std::vector<std::string>{ "bob@example.com", "T2" }));
}

TEST_F(KTAUsersEditorTest, AStateUpdateClosesTheRequesterAndTheHubEnablesTheTable)
{
    open();
    ASSERT_TRUE(control()->clickSegment(0));
    ASSERT_TRUE(sheet()->outlet<NSDelegatingTextField>("m_emailField")->typeText("carol@example.com"));
    // The state changes while an address is typed but not confirmed. The requester must close and
    // drop the address, so nothing is sent.
    update(kKTAgentStateDirectOnly);
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(editor->requester(), nullptr);
    EXPECT_TRUE(sentProps().empty());
    EXPECT_FALSE(table()->isEnabled());
    EXPECT_FALSE(control()->isEnabled());
    // A disabled control refuses the click, so no requester can be opened in this state.
    EXPECT_FALSE(control()->clickSegment(0));
    update(kKTAgentStateConnected);
    EXPECT_TRUE(table()->isEnabled());
    ASSERT_TRUE(button("m_closeButton")->click());
    // Close ends the sheet with code 1, which reaches codes through the handler given in open().
    EXPECT_EQ(codes, std::vector<int>{ 1 });
}

TEST_F(KTAUsersEditorTest, CreateAccountOpensOnlyWebAddresses)
{
    auto recorder = std::make_shared<VHostCommandRecorder>();
    VHostCommandRunner::setForTesting(recorder);
    struct Case {
        const char* url;
        bool enabled;
        bool opens;
    } cases[] = { { "", false, false }, { "https://hub.example/signup", true, true },
        { "HTTP://hub.example/", true, true }, { "file:///etc/passwd", true, false },
        { "javascript:alert(1)", true, false }, { "ssh://hub.example", true, false } };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.url ? item.url : "none");
        set(kKTAgentKey_create_account_url, item.url ? str(item.url) : nullptr);
        open();
        EXPECT_EQ(button("m_createAccountButton")->isEnabled(), item.enabled);
        // The recorder keeps its calls across the cases, so each case is measured against the
        // count before it.
        size_t before = recorder->calls().size();
        // The action is called directly and not by a click, so the case with the disabled button
        // runs through it as well.
        editor->createAccountAction(button("m_createAccountButton"));
        ASSERT_EQ(recorder->calls().size(), before + (item.opens ? 1 : 0));
        if (item.opens) {
            EXPECT_EQ(recorder->calls().back(), std::string("open: ") + item.url);
        }
        // The next open() starts a new sheet on the same parent, so this one has to end first. Its
        // code 0 is then cleared from codes.
        parent->endSheet(editor->window(), 0);
        codes.clear();
    }
}

// Entries of other types from the hub show no row; removing a row takes out
// the entry it shows.
TEST_F(KTAUsersEditorTest, RowsSkipEntriesThatAreNoTextAndRemoveTheOneShown)
{
    VSmartPtr<VMutableArray> acl = VMutableArray::array();
    acl->addObject(str("a@example.com"));
    acl->addObject(VNumber::numberWithInt(5));
    acl->addObject(str("b@example.com"));
    set(kKTAgentACL, acl);
    open();
    EXPECT_EQ(rows(), (std::vector<std::string>{ "a@example.com", "b@example.com" }));
    table()->selectRow(1);
    ASSERT_TRUE(control()->clickSegment(1));
    EXPECT_EQ(sheet()->outlet<NSTextField>("informativeText")->stringValue(), "Remove b@example.com from access list?");
    ASSERT_TRUE(sheet()->outlet<NSButton>("defaultButton")->click());
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    const VArray* stored = vCast<VArray>(props->objectForKey(kKTAgentACL).get());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->count(), 2);
    EXPECT_EQ(utf8(vCast<VString>(stored->rawObjectAtIndex(0))), "a@example.com");
    EXPECT_TRUE(vCast<VNumber>(stored->rawObjectAtIndex(1)));
}

// The Delete key does not look at the state: a removal made while the hub is
// away is still sent.
TEST_F(KTAUsersEditorTest, DeleteWorksWhileTheTableIsDisabled)
{
    set(kKTAgentACL, strings({ "a@example.com", "b@example.com" }));
    // Set before open(), so the editor starts out disabled instead of being switched off by an
    // update.
    agent->setState(kKTAgentStateDisconnected, true);
    open();
    EXPECT_FALSE(table()->isEnabled());
    table()->selectRow(0);
    // This is the forward Delete key; the teams test presses the other one, and both must bring up
    // the alert.
    table()->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, VeTableView::kForwardDeleteKeyCode));
    table()->keyUp(NSEvent::keyEvent(NSEvent::kKeyUp, VeTableView::kForwardDeleteKeyCode));
    ASSERT_TRUE(sheet());
    ASSERT_TRUE(sheet()->outlet<NSButton>("defaultButton")->click());
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(texts(props->objectForKey(kKTAgentACL).get()), std::vector<std::string>{ "b@example.com" });
}

namespace {

// The editor drawn on a display of the test's own, worked by a person
// through an accessibility client apart from the process and X input.
class KTAUsersEditorDrawnTest : public KTADrawnTest<KTAUsersEditorTest> {
protected:
    // The driver finds the window by this title, so a test sets it on the editor's window before
    // the first drive().
    static constexpr const char* kTitle = "Trusted Accounts";

    // Runs the driver's steps on the window of that title while the
    // display's loop runs; answers what it printed.
    std::string drive(const std::string& title, const std::vector<std::string>& steps)
    {
        // The counter goes up before it is used, so the first run logs to drive-1.log and a later
        // run in the same test does not overwrite it.
        return driveWindow(title, steps, "drive-" + std::to_string(++drives) + ".log");
    }

    int drives = 0;
};

}

// The trusted accounts are drawn as the table's rows, a team by its name. A
// person clicks one, presses Delete (BackSpace on this keyboard) and
// confirms on the alert: the account leaves the list sent to the service,
// and the rows drawn follow.
TEST_F(KTAUsersEditorDrawnTest, APersonSeesTheAccountsAndDeletesOne)
{
    set(kKTAgentACL, strings({ "ann@example.com", "bob@example.com", "T1" }));
    VSmartPtr<VMutableArray> teams = VMutableArray::array();
    teams->addObject(team("T1", "Design"));
    set(kKTAgentTeams, teams);
    open();
    editor->window()->setTitle(kTitle);
    std::string output = drive(kTitle, { "wait:user-2", "texts:user-", "click:user-1", "key:BackSpace" });
    EXPECT_NE(output.find("texts user-=ann@example.com|bob@example.com|Team \"Design\"\n"), std::string::npos)
        << output;
    // The driver can finish before the editor has acted on the key, so the alert is waited for and
    // not expected at once.
    settle([&] { return sheet() != nullptr; });
    ASSERT_TRUE(sheet()) << output;
    EXPECT_EQ(table()->selectedRow(), 1);
    // The alert is a window of its own, which the driver finds by the alert's title.
    output = drive("Remove user from access list", { "read:informativeText", "click:defaultButton" });
    EXPECT_NE(output.find("read informativeText=Remove bob@example.com from access list?\n"), std::string::npos)
        << output;
    settle([&] { return !sentProps().empty(); });
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props) << output;
    EXPECT_EQ(texts(props->objectForKey(kKTAgentACL).get()), (std::vector<std::string> { "ann@example.com", "T1" }));
    // A new run reads the rows as drawn after the removal, where the checks above looked at the
    // list sent.
    output = drive(kTitle, { "texts:user-" });
    EXPECT_NE(output.find("texts user-=ann@example.com|Team \"Design\"\n"), std::string::npos) << output;
}

// A list longer than the table's frame scrolls: a person turns the wheel to
// its end, reads the last account there, clicks it and deletes it; the
// list sent to the service loses that account alone, and the rows drawn at
// the end follow. Return there is the window's default button's (Close).
TEST_F(KTAUsersEditorDrawnTest, APersonScrollsToTheLastAccountAndDeletesIt)
{
    constexpr int kAccounts = 20;
    std::vector<std::string> accounts;
    for (int index = 0; index < kAccounts; ++index)
        accounts.push_back("user" + std::to_string(index) + "@example.com");
    // A copy, because the address is still needed after pop_back() has taken it out of accounts.
    const std::string gone = accounts.back();
    set(kKTAgentACL, strings(accounts));
    open();
    editor->window()->setTitle(kTitle);
    const std::string last = "user-" + std::to_string(kAccounts - 1);
    std::string output = drive(kTitle,
        { "wait:user-0", "scroll:m_aclTableView:40", "wait:" + last, "check", "read:" + last, "click:" + last,
            "key:BackSpace" });
    EXPECT_NE(output.find("read " + last + "=" + gone + "\n"), std::string::npos) << output;
    // The rows stay inside the table's frame, clear of the controls around it.
    EXPECT_NE(output.find("layout ok\n"), std::string::npos) << output;
    settle([&] { return sheet() != nullptr; });
    ASSERT_TRUE(sheet()) << output;
    EXPECT_EQ(table()->selectedRow(), kAccounts - 1);
    output = drive("Remove user from access list", { "read:informativeText", "click:defaultButton" });
    EXPECT_NE(output.find("read informativeText=Remove " + gone + " from access list?\n"),
        std::string::npos) << output;
    settle([&] { return !sentProps().empty(); });
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props) << output;
    accounts.pop_back();
    EXPECT_EQ(texts(props->objectForKey(kKTAgentACL).get()), accounts);
    EXPECT_EQ(rows(), accounts);
    output = drive(kTitle, { "wait:user-" + std::to_string(kAccounts - 2), "texts:user-" });
    size_t drawn = output.find("texts user-=");
    ASSERT_NE(drawn, std::string::npos) << output;
    std::string line = output.substr(drawn, output.find('\n', drawn) - drawn);
    EXPECT_EQ(line.substr(line.rfind('|') + 1), accounts.back()) << output;
    EXPECT_EQ(line.find(gone), std::string::npos) << output;
    // Return, with the list still holding the keyboard, is Close's.
    output = drive(kTitle, { "key:Return" });
    settle([&] { return !codes.empty(); });
    EXPECT_EQ(codes, std::vector<int> { 1 }) << output;
}

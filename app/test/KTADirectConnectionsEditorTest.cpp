/*
 * Tests the direct connections sheet, first through its controls in the process and then drawn on
 * a display and worked by an outside driver. Settings go into the recording agent before the
 * editor opens; edits stay in the sheet until OK sends them as one copy, which the tests read back
 * key by key. Addresses pass through a second sheet, the requester, attached to the editor's
 * window. The drawn suite reuses the same fixture, but its clicks and keys arrive from another
 * process, so it runs the display's loop until the model has caught up.
 */
#include "app/KTADirectConnectionsEditor.h"

#include "app/test/KTADrawnTestSupport.h"
#include "app/test/KTAEditorTestSupport.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"

#include <chrono>
#include <functional>

namespace {

class KTADirectConnectionsEditorTest : public KTAEditorTest {
protected:
    void open()
    {
        editor = std::make_unique<KTADirectConnectionsEditor>(agent);
        ASSERT_TRUE(editor->window());
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { codes.push_back(code); }));
    }
    void TearDown() override
    {
        // The editor is destroyed before the base class releases the window its sheet was opened
        // on.
        editor.reset();
        KTAEditorTest::TearDown();
    }
    template <class T> T* view(const char* name) const { return editor->window()->outlet<T>(name); }
    NSSwitchButton* toggle(const char* name) const { return view<NSSwitchButton>(name); }
    NSButton* ok() const { return view<NSButton>("m_okButton"); }
    NSPopUpButton* popup(const char* name) const { return view<NSPopUpButton>(name); }
    NSDelegatingTextField* port() const { return view<NSDelegatingTextField>("m_connectionPortField"); }
    VeTableView* table() const { return view<VeTableView>("m_addressTableView"); }
    NSSegmentedControl* control() const { return view<NSSegmentedControl>("m_addressTableControl"); }
    // Reads the addresses back through the table, in row order, so comparisons cover both the
    // content and the order a person would see.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> list;
        for (int row = 0; row < table()->numberOfRows(); ++row)
            list.push_back(table()->textAt(KTADirectConnectionsEditor::kColumn, row));
        return list;
    }
    // Types the address into the requester; answers whether Add took it.
    bool addAddress(const std::string& text)
    {
        // Segment 0 opens the requester and segment 1 removes the selected row. A control that
        // refuses the click ends the attempt here, with no sheet left open.
        if (!control()->clickSegment(0))
            return false;
        NSWindow* sheet = editor->window()->attachedSheet();
        auto* field = sheet ? sheet->outlet<NSDelegatingTextField>("m_addressField") : nullptr;
        if (!field || !field->typeText(text))
            return false;
        bool added = sheet->outlet<NSButton>("m_addButton")->click();
        // An address that Add refuses leaves the requester attached, so it is cancelled here;
        // otherwise it would still be in the way of the next call.
        if (!added)
            sheet->outlet<NSButton>("m_cancelButton")->click();
        return added;
    }

    std::unique_ptr<KTADirectConnectionsEditor> editor;
};

}

TEST_F(KTADirectConnectionsEditorTest, BothProtocolsOffTurnDiscoveryOffAndLockTheAddresses)
{
    // Only file transfer is stored as off. The other protocol is still on by default, which keeps
    // discovery on until the click below turns off the second of the two.
    setBool(kKTAgentKey_allow_direct_zira_ft, false);
    open();
    EXPECT_EQ(toggle("m_ktpEnableSwitch")->title(), "Allow ZIRA");
    EXPECT_EQ(toggle("m_bonjourEnableSwitch")->state(), 1);
    ASSERT_TRUE(toggle("m_ktpEnableSwitch")->click());
    EXPECT_EQ(toggle("m_bonjourEnableSwitch")->state(), 0);
    EXPECT_FALSE(toggle("m_bonjourEnableSwitch")->isEnabled());
    EXPECT_FALSE(popup("m_addressTypeButton")->isEnabled());
    EXPECT_FALSE(table()->isEnabled());
    EXPECT_FALSE(control()->isEnabled());
    // The lock covers discovery and the address controls only; the choice of transports stays
    // open.
    EXPECT_TRUE(popup("m_allowedConnectionTypeButton")->isEnabled());
    ASSERT_TRUE(ok()->click());
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->boolForKey(kKTAgentKey_allow_direct_zira_rc));
    EXPECT_FALSE(props->boolForKey(kKTAgentKey_allow_direct_zira_ft));
    // Presence is checked before the value, so the false that follows is one the editor stored and
    // not the reading of an absent key.
    ASSERT_TRUE(props->objectForKey(kKTAgentKey_direct_publish_bonjour));
    EXPECT_FALSE(props->boolForKey(kKTAgentKey_direct_publish_bonjour));
    EXPECT_EQ(codes, std::vector<int>{ 1 });
}

TEST_F(KTADirectConnectionsEditorTest, TransportsAndPortsReadBackAndStore)
{
    // One row gives the stored settings, what the sheet shows, what a person changes and what OK
    // must store. Both transports off are stored as both on, and a negative port such as -3 is
    // shown and stored as 0, while 0 itself is kept.
    struct Case {
        bool tcp, udp;
        int32_t port;
        // A pick of -1 leaves the transport popup alone, and a null typed text leaves the port
        // alone, so those rows test what OK makes of the stored values. Item 2 is UDP only, hence
        // false and true in the last row.
        int pick;
        const char* shown;
        const char* typed;
        bool storedTCP, storedUDP;
        int32_t storedPort;
    } cases[] = {
        { false, false, 5850, -1, "5850", nullptr, true, true, 5850 },
        { true, false, 0, -1, "0", nullptr, true, false, 0 },
        { false, true, -3, -1, "0", nullptr, false, true, 0 },
        { true, true, 5850, 2, "5850", "6000", false, true, 6000 },
    };
    for (const Case& item : cases) {
        setBool(kKTAgentKey_allow_direct_tcp, item.tcp);
        setBool(kKTAgentKey_allow_direct_udp, item.udp);
        setInt(kKTAgentKey_direct_port, item.port);
        // A new editor is opened for each row because the settings have to be in place before the
        // sheet reads them.
        open();
        EXPECT_EQ(port()->stringValue(), item.shown);
        if (item.pick >= 0) {
            ASSERT_TRUE(popup("m_allowedConnectionTypeButton")->pickItem(item.pick));
        }
        if (item.typed) {
            ASSERT_TRUE(port()->typeText(item.typed));
        }
        ASSERT_TRUE(ok()->click());
        VSmartPtr<VDictionary> props = sent();
        ASSERT_TRUE(props);
        EXPECT_EQ(props->boolForKey(kKTAgentKey_allow_direct_tcp), item.storedTCP);
        EXPECT_EQ(props->boolForKey(kKTAgentKey_allow_direct_udp), item.storedUDP);
        EXPECT_EQ(props->intForKey(kKTAgentKey_direct_port), item.storedPort);
        agent->clearCalls();
    }
    // An emptied port keeps OK off; the formatter takes no leading zero.
    open();
    ASSERT_TRUE(port()->typeText(""));
    EXPECT_FALSE(ok()->isEnabled());
    // Typing replaces the whole text, so the field goes from empty to 123, and having a port again
    // is enough to bring OK back.
    ASSERT_TRUE(port()->typeText("0123"));
    EXPECT_EQ(port()->stringValue(), "123");
    EXPECT_TRUE(ok()->isEnabled());
}

TEST_F(KTADirectConnectionsEditorTest, ListsMoveWithTheirTypeAndAnEmptyAllowListCannotBeSaved)
{
    set(kKTAgentKey_direct_whitelist_addrs, strings({ "10.0.0.1", "fe80::1" }));
    open();
    // Item 1 is the allow list and item 0 the deny list. A stored allow list makes the sheet open
    // on item 1.
    EXPECT_EQ(popup("m_addressTypeButton")->indexOfSelectedItem(), 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{ "10.0.0.1", "fe80::1" }));
    // The same text again changes nothing.
    EXPECT_TRUE(addAddress("10.0.0.1"));
    EXPECT_TRUE(addAddress("192.168.1.20"));
    EXPECT_EQ(rows(), (std::vector<std::string>{ "10.0.0.1", "fe80::1", "192.168.1.20" }));
    // Row 1 is fe80::1, so removing it must leave the first and the newly added third address in
    // their order.
    table()->selectRow(1);
    ASSERT_TRUE(control()->clickSegment(1));
    EXPECT_EQ(rows(), (std::vector<std::string>{ "10.0.0.1", "192.168.1.20" }));
    // Changing the type keeps the rows and changes only the key they are stored under: the two
    // addresses go out as the deny list and the allow list key is absent.
    ASSERT_TRUE(popup("m_addressTypeButton")->pickItem(0));
    ASSERT_TRUE(ok()->click());
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(texts(props->objectForKey(kKTAgentKey_direct_blacklist_addrs).get()),
        (std::vector<std::string>{ "10.0.0.1", "192.168.1.20" }));
    EXPECT_FALSE(props->objectForKey(kKTAgentKey_direct_whitelist_addrs));
    agent->clearCalls();

    // Emptying an allow list leaves OK off until the type says deny; the
    // empty deny list is not stored.
    set(kKTAgentKey_direct_blacklist_addrs, nullptr);
    set(kKTAgentKey_direct_whitelist_addrs, strings({ "10.0.0.1" }));
    open();
    table()->selectRow(0);
    // Delete on the keyboard is sent as a press and a release, and must remove the selected row
    // just as segment 1 does.
    table()->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, VeTableView::kDeleteKeyCode));
    table()->keyUp(NSEvent::keyEvent(NSEvent::kKeyUp, VeTableView::kDeleteKeyCode));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(ok()->isEnabled());
    ASSERT_TRUE(popup("m_addressTypeButton")->pickItem(0));
    EXPECT_TRUE(ok()->isEnabled());
    ASSERT_TRUE(ok()->click());
    props = sent();
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->objectForKey(kKTAgentKey_direct_whitelist_addrs));
    EXPECT_FALSE(props->objectForKey(kKTAgentKey_direct_blacklist_addrs));
}

TEST_F(KTADirectConnectionsEditorTest, TheRequesterTakesWhatTheSystemsParserTakes)
{
    // The list mixes valid addresses with near misses: too few parts, a prefix length, a host
    // name, a leading space and nothing at all. No expected answers are written here; they come
    // from the system's parser below.
    const std::vector<std::string> inputs
        = { "10.0.0.1", "1.2.3", "10.0.0.0/8", "fe80::1", "::ffff:1.2.3.4", "host.example", " 10.0.0.1", "" };
    // python3's inet_pton, IPv4 first and then IPv6.
    std::string program = "import socket, sys\n"
                          "def ok(t):\n"
                          "    for f in (socket.AF_INET, socket.AF_INET6):\n"
                          "        try:\n"
                          "            socket.inet_pton(f, t)\n"
                          "            return 1\n"
                          "        except OSError:\n"
                          "            pass\n"
                          "    return 0\n"
                          "print(''.join(str(ok(t)) if t else '0' for t in sys.argv[1:]))\n";
    std::vector<std::string> command = { "/usr/bin/python3", "-c", program };
    // With -c, python3 puts the arguments that follow the program at sys.argv[1:], so the inputs
    // reach it unchanged, spaces and the empty one included. The empty input is answered 0 without
    // asking the parser.
    command.insert(command.end(), inputs.begin(), inputs.end());
    std::string expected;
    ASSERT_EQ(runTestCommand(command, &expected), 0);
    // The program prints one digit per input and a newline, so eight inputs give nine characters.
    // A shorter answer must stop the test before expected is indexed.
    ASSERT_EQ(expected.size(), inputs.size() + 1);
    open();
    for (size_t index = 0; index < inputs.size(); ++index) {
        SCOPED_TRACE(inputs[index]);
        ASSERT_TRUE(control()->clickSegment(0));
        NSWindow* sheet = editor->window()->attachedSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->outlet<NSTextField>("m_label")->stringValue(), "Enter new IPv4 or IPv6 address:");
        auto* field = sheet->outlet<NSDelegatingTextField>("m_addressField");
        // Typing x first means that each input, the empty one too, replaces different text, so the
        // state of Add comes from this input and not from an untouched field.
        ASSERT_TRUE(field->typeText("x"));
        ASSERT_TRUE(field->typeText(inputs[index]));
        EXPECT_EQ(sheet->outlet<NSButton>("m_addButton")->isEnabled(), expected[index] == '1');
        EXPECT_TRUE(field->pressReturn());
        // Return adds an accepted address and closes the requester. After a refused one the sheet
        // is still attached and has to be cancelled before segment 0 can open the next.
        if (editor->window()->attachedSheet())
            sheet->outlet<NSButton>("m_cancelButton")->click();
    }
    // Addresses reached the table by Return alone, since Add is never clicked in the loop. The
    // rows are the three accepted inputs, in the order typed.
    EXPECT_EQ(rows(), (std::vector<std::string>{ "10.0.0.1", "fe80::1", "::ffff:1.2.3.4" }));
    // A state update closes the requester without adding.
    ASSERT_TRUE(control()->clickSegment(0));
    // The address is valid and could have been added, so the count of three below shows that the
    // update discarded it.
    ASSERT_TRUE(editor->window()->attachedSheet()->outlet<NSDelegatingTextField>("m_addressField")->typeText("10.9.9.9"));
    update(kKTAgentStateDisconnected);
    EXPECT_EQ(editor->window()->attachedSheet(), nullptr);
    EXPECT_EQ(rows().size(), 3u);
    // Without the service nothing can be edited.
    update(kKTAgentStateNoService);
    EXPECT_FALSE(toggle("m_ktpEnableSwitch")->isEnabled());
    EXPECT_FALSE(port()->isEnabled());
    EXPECT_FALSE(control()->isEnabled());
    // Cancel still works while the other controls are locked, and ends the sheet with 0 and no
    // settings sent.
    ASSERT_TRUE(view<NSButton>("m_cancelButton")->click());
    EXPECT_EQ(codes, std::vector<int>{ 0 });
    EXPECT_TRUE(sentProps().empty());
}

namespace {

// The editor drawn on a display of the test's own, worked by a person
// through an accessibility client apart from the process and X input.
class KTADirectConnectionsEditorDrawnTest : public KTADrawnTest<KTADirectConnectionsEditorTest> {
protected:
    // The driver is given this title to find the window by, so a test sets it on the editor's
    // window before its first drive() call.
    static constexpr const char* kTitle = "Direct Connections";

    // Runs the driver's steps on the editor while the display's loop runs;
    // answers what it printed.
    std::string drive(const std::vector<std::string>& steps)
    {
        // The counter is raised first, so a test's runs log to drive-1.log, drive-2.log and so on,
        // and a later run does not reuse the name of an earlier one.
        return driveWindow(kTitle, steps, "drive-" + std::to_string(++drives) + ".log");
    }

    int drives = 0;
};

}

// The addresses a person added are drawn as the table's rows, one text per
// row, which the accessibility client reads from the top down. A click on
// one selects it in the model, and the Delete key (BackSpace on this
// keyboard) or Forward Delete removes the selected address; the rows drawn
// follow.
TEST_F(KTADirectConnectionsEditorDrawnTest, APersonSeesTheAddressesAndDeletesOne)
{
    set(kKTAgentKey_direct_whitelist_addrs, strings({ "10.0.0.1", "10.0.0.2", "fe80::1" }));
    open();
    editor->window()->setTitle(kTitle);
    ASSERT_TRUE(table()->isEnabled());
    // Rows are named from zero, so waiting for address-2 means the third and last row is there
    // before the texts are read.
    std::string output = drive({ "wait:address-2", "texts:address-" });
    EXPECT_NE(output.find("texts address-=10.0.0.1|10.0.0.2|fe80::1\n"), std::string::npos) << output;

    struct Case {
        const char* row;
        const char* key;
        int selected;
        std::vector<std::string> left;
        const char* drawn;
    } cases[] = {
        { "address-1", "BackSpace", 1, { "10.0.0.1", "fe80::1" }, "10.0.0.1|fe80::1" },
        { "address-0", "Delete", 0, { "fe80::1" }, "fe80::1" },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.key);
        output = drive({ "click:" + std::string(test.row) });
        // The click comes from another process, so the selection may follow the driver's exit.
        // settle() gives up silently at its limit; the check after it is what fails the test and
        // prints the driver's output.
        settle([&] { return table()->selectedRow() == test.selected; });
        EXPECT_EQ(table()->selectedRow(), test.selected) << output;
        EXPECT_TRUE(control()->isEnabledForSegment(1));
        output = drive({ "key:" + std::string(test.key) });
        settle([&] { return rows() == test.left; });
        EXPECT_EQ(rows(), test.left) << output;
        output = drive({ "texts:address-" });
        EXPECT_NE(output.find("texts address-=" + std::string(test.drawn) + "\n"), std::string::npos) << output;
    }
    ASSERT_TRUE(ok()->click());
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(texts(props->objectForKey(kKTAgentKey_direct_whitelist_addrs).get()),
        std::vector<std::string> { "fe80::1" });
}

// A list longer than the table's frame scrolls: a person turns the wheel to
// its end, reads the last address there, clicks it and deletes it with
// Forward Delete; the model, the rows drawn at the end and the list sent
// agree. Return there is the window's default button's (OK), not the list's.
TEST_F(KTADirectConnectionsEditorDrawnTest, APersonScrollsToTheLastAddressAndDeletesIt)
{
    constexpr int kAddresses = 20;
    std::vector<std::string> addresses;
    for (int index = 0; index < kAddresses; ++index)
        addresses.push_back("10.0.0." + std::to_string(index + 1));
    // Copied now, because the address is popped from the list later and its text is still needed
    // to show that it is no longer drawn.
    const std::string gone = addresses.back();
    set(kKTAgentKey_direct_whitelist_addrs, strings(addresses));
    open();
    editor->window()->setTitle(kTitle);
    const std::string last = "address-" + std::to_string(kAddresses - 1);
    // The steps depend on their order: the first row shows that the table is drawn, the wheel
    // brings the end into view, and only when the last row is there can it be checked, read and
    // clicked.
    std::string output = drive(
        { "wait:address-0", "scroll:m_addressTableView:40", "wait:" + last, "check", "read:" + last, "click:" + last });
    EXPECT_NE(output.find("read " + last + "=" + gone + "\n"), std::string::npos) << output;
    // The rows stay inside the table's frame, clear of the controls around it.
    EXPECT_NE(output.find("layout ok\n"), std::string::npos) << output;
    settle([&] { return table()->selectedRow() == kAddresses - 1; });
    EXPECT_EQ(table()->selectedRow(), kAddresses - 1) << output;
    output = drive({ "key:Delete" });
    addresses.pop_back();
    settle([&] { return rows() == addresses; });
    EXPECT_EQ(rows(), addresses) << output;
    // With one address gone the last row is address-18, and it must be drawn before the texts are
    // collected.
    output = drive({ "wait:address-" + std::to_string(kAddresses - 2), "texts:address-" });
    size_t drawn = output.find("texts address-=");
    ASSERT_NE(drawn, std::string::npos) << output;
    // Only the line of texts is cut out, up to its newline, so other driver output cannot affect
    // the two checks below.
    std::string line = output.substr(drawn, output.find('\n', drawn) - drawn);
    // The part after the last bar is the bottom row, here 10.0.0.19. With no bar at all, rfind
    // gives npos, adding one wraps to 0 and the whole line is compared.
    EXPECT_EQ(line.substr(line.rfind('|') + 1), addresses.back()) << output;
    EXPECT_EQ(line.find(gone), std::string::npos) << output;
    // Return, with the list still holding the keyboard, is OK's.
    output = drive({ "key:Return" });
    // Waiting for any copy lets sent() then check that there is exactly one.
    settle([&] { return !sentProps().empty(); });
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props) << output;
    EXPECT_EQ(texts(props->objectForKey(kKTAgentKey_direct_whitelist_addrs).get()), addresses);
}

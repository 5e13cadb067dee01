/*
 * Opens the access code editor as a sheet on a parent window, works its popups, field and buttons,
 * and checks the settings handed to the agent and the code the sheet ended with. A test usually
 * stores a record with store() and then calls open(), in that order, because the controls start
 * from the stored record. The sheet ends with 1 when it saved and 0 when it was cancelled, and
 * these codes gather in one list. Agent state changes reach the sheet through the main thread's
 * queue, so update() runs that queue before a test looks at the controls.
 */
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAAccessCodeEditor.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSAnimationContext.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSWindow.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A null string gives an empty one, so a value of the wrong type, which the cast turns into null,
// fails a comparison and does not crash.
std::string utf8(const VString* text) { return text && text->UTF8String() ? text->UTF8String() : std::string(); }

class KTAAccessCodeEditorTest : public testing::Test {
protected:
    void SetUp() override
    {
        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        agent->setSettings(newObject<KTAgentSettings>(defaults));
        agent->setState(kKTAgentStateConnected, true);
        // Forgets the calls made while setting up, so that only those of the editor are counted
        // later.
        agent->clearCalls();
        parent = NSWindow::create(NSMakeRect(0, 0, 600, 400));
        parent->makeKeyAndOrderFront();
    }
    void TearDown() override
    {
        // The editor's window may still be attached as a sheet, so the editor goes before the
        // parent.
        editor.reset();
        parent.reset();
    }

    void store(const KTAgentAccessCodeSettings& record)
    {
        // Works on the agent's current settings and hands them back. That goes through a
        // setSettings call as well, the very name sent() counts, so the record of calls is cleared
        // afterwards.
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        settings->setAccessCodeSettings(record);
        agent->setSettings(settings);
        agent->clearCalls();
    }
    void open()
    {
        // The new editor is built before the assignment destroys the former one. A test may thus
        // open several in turn, but the sheet before must have ended by then.
        editor = std::make_unique<KTAAccessCodeEditor>(agent, false);
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { codes.push_back(code); }));
    }
    // Looked up by name on each call and not kept, because picking a mode exchanges the controls;
    // the result is null for one the present mode does not have.
    NSPopUpButton* popup(const char* name) const { return editor->window()->outlet<NSPopUpButton>(name); }
    NSDelegatingTextField* codeField() const
    {
        return editor->window()->outlet<NSDelegatingTextField>("m_accessCodeTextField");
    }
    NSButton* ok() const { return editor->window()->outlet<NSButton>("m_okButton"); }
    NSButton* cancel() const { return editor->window()->outlet<NSButton>("m_cancelButton"); }
    // The props of the one settings copy sent.
    const VDictionary* sent() const
    {
        // The pointer returned is borrowed. The local list ends with this function, and the
        // agent's own record keeps the settings alive, so the props must be read before
        // clearCalls().
        std::vector<VTestRecordingAgent::Call> calls = agent->callsNamed("setSettings");
        // ASSERT_EQ can't be used in a function that returns a value, so the count is checked
        // again below and the caller asserts that the result is not null.
        EXPECT_EQ(calls.size(), 1u);
        if (calls.size() != 1)
            return nullptr;
        return static_cast<KTAgentSettings*>(calls[0].first.get())->props();
    }
    void update(KTAgentState state)
    {
        agent->setState(state, true);
        agent->fireStateUpdated();
        // The sheet hears of it through the main thread's queue, before a
        // task queued after it.
        bool reached = false;
        VHostMainThread::perform([&reached] { reached = true; });
        ASSERT_TRUE(pumpMainThreadUntil([&] { return reached; }, 10));
    }
    std::vector<std::string> formats() const
    {
        // Constraints that were not made from a visual format have an empty string and are left
        // out, so the size and positions of this list count format strings only.
        std::vector<std::string> list;
        for (const auto& constraint : editor->window()->contentView()->constraints()) {
            if (!constraint->visualFormat().empty())
                list.push_back(constraint->visualFormat());
        }
        return list;
    }

    VSmartPtr<MKTAgentDefaults> defaults;
    VSmartPtr<VTestRecordingAgent> agent;
    std::shared_ptr<NSWindow> parent;
    std::unique_ptr<KTAAccessCodeEditor> editor;
    // Gathers over all sheets a test opens, so loops clear it after each case.
    std::vector<int> codes;
};

}

TEST_F(KTAAccessCodeEditorTest, EachModeSavesItsRecord)
{
    // A pick of -1 leaves that popup as it opened, and a null typed leaves the field alone. The
    // last three members are what must be saved.
    struct Case {
        const char* name;
        KTAgentAccessCodeSettings stored;
        int pickMode;
        int pickExpiration;
        const char* typed;
        int32_t mode;
        // In seconds, with -1 for never. The stored 7200 is not among the choices, so the first
        // case saves 6 * 3600 = 21600; the fourth choice gives 7 * 86400 = 604800. A custom code
        // saves -1 even where 3600 was stored.
        int32_t timeout;
        // Null means that no code may be saved: the first two cases store "abcd" in the automatic
        // mode or before switching to it, and it must be gone. The disabled mode keeps its code.
        const char* code;
    } cases[] = {
        { "unlisted timeout opens on 6 hours", { 0, 7200, VSTR("abcd"), 5.0 }, -1, -1, nullptr, 0, 21600, nullptr },
        { "auto with a chosen time", { 1, -1, VSTR("abcd"), 5.0 }, 0, 3, nullptr, 0, 604800, nullptr },
        { "never", { 0, 3600, nullptr, 5.0 }, -1, 4, nullptr, 0, -1, nullptr },
        { "custom", { 0, 3600, nullptr, 5.0 }, 1, -1, "pass", 1, -1, "pass" },
        { "disabled keeps code and time", { 1, 86400, VSTR("keep me"), 5.0 }, 2, -1, nullptr, 2, 86400, "keep me" },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        store(item.stored);
        open();
        // The mode comes first because it decides which controls exist. The second case opens in
        // mode 1 and needs the expiration popup that belongs to mode 0.
        if (item.pickMode >= 0) {
            ASSERT_TRUE(popup("m_accessCodeModeButton")->pickItem(item.pickMode));
        }
        if (item.pickExpiration >= 0) {
            ASSERT_TRUE(popup("m_accessCodeExpireTimeoutButton")->pickItem(item.pickExpiration));
        }
        if (item.typed) {
            ASSERT_TRUE(codeField()->typeText(item.typed));
        }
        ASSERT_TRUE(ok()->click());
        const VDictionary* props = sent();
        ASSERT_TRUE(props);
        EXPECT_EQ(props->intForKey(kKTAgentAccessCodeMode), item.mode);
        EXPECT_EQ(props->intForKey(kKTAgentAccessCodeExpirationTimeout), item.timeout);
        // Held by a smart pointer for as long as the plain pointer from the cast is used.
        VSmartPtr<VObject> stampObject = props->objectForKey(kKTAgentKey_accessCodeLastUpdateTS);
        VNumber* stamp = dynamic_cast<VNumber*>(stampObject.get());
        ASSERT_TRUE(stamp);
        EXPECT_TRUE(stamp->isReal());
        // Every case stores 5.0, so a zero shows that saving resets the time and does not carry
        // the old one over. It must also stay a real number, not become an integer.
        EXPECT_EQ(stamp->doubleValue(), 0.0);
        VSmartPtr<VObject> code = props->objectForKey(kKTAgentAccessCode);
        if (item.code)
            EXPECT_EQ(utf8(dynamic_cast<VString*>(code.get())), item.code);
        else
            EXPECT_EQ(code, nullptr);
        // Exactly one ending with 1; a second entry would mean that the sheet had finished twice.
        EXPECT_EQ(codes, std::vector<int>{ 1 });
        EXPECT_EQ(parent->attachedSheet(), nullptr);
        codes.clear();
        agent->clearCalls();
    }
}

TEST_F(KTAAccessCodeEditorTest, NeverReopensOnNeverAndEachModeHasItsLayout)
{
    store({ 0, -1, nullptr, 0 });
    open();
    // -1 is a listed choice, unlike the 7200 of the test above, so it does not fall back to 6
    // hours.
    EXPECT_EQ(popup("m_accessCodeExpireTimeoutButton")->titleOfSelectedItem(), "Never");
    ASSERT_TRUE(editor->heightConstraint());
    EXPECT_EQ(editor->heightConstraint()->constant(), 135);
    EXPECT_EQ(formats().size(), 7u);
    EXPECT_EQ(formats().at(1),
        "H:|-20-[m_accessCodeExpireTimeoutLabel(==120)]-10-[m_accessCodeExpireTimeoutButton(>=0)]-20-|");
    // The counter is shared, so only its growth is checked: one mode change runs one animation
    // group.
    int groups = NSAnimationContext::groupCountForTesting();
    ASSERT_TRUE(popup("m_accessCodeModeButton")->pickItem(2));
    EXPECT_EQ(NSAnimationContext::groupCountForTesting(), groups + 1);
    // Kept to show that a mode change alters the constant of the same constraint and does not
    // replace it: 135, then 98 without the second row, then 135 again.
    NSLayoutConstraint* height = editor->heightConstraint();
    EXPECT_EQ(height->constant(), 98);
    EXPECT_EQ(formats(),
        (std::vector<std::string>{ "H:|-20-[m_accessCodeModeLabel(==120)]-10-[m_accessCodeModeButton(>=0)]-20-|",
            "H:|->=20-[m_cancelButton(>=70)]-10-[m_okButton(>=70)]-20-|", "V:|-22-[m_accessCodeModeLabel]",
            "V:[m_accessCodeModeButton]-16-[m_cancelButton]", "V:|-20-[m_accessCodeModeButton]-16-[m_okButton]" }));
    // The disabled mode has no second row, so the popup is gone from the outlets, not merely
    // hidden.
    EXPECT_EQ(popup("m_accessCodeExpireTimeoutButton"), nullptr);
    ASSERT_TRUE(popup("m_accessCodeModeButton")->pickItem(1));
    EXPECT_EQ(editor->heightConstraint(), height);
    EXPECT_EQ(height->constant(), 135);
    ASSERT_TRUE(codeField());
    EXPECT_EQ(codeField()->placeholderString(), "at least 4 characters long");
    EXPECT_EQ(formats().at(4), "V:|-20-[m_accessCodeModeButton]-16-[m_accessCodeTextField]");
}

TEST_F(KTAAccessCodeEditorTest, ACustomCodeNeedsFourCharactersAndSwitchingModesPutsTheStoredCodeBack)
{
    store({ 1, -1, VSTR("old1"), 0 });
    open();
    EXPECT_EQ(codeField()->stringValue(), "old1");
    EXPECT_TRUE(ok()->isEnabled());
    // typeText() replaces the content; added to "old1" it would make seven characters and leave OK
    // on. typeCharacters() adds to it, so 3 + 1 = 4 reaches the minimum.
    ASSERT_TRUE(codeField()->typeText("abc"));
    EXPECT_FALSE(ok()->isEnabled());
    EXPECT_EQ(codeField()->typeCharacters("d"), 1);
    EXPECT_TRUE(ok()->isEnabled());
    // Leaving the custom mode drops the "abcd" just typed, and coming back shows the stored code,
    // not the last input.
    ASSERT_TRUE(popup("m_accessCodeModeButton")->pickItem(0));
    ASSERT_TRUE(popup("m_accessCodeModeButton")->pickItem(1));
    EXPECT_EQ(codeField()->stringValue(), "old1");
    // The formatter refuses 256 characters.
    ASSERT_TRUE(codeField()->typeText(std::string(300, 'x')));
    EXPECT_EQ(codeField()->stringValue().size(), 255u);
    ASSERT_TRUE(cancel()->click());

    // With no stored code the field starts empty, which is below four characters, so OK is off
    // from the beginning.
    store({ 1, -1, nullptr, 0 });
    open();
    EXPECT_EQ(codeField()->stringValue(), "");
    EXPECT_FALSE(ok()->isEnabled());
}

TEST_F(KTAAccessCodeEditorTest, KeysCancelAndSaveAsTheRulesSay)
{
    // Here codes is what the sheet must have ended with, empty if it stays open, and passed is how
    // many key events the editor hands on. Return with OK off gives neither: the sheet stays and
    // the key goes nowhere.
    struct Case {
        const char* name;
        uint16_t keyCode;
        uint64_t modifiers;
        const char* typed;
        bool saved;
        std::vector<int> codes;
        size_t passed;
    } cases[] = {
        { "escape cancels", 53, 0, nullptr, false, { 0 }, 0 },
        { "escape with shift passes on", 53, NSEvent::kShiftKeyMask, nullptr, false, {}, 1 },
        { "return saves", 36, 0, "abcd", true, { 1 }, 0 },
        { "enter saves", 76, 0, "abcd", true, { 1 }, 0 },
        { "return with OK off is swallowed", 36, 0, "abc", false, {}, 0 },
        { "command-return passes on", 36, NSEvent::kCommandKeyMask, "abcd", false, {}, 1 },
        { "another key passes on", 0, 0, nullptr, false, {}, 1 },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A custom mode without a code keeps OK off until a case types four characters.
        store({ 1, -1, nullptr, 0 });
        open();
        if (item.typed) {
            ASSERT_TRUE(codeField()->typeText(item.typed));
        }
        // The event goes straight to the editor; the field's own handling of these keys is checked
        // after the loop.
        editor->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, item.keyCode, item.modifiers));
        EXPECT_EQ(agent->callsNamed("setSettings").size(), item.saved ? 1u : 0u);
        EXPECT_EQ(codes, item.codes);
        EXPECT_EQ(editor->passedKeyEvents().size(), item.passed);
        // Cases that neither save nor cancel leave the sheet up, and it must end before the next
        // open(). Ending it adds a 0 to the codes, so they are cleared only after this.
        if (parent->attachedSheet())
            parent->endSheet(parent->attachedSheet(), 0);
        codes.clear();
        agent->clearCalls();
    }
    // The field's own Return and Escape.
    store({ 1, -1, nullptr, 0 });
    open();
    ASSERT_TRUE(codeField()->typeText("abc"));
    // False means the key did nothing: three characters keep OK off and the sheet open, so the
    // same field can be typed in again.
    EXPECT_FALSE(codeField()->pressReturn());
    ASSERT_TRUE(codeField()->typeText("abcde"));
    EXPECT_TRUE(codeField()->pressReturn());
    EXPECT_EQ(codes, std::vector<int>{ 1 });
    open();
    EXPECT_TRUE(codeField()->pressEscape());
    // The codes run over both sheets, 1 for the save and 0 for the escape, and the single
    // setSettings call belongs to the first.
    EXPECT_EQ(codes, (std::vector<int>{ 1, 0 }));
    EXPECT_EQ(agent->callsNamed("setSettings").size(), 1u);
}

TEST_F(KTAAccessCodeEditorTest, WithoutTheHubEveryControlWaitsForStateTwo)
{
    store({ 1, -1, nullptr, 0 });
    // Set before opening, so the controls are disabled from the start and not by a later update.
    agent->setState(kKTAgentStateDisconnected, true);
    open();
    EXPECT_FALSE(popup("m_accessCodeModeButton")->isEnabled());
    EXPECT_FALSE(codeField()->isEnabled());
    EXPECT_FALSE(ok()->isEnabled());
    // A disabled field refuses the text and a disabled button the click, and both say so by
    // returning false.
    EXPECT_FALSE(codeField()->typeText("abcd"));
    EXPECT_FALSE(ok()->click());
    update(kKTAgentStateConnecting);
    EXPECT_FALSE(popup("m_accessCodeModeButton")->isEnabled());
    update(kKTAgentStateConnected);
    EXPECT_TRUE(popup("m_accessCodeModeButton")->isEnabled());
    EXPECT_TRUE(codeField()->isEnabled());
    // Three characters keep OK off through a state update.
    ASSERT_TRUE(codeField()->typeText("abc"));
    // An update turns the controls on again, but OK depends on the length of the code too and must
    // not be turned on with them.
    update(kKTAgentStateConnected);
    EXPECT_FALSE(ok()->isEnabled());
    // A connection to the hub is not the only state that will do; this one leaves the field
    // enabled as well.
    update(kKTAgentStateDirectOnly);
    EXPECT_TRUE(codeField()->isEnabled());
    EXPECT_TRUE(cancel()->click());
    EXPECT_EQ(codes, std::vector<int>{ 0 });
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());
}

TEST_F(KTAAccessCodeEditorTest, WithoutASheetParentTheModalLoopStops)
{
    open();
    // Takes the sheet from its parent behind the editor's back, so finishEditing() finds no sheet
    // to end and still has to put the window away.
    parent->endSheet(editor->window(), 5);
    editor->finishEditing(1);
    EXPECT_FALSE(editor->window()->isVisible());
    EXPECT_EQ(KTAAccessCodeEditor::expireTimeoutByIndex(3), 604800);
    EXPECT_EQ(KTAAccessCodeEditor::expireTimeoutByIndex(4), -1);
    // An index of -1, as for no selection, gives never, the same as the last choice.
    EXPECT_EQ(KTAAccessCodeEditor::expireTimeoutByIndex(-1), -1);
}

TEST_F(KTAAccessCodeEditorTest, AStateUpdateQueuedWhenTheSheetGoesReachesNobody)
{
    open();
    parent->endSheet(editor->window(), 0);
    // The order matters: the update is queued while the editor exists, and the editor is destroyed
    // before the queue runs.
    agent->fireStateUpdated();
    editor.reset();
    bool reached = false;
    // Queued behind the update, so once this task has run the update has been dealt with too.
    // Getting here without a crash is the whole check.
    VHostMainThread::perform([&reached] { reached = true; });
    ASSERT_TRUE(pumpMainThreadUntil([&] { return reached; }, 10));
}

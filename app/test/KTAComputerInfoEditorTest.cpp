/*
 * Exercises the sheet that renames this computer: typing a name, resetting it, cancelling, and
 * following the agent's state. The fixture opens the editor as a sheet on the parent window, and
 * the completion block appends the end code to codes. A test therefore reads an outcome from two
 * records, the renameMachine calls kept by the agent and the end codes. Both grow until cleared,
 * so a test that opens the sheet repeatedly must empty them between rounds.
 */
#include "app/KTAComputerInfoEditor.h"

#include "app/test/KTAEditorTestSupport.h"

namespace {

class KTAComputerInfoEditorTest : public KTAEditorTest {
protected:
    void open()
    {
        // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
        editor = std::make_unique<KTAComputerInfoEditor>(agent);
        ASSERT_TRUE(editor->window());
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { codes.push_back(code); }));
    }
    void TearDown() override
    {
        // The editor goes first, because it was built on the base fixture's agent and shown on
        // that fixture's parent window.
        editor.reset();
        KTAEditorTest::TearDown();
    }
    NSDelegatingTextField* field() const { return editor->window()->outlet<NSDelegatingTextField>("m_computerNameField"); }
    NSButton* button(const char* name) const { return editor->window()->outlet<NSButton>(name); }
    std::vector<std::string> renames()
    {
        std::vector<std::string> list;
        for (const VTestRecordingAgent::Call& call : agent->callsNamed("renameMachine"))
            list.push_back(call.first ? utf8(dynamic_cast<VString*>(call.first.get())) : "<none>");
        return list;
    }

    std::unique_ptr<KTAComputerInfoEditor> editor;
};

}

TEST_F(KTAComputerInfoEditorTest, TypedNamesAreTrimmedAndBlanksKeepOKOff)
{
    agent->setIdentity(str("123"), str("Alice's Mac"));
    struct Case {
        const char* typed;
        bool okEnabled;
        const char* sent;
    } cases[] = { { "   ", false, nullptr }, { " \n\t", false, nullptr }, { "  Studio Mac  ", true, "Studio Mac" },
        { "x", true, "x" } };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.typed);
        open();
        EXPECT_EQ(field()->stringValue(), "Alice's Mac");
        EXPECT_EQ(button("m_resetButton")->title(), "Reset to default");
        ASSERT_TRUE(field()->typeText(item.typed));
        EXPECT_EQ(button("m_okButton")->isEnabled(), item.okEnabled);
        // Return is taken only while OK is enabled. A blank name leaves the sheet open, so Escape
        // has to end it below.
        EXPECT_EQ(field()->pressReturn(), item.okEnabled);
        if (item.sent) {
            EXPECT_EQ(renames(), std::vector<std::string>{ item.sent });
            EXPECT_EQ(codes, std::vector<int>{ 1 });
        } else {
            EXPECT_TRUE(renames().empty());
            EXPECT_TRUE(field()->pressEscape());
            EXPECT_EQ(codes, std::vector<int>{ 0 });
        }
        // The agent and codes outlive the round. Without this, the "x" case would compare against
        // { "Studio Mac", "x" }.
        codes.clear();
        agent->clearCalls();
    }
}

TEST_F(KTAComputerInfoEditorTest, ResetSendsNoNameAndEndsWithZero)
{
    agent->setIdentity(str("123"), str("Alice's Mac"));
    open();
    ASSERT_TRUE(button("m_resetButton")->click());
    // Reset ends with 0 just as Cancel does, so the nameless call is what tells them apart.
    EXPECT_EQ(renames(), std::vector<std::string>{ "<none>" });
    EXPECT_EQ(codes, std::vector<int>{ 0 });
    EXPECT_EQ(parent->attachedSheet(), nullptr);
}

TEST_F(KTAComputerInfoEditorTest, StateUpdatesPutTheNameBackAndOnlyTheHubAllowsEditing)
{
    open();
    // No name from the agent: an empty field and OK off.
    EXPECT_EQ(field()->stringValue(), "");
    EXPECT_FALSE(button("m_okButton")->isEnabled());
    agent->setIdentity(str("123"), str("Bob's Mac"));
    ASSERT_TRUE(field()->typeText("typing"));
    // The update discards the half-typed text and puts the agent's present name in the field.
    update(kKTAgentStateConnected);
    EXPECT_EQ(field()->stringValue(), "Bob's Mac");
    EXPECT_TRUE(button("m_okButton")->isEnabled());
    for (KTAgentState state : { kKTAgentStateDirectOnly, kKTAgentStateDisconnected, kKTAgentStateNoService }) {
        update(state);
        EXPECT_FALSE(field()->isEnabled()) << state;
        EXPECT_FALSE(button("m_okButton")->isEnabled()) << state;
        EXPECT_FALSE(button("m_resetButton")->isEnabled()) << state;
        EXPECT_TRUE(button("m_cancelButton")->isEnabled()) << state;
    }
    ASSERT_TRUE(button("m_cancelButton")->click());
    EXPECT_EQ(codes, std::vector<int>{ 0 });
    EXPECT_TRUE(renames().empty());
}

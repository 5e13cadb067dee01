/*
 * Tests the gateway sheet by itself, with a recording agent where the RPC client would be. A test
 * stores settings, opens the sheet and acts on its controls by outlet name. The checks the sheet
 * asks for are read back from the agent's recorded calls, and their replies are fired by hand.
 * Together the tests pin down when OK is allowed: at once for the standard gateway, and for a
 * custom one after a reply of 2 to the URL as it now stands.
 */
#include "app/KTAGSEditor.h"

#include "agent/KTAgentBuildConstants.h"
#include "app/test/KTAEditorTestSupport.h"
#include "foundation/text/VURL.h"

namespace {

// Adds the editor under test to the base fixture, whose agent it works on and whose parent window
// carries its sheet. The accessors go through the editor's window, so they need open() to have
// run.
class KTAGSEditorTest : public KTAEditorTest {
protected:
    void open()
    {
        editor = std::make_unique<KTAGSEditor>(agent.get());
        ASSERT_TRUE(editor->window());
        ASSERT_TRUE(parent->beginSheet(editor->sharedWindow(), [this](int code) { codes.push_back(code); }));
    }
    void TearDown() override
    {
        // The editor was given a raw pointer to the agent, so it goes before the base class tears
        // down its own objects.
        editor.reset();
        KTAEditorTest::TearDown();
    }
    NSDelegatingTextField* field() const { return editor->window()->outlet<NSDelegatingTextField>("m_gsURLField"); }
    NSTextField* status() const { return editor->window()->outlet<NSTextField>("m_checkStatusLabel"); }
    NSButton* radio(const char* name) const { return editor->window()->outlet<NSButton>(name); }
    NSButton* button(const char* name) const { return editor->window()->outlet<NSButton>(name); }
    bool okEnabled() const { return button("m_okButton")->isEnabled(); }
    bool checkEnabled() const { return button("m_checkButton")->isEnabled(); }
    // The URLs of the checks asked for, in order.
    std::vector<std::string> checks()
    {
        std::vector<std::string> list;
        for (const VTestRecordingAgent::Call& call : agent->callsNamed("checkGatewayRequest")) {
            auto* url = dynamic_cast<VURL*>(call.first.get());
            list.push_back(url ? utf8(url->absoluteString().get()) : "<none>");
        }
        return list;
    }
    void reply(KTAgentState result)
    {
        // Firing leaves the reply queued for the sheet; settle() lets the delivery run, so callers
        // can read the controls right away.
        agent->fireGatewayReply(nullptr, result);
        settle();
    }
    // Custom, the text typed, a check and its reply.
    void checkCustom(const std::string& text, KTAgentState result)
    {
        // Clicked only when off, so a second call in the same test goes straight to the typing.
        if (radio("m_customButton")->state() != NSButton::kOnState) {
            ASSERT_TRUE(radio("m_customButton")->click());
        }
        ASSERT_TRUE(field()->typeText(text));
        ASSERT_TRUE(button("m_checkButton")->click());
        reply(result);
    }
    static std::string text(const VObject* value) { return utf8(dynamic_cast<const VString*>(value)); }

    std::unique_ptr<KTAGSEditor> editor;
};

}

TEST_F(KTAGSEditorTest, TheStandardGatewayAllowsOKAtOnceAndOKDropsTheTrustedUsers)
{
    set(kKTAgentACL, strings({ "ann@example.com" }));
    open();
    EXPECT_EQ(editor->window()->outlet<NSTextField>("m_titleLabel")->stringValue(), "Kantoro Gateway");
    EXPECT_EQ(radio("m_standardButton")->title(), "Kantoro Cloud");
    EXPECT_EQ(radio("m_customButton")->title(), "Custom");
    EXPECT_EQ(button("m_checkButton")->title(), "Validate Gateway");
    EXPECT_EQ(radio("m_standardButton")->state(), NSButton::kOnState);
    EXPECT_EQ(radio("m_customButton")->state(), NSButton::kOffState);
    EXPECT_TRUE(okEnabled());
    EXPECT_FALSE(checkEnabled());
    EXPECT_FALSE(field()->isEnabled());
    ASSERT_TRUE(button("m_okButton")->click());
    EXPECT_EQ(codes, std::vector<int>{ 1 });
    // The gateway is written out in the settings even when it is the standard one, and the trusted
    // user stored before opening must be missing from them.
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(text(props->objectForKey(kKTAgentSettingGSURL1New).get()), KTAGSEditor::standardGatewayURL());
    EXPECT_FALSE(props->objectForKey(kKTAgentACL));
    EXPECT_EQ(KTAGSEditor::standardGatewayURL(), std::string(kKTAgentDefaultGatewayURL));
}

TEST_F(KTAGSEditorTest, ACustomURLNeedsAPassedCheckAndEveryEditNeedsANewOne)
{
    set(kKTAgentACL, strings({ "ann@example.com" }));
    open();
    ASSERT_TRUE(radio("m_customButton")->click());
    EXPECT_EQ(radio("m_standardButton")->state(), NSButton::kOffState);
    EXPECT_TRUE(field()->isEnabled());
    EXPECT_FALSE(okEnabled());
    ASSERT_TRUE(field()->typeText(" \t https://gw.example.com/"));
    EXPECT_TRUE(checkEnabled());
    EXPECT_FALSE(okEnabled());
    ASSERT_TRUE(button("m_checkButton")->click());
    EXPECT_EQ(status()->stringValue(), "Checking...");
    EXPECT_FALSE(okEnabled());
    EXPECT_EQ(checks(), std::vector<std::string>{ "https://gw.example.com/" });
    reply(kKTAgentStateConnected);
    EXPECT_EQ(status()->stringValue(), "Gateway settings are valid.");
    EXPECT_TRUE(okEnabled());
    // One reply ends one check: a late one changes nothing.
    reply(kKTAgentStateSSLError);
    EXPECT_EQ(status()->stringValue(), "Gateway settings are valid.");
    EXPECT_TRUE(okEnabled());

    // One more character voids the passed check: OK goes off and the status is cleared, while the
    // URL, now ending in "/x", can still be checked.
    ASSERT_EQ(field()->typeCharacters("x"), 1);
    EXPECT_FALSE(okEnabled());
    EXPECT_EQ(status()->stringValue(), "");
    EXPECT_TRUE(checkEnabled());
    // Return with OK off does nothing.
    field()->pressReturn();
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());

    // The outer spaces are dropped, but the port and the path must survive both in the request and
    // in the saved setting.
    ASSERT_TRUE(field()->typeText(" http://gw.example.com:8080/hub "));
    ASSERT_TRUE(button("m_checkButton")->click());
    reply(kKTAgentStateConnected);
    EXPECT_EQ(checks().back(), "http://gw.example.com:8080/hub");
    // With OK on, Return works like a click on it and ends the sheet with 1.
    EXPECT_TRUE(field()->pressReturn());
    EXPECT_EQ(codes, std::vector<int>{ 1 });
    VSmartPtr<VDictionary> props = sent();
    ASSERT_TRUE(props);
    EXPECT_EQ(text(props->objectForKey(kKTAgentSettingGSURL1New).get()), "http://gw.example.com:8080/hub");
    EXPECT_FALSE(props->objectForKey(kKTAgentACL));
}

TEST_F(KTAGSEditorTest, EachCheckResultShowsItsTextAndOnlyTwoAllowsOK)
{
    // Result 12 has no text of its own and shows the one for 4.
    struct Case {
        KTAgentState result;
        const char* text;
    } cases[] = {
        { 0, "Kantoro Gateway cannot be connected. Please check network connectivity." },
        { 2, "Gateway settings are valid." },
        { 3, "To use the specified gateway you need to update your Kantoro client" },
        { 4, "Kantoro Gateway Error. Please check that you entered Kantoro Gateway URL correctly." },
        { 5, "SSL error. Please check that you entered Kantoro Gateway URL correctly." },
        { 6, "Proxy Error. Please check that you entered Kantoro Gateway URL correctly and your proxy settings are "
             "valid." },
        { 12, "Kantoro Gateway Error. Please check that you entered Kantoro Gateway URL correctly." },
    };
    open();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.result);
        checkCustom("https://gw.example.com/", item.result);
        EXPECT_EQ(status()->stringValue(), item.text);
        EXPECT_EQ(okEnabled(), item.result == kKTAgentStateConnected);
        EXPECT_TRUE(checkEnabled());
        // The extra character clears the status and turns OK off, so the next round's text must
        // come from its own reply and cannot be left over from this one.
        ASSERT_EQ(field()->typeCharacters("a"), 1);
    }
}

TEST_F(KTAGSEditorTest, OnlyHttpAndHttpsURLsCanBeChecked)
{
    struct Case {
        const char* typed;
        bool valid;
    } cases[] = { { "https://gw.example.com/", true }, { "  http://10.0.0.1:8443  ", true },
        { "ftp://gw.example.com/", false }, { "gw.example.com", false }, { "", false }, { "   ", false },
        { "HTTPS://gw.example.com/", false } };
    open();
    ASSERT_TRUE(radio("m_customButton")->click());
    for (const Case& item : cases) {
        SCOPED_TRACE(item.typed);
        // The empty row is let through whatever typeText answers, as there is nothing to type for
        // it.
        ASSERT_TRUE(field()->typeText(item.typed) || !*item.typed);
        EXPECT_EQ(checkEnabled(), item.valid);
        EXPECT_FALSE(okEnabled());
    }
    // Back to the standard gateway: no check needed.
    ASSERT_TRUE(radio("m_standardButton")->click());
    EXPECT_EQ(radio("m_customButton")->state(), NSButton::kOffState);
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_FALSE(checkEnabled());
    EXPECT_TRUE(okEnabled());
}

TEST_F(KTAGSEditorTest, StateUpdatesRestoreTheSavedGatewayAndNoServiceLeavesOnlyCancel)
{
    set(kKTAgentSettingGSURL1New, str("https://saved.example.com/"));
    open();
    EXPECT_EQ(radio("m_customButton")->state(), NSButton::kOnState);
    EXPECT_EQ(field()->stringValue(), "https://saved.example.com/");
    // A saved custom gateway opens ready to be checked but not yet accepted: it needs a passed
    // check in this sheet, like a typed one.
    EXPECT_FALSE(okEnabled());
    EXPECT_TRUE(checkEnabled());

    // Leaves an unsaved URL and then the standard choice on the sheet, so the update below has
    // both to put back from the stored settings.
    checkCustom("https://other.example.com/", kKTAgentStateSSLError);
    ASSERT_TRUE(radio("m_standardButton")->click());
    update(kKTAgentStateConnected);
    EXPECT_EQ(radio("m_customButton")->state(), NSButton::kOnState);
    EXPECT_EQ(radio("m_standardButton")->state(), NSButton::kOffState);
    EXPECT_EQ(field()->stringValue(), "https://saved.example.com/");
    EXPECT_EQ(status()->stringValue(), "");

    update(kKTAgentStateNoService);
    EXPECT_FALSE(radio("m_standardButton")->isEnabled());
    EXPECT_FALSE(radio("m_customButton")->isEnabled());
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_FALSE(checkEnabled());
    EXPECT_FALSE(okEnabled());
    EXPECT_TRUE(button("m_cancelButton")->isEnabled());

    // A disconnected agent still leaves the sheet editable; losing the service is what locks it,
    // with Cancel kept as the way out.
    update(kKTAgentStateDisconnected);
    EXPECT_TRUE(field()->isEnabled());
    EXPECT_TRUE(field()->pressEscape());
    EXPECT_EQ(codes, std::vector<int>{ 0 });
    EXPECT_TRUE(agent->callsNamed("setSettings").empty());
    EXPECT_EQ(parent->attachedSheet(), nullptr);
}

TEST_F(KTAGSEditorTest, AReplyAfterTheSheetWentReachesNobody)
{
    open();
    checkCustom("https://gw.example.com/", kKTAgentStateConnected);
    // The first reply has ended the first check, so a second one must be pending. Without it the
    // reply fired below would be ignored anyway and the test would prove nothing.
    ASSERT_TRUE(button("m_checkButton")->click());
    // The reply is heard, then the sheet goes before its queued delivery.
    agent->fireGatewayReply(nullptr, kKTAgentStateConnected);
    editor.reset();
    settle();
    // With the editor gone there is no control left to compare: the test passes by getting through
    // both deliveries without a call into the destroyed object.
    agent->fireGatewayReply(nullptr, kKTAgentStateConnected);
    settle();
}

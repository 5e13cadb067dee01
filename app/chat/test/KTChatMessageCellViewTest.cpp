/*
 * Checks the table cells of a conversation one at a time, without a table or controller: message
 * cells in the layouts with and without a sender line, the date separator and the typing label. A
 * message dictionary goes into setMessage(), and the tests read back the fields, text runs, icons
 * and frames. Links are followed from their detection in the text through their colouring to the
 * click. Several tests give one cell message after message, because a reused cell must not keep
 * what it should have replaced.
 */
#include "app/chat/KTChatMessageCellView.h"
#include "app/chat/KTChatLinkDetector.h"
#include "app/chat/test/KTChatTestFixture.h"
#include "host/AppKit/NSAnimationContext.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class KTChatMessageCellViewTest : public KTChatWindowFixture { };

// Null arguments stand for values the message does not have, so a test names only what it is
// about.
VSmartPtr<VMutableDictionary> makeMessage(
    const char* from, const char* body, VSmartPtr<VObject> status = nullptr, VSmartPtr<VObject> ts = nullptr)
{
    return dict({ { "from", from ? str(from) : nullptr }, { "body", body ? str(body) : nullptr }, { "status", status },
        { "ts", ts } });
}

TEST_F(KTChatMessageCellViewTest, SenderLineNamesYouOnOwnFirstMessagesAndTheSenderOtherwise)
{
    auto first = KTChatMessageCellView::cellForFirstMessage();
    ASSERT_NE(first->fromTextField(), nullptr);
    // The flag decides and not the sender's name: with true the line reads "You", with false it
    // shows the sender as given.
    first->setMessage(makeMessage("self-1", "hi").get(), true);
    EXPECT_EQ(first->fromTextField()->stringValue(), "You");
    first->setMessage(makeMessage("alice@example.com", "hi").get(), false);
    EXPECT_EQ(first->fromTextField()->stringValue(), "alice@example.com");
    // The cell still shows the name from the call before, so a message without a sender has to
    // clear the line.
    first->setMessage(makeMessage(nullptr, "hi").get(), false);
    EXPECT_EQ(first->fromTextField()->stringValue(), "");

    auto next = KTChatMessageCellView::cellForNotFirstMessage();
    // This layout has no sender field at all, and setMessage() has to work without one.
    EXPECT_EQ(next->fromTextField(), nullptr);
    next->setMessage(makeMessage("self-1", "again").get(), true);
    EXPECT_EQ(next->messageTextView()->string(), "again");
    // A null message changes nothing.
    next->setMessage(nullptr, true);
    EXPECT_EQ(next->messageTextView()->string(), "again");
}

TEST_F(KTChatMessageCellViewTest, StatusDrivesTheSpinnerTheErrorIconAndTheTextColour)
{
    struct Case {
        VSmartPtr<VObject> status;
        bool spinning;
        bool errorShown;
        bool red;
    };
    // One cell runs through all the cases, so their order matters: each starts from what the one
    // before left behind.
    auto cell = KTChatMessageCellView::cellForNotFirstMessage();
    // Status 3 comes twice so that 0 and 1 each have a running spinner to stop. Status 4 shows the
    // icon, the two cases after it leave it standing while the red goes, and 2 hides it again.
    const std::vector<Case> cases = {
        { num(3), true, false, false },
        { num(0), false, false, false },
        { num(3), true, false, false },
        { num(1), false, false, false },
        { num(4), false, true, true },
        // Absent or unknown: spinner and icon stay, the text is normal.
        { nullptr, false, true, false },
        { num(9), false, true, false },
        { num(2), false, false, false },
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        cell->setMessage(makeMessage("u1", "text", c.status).get(), false);
        EXPECT_EQ(cell->sendingIndicator()->isAnimating(), c.spinning) << index;
        EXPECT_EQ(!cell->errorIconView()->isHidden(), c.errorShown) << index;
        // front() below needs at least one run.
        ASSERT_FALSE(cell->messageTextView()->textRuns().empty()) << index;
        EXPECT_EQ(
            cell->messageTextView()->textRuns().front().foregroundColor.name(), c.red ? "systemRedColor" : "labelColor")
            << index;
    }
    EXPECT_EQ(cell->errorIconView()->toolTip(), "Message was not sent");
    EXPECT_EQ(cell->errorIconView()->imageName(), "icon_error");
    ASSERT_TRUE(cell->backgroundColor());
    EXPECT_EQ(cell->backgroundColor()->name(), "clearColor");
}

TEST_F(KTChatMessageCellViewTest, LinksAreBlueUnderlinedAndCarryTheirAbsoluteURL)
{
    auto cell = KTChatMessageCellView::cellForFirstMessage();
    KTChatAttributedMessage text = cell->attributedMessageString(
        "see https://example.com/a?b=1, www.example.org. or mailto:bob@example.com!", NSColor::labelColor());
    std::vector<std::pair<std::string, std::string>> links;
    for (const NSTextRun& run : text.runs) {
        if (run.link.empty()) {
            EXPECT_EQ(run.foregroundColor.name(), "labelColor");
            EXPECT_EQ(run.underlineStyle, 0);
            continue;
        }
        EXPECT_EQ(run.foregroundColor.name(), "systemBlueColor");
        EXPECT_EQ(run.underlineStyle, 1);
        links.emplace_back(text.text.substr(run.location, run.length), run.link);
    }
    EXPECT_EQ(links,
        (std::vector<std::pair<std::string, std::string>> {
            { "https://example.com/a?b=1", "https://example.com/a?b=1" },
            { "www.example.org", "http://www.example.org" }, { "mailto:bob@example.com", "mailto:bob@example.com" } }));
    // The runs cover the text without gaps.
    uint64_t end = 0;
    for (const NSTextRun& run : text.runs) {
        // Each run has to start where the last one ended, which rules out overlaps as well as
        // gaps.
        EXPECT_EQ(run.location, end);
        end = run.location + run.length;
    }
    EXPECT_EQ(end, text.text.size());
}

TEST_F(KTChatMessageCellViewTest, LinkDetectorTable)
{
    struct Case {
        const char* text;
        std::vector<std::string> urls;
    };
    // Schemes match in any case and keep their spelling. A scheme right after a letter, one with
    // nothing behind it, a mailto without an address and ftp give no link. Brackets around a link
    // stay outside, and non-ASCII characters in host and path stay inside.
    const std::vector<Case> cases = {
        { "", {} },
        { "no links here", {} },
        { "HTTP://EXAMPLE.COM", { "HTTP://EXAMPLE.COM" } },
        { "(http://a.example/x)", { "http://a.example/x" } },
        { "xhttp://a.example", {} },
        { "mailto:nobody", {} },
        { "ftp://a.example", {} },
        { "http://", {} },
        { "a www.b.example b www.c.example", { "http://www.b.example", "http://www.c.example" } },
        { "\xD0\xBF\xD1\x80\xD0\xB8 https://\xD1\x81\xD0\xB0\xD0\xB9\xD1\x82.example/\xF0\x9F\x98\x80 ok",
            { "https://\xD1\x81\xD0\xB0\xD0\xB9\xD1\x82.example/\xF0\x9F\x98\x80" } },
    };
    for (const Case& c : cases) {
        std::vector<std::string> urls;
        for (const KTChatLinkDetector::Link& link : KTChatLinkDetector::linksInText(str(c.text)))
            urls.push_back(link.url);
        EXPECT_EQ(urls, c.urls) << c.text;
    }
    // A link is at most so long after its scheme; the count is bounded.
    std::string longLink = "http://" + std::string(5000, 'a');
    std::vector<KTChatLinkDetector::Link> found = KTChatLinkDetector::linksInText(str(longLink));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().range.length, 7 + KTChatLinkDetector::kMaximumLinkLength);
    std::string many;
    for (int index = 0; index < 400; ++index)
        many += "www.a.example ";
    // The text holds 400 links, more than the detector returns.
    EXPECT_EQ(KTChatLinkDetector::linksInText(str(many)).size(), KTChatLinkDetector::kMaximumLinks);
    EXPECT_TRUE(KTChatLinkDetector::isOpenable("HTTPS://x"));
    // A mailto address is detected and coloured as a link, but it is not openable; the click test
    // below relies on that difference.
    EXPECT_FALSE(KTChatLinkDetector::isOpenable("mailto:bob@example.com"));
}

TEST_F(KTChatMessageCellViewTest, ClickingALinkOpensWebPagesOnly)
{
    auto recorder = std::make_shared<VHostCommandRecorder>();
    // The runner is replaced for the whole process, so the test puts it back at the end.
    VHostCommandRunner::setForTesting(recorder);
    auto cell = KTChatMessageCellView::cellForNotFirstMessage();
    cell->setMessage(makeMessage("u1", "mailto:bob@example.com or https://example.com/page").get(), false);
    NSTextView* view = cell->messageTextView();
    // The mailto link takes up characters 0 to 21. The click counts as handled although nothing is
    // opened.
    EXPECT_TRUE(view->clickOnCharacterAtIndex(2));
    EXPECT_TRUE(recorder->calls().empty());
    // The web link starts at character 26, so 30 lies inside it.
    EXPECT_TRUE(view->clickOnCharacterAtIndex(30));
    EXPECT_EQ(recorder->calls(), (std::vector<std::string> { "open: https://example.com/page" }));
    // Character 24 is the "r" of "or", which is plain text, so the click is not taken.
    EXPECT_FALSE(view->clickOnCharacterAtIndex(24));
    VHostCommandRunner::setForTesting(nullptr);
}

TEST_F(KTChatMessageCellViewTest, TimesAndSeparatorsMatchPythonInTheLocalZone)
{
    setenv("TZ", "Asia/Tokyo", 1);
    setenv("LC_ALL", "C", 1);
    // tzset() makes this process take up the zone just set.
    tzset();
    // Early morning in Tokyo is the previous day in GMT: 02:00 on 13 March
    // is 17:00 on 12 March there; the separator shows the local day.
    const std::vector<double> stamps = { 1773360000.0 /* 13 March 09:00 */, 1773334800.0 /* 13 March 02:00 */,
        1773421199.0 /* 14 March 01:59:59 */, 1767225600.0 /* 1 January 09:00 */ };
    for (double stamp : stamps) {
        auto cell = KTChatMessageCellView::cellForNotFirstMessage();
        cell->setMessage(makeMessage("u1", "x", nullptr, VDate::dateWithTimeIntervalSince1970(stamp)).get(), false);
        KTChatMessageDateCellView separator;
        VSmartPtr<VDate> date = VDate::dateWithTimeIntervalSince1970(stamp);
        separator.setDate(date.get());
        char script[256];
        // Each %% leaves a single % for Python, and %.0f writes the stamp as whole seconds. The
        // script prints the time and the day on a line each, in the form the comparison below puts
        // together.
        std::snprintf(script, sizeof(script),
            "import time; t=%.0f; print(time.strftime('%%H:%%M', time.localtime(t))); "
            "print(time.strftime('%%d %%B', time.localtime(t)))",
            stamp);
        std::string output;
        ASSERT_EQ(runTestCommand({ "/usr/bin/python3", "-c", script }, &output), 0);
        EXPECT_EQ(cell->dateTextField()->stringValue() + "\n" + separator.textField()->stringValue() + "\n", output)
            << stamp;
        // The case that crosses midnight is also checked against a fixed text, so it does not rest
        // on the two sides agreeing with each other.
        if (stamp == 1773334800.0) {
            EXPECT_EQ(separator.textField()->stringValue(), "13 March");
        }
    }
    unsetenv("LC_ALL");
}

TEST_F(KTChatMessageCellViewTest, TypingLabelSlidesAndFadesInAndOut)
{
    KTChatMessageTypingCellView cell;
    EXPECT_EQ(cell.textField()->stringValue(), "Typing...");
    EXPECT_EQ(cell.textField()->alphaValue(), 0);
    // At rest the label stands 38 points off the centre, as far as the typing row is high, and is
    // fully transparent too.
    EXPECT_EQ(cell.typingLabelCenter()->constant(), 38);
    // The list of durations is shared, so it is emptied to count only the two animations of this
    // test.
    NSAnimationContext::groupDurations().clear();
    cell.setTyping(true);
    EXPECT_TRUE(cell.typing());
    // The constraint and the alpha hold their final values as soon as the call returns, so the
    // test need not wait for the animation.
    EXPECT_EQ(cell.typingLabelCenter()->constant(), 0);
    EXPECT_EQ(cell.textField()->alphaValue(), 1);
    cell.setTyping(false);
    EXPECT_EQ(cell.typingLabelCenter()->constant(), 38);
    EXPECT_EQ(cell.textField()->alphaValue(), 0);
    EXPECT_EQ(NSAnimationContext::groupDurations(), (std::vector<double> { 0.1, 0.1 }));
}

TEST_F(KTChatMessageCellViewTest, LayoutsKeepTheirColumns)
{
    auto first = KTChatMessageCellView::cellForFirstMessage();
    first->setFrame(NSMakeRect(0, 0, 500, 80));
    EXPECT_EQ(NSMinX(first->fromTextField()->frame()), 20);
    EXPECT_EQ(NSMinX(first->messageTextView()->frame()), 30);
    // Measured from the right edge of 500: the time ends at 484 and starts at 454, the spinner
    // ends 12 points before it at 442 and the error icon 11 points before it at 443.
    EXPECT_EQ(NSMaxX(first->dateTextField()->frame()), 500 - 16);
    EXPECT_EQ(NSWidth(first->dateTextField()->frame()), 30);
    EXPECT_EQ(NSMaxX(first->sendingIndicator()->frame()), 500 - 16 - 30 - 12);
    EXPECT_EQ(NSMaxX(first->errorIconView()->frame()), 500 - 16 - 30 - 11);
    // The layout with the sender line has one constraint more than the one without.
    EXPECT_EQ(first->constraints().size(), 7u);
    auto next = KTChatMessageCellView::cellForNotFirstMessage();
    EXPECT_EQ(next->constraints().size(), 6u);
    // The date stands centred between two equal lines.
    KTChatMessageDateCellView separator;
    separator.setFrame(NSMakeRect(0, 0, 500, 30));
    VSmartPtr<VDate> date = VDate::dateWithTimeIntervalSinceReferenceDate(kStart);
    separator.setDate(date.get());
    EXPECT_EQ(separator.textField()->stringValue(), "12 March");
    // "12 March" has 8 characters, and the field is just as wide as its text, so the two lines
    // share the rest equally.
    EXPECT_EQ(NSWidth(separator.textField()->frame()), 8 * VHostTextMeasurerFake::kAdvance);
    EXPECT_EQ(NSWidth(separator.leftLineView()->frame()), NSWidth(separator.rightLineView()->frame()));
    // The text starts 10 points after the left line ends.
    EXPECT_EQ(NSMinX(separator.textField()->frame()), NSWidth(separator.leftLineView()->frame()) + 10);
    separator.leftLineView()->display();
    ASSERT_EQ(separator.leftLineView()->displayList().size(), 1u);
    // The line is drawn at half of the separator's height of 30.
    EXPECT_EQ(separator.leftLineView()->displayList().front().from.y, 15);
    // The 10 points above and below the text add up to the 20 that a follower's row has beyond its
    // text height.
    EXPECT_EQ(next->constraints().back()->visualFormat(), "V:|-10-[m_messageTextView]-10-|");
}

} // namespace

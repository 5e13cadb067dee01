/*
 * Checks the two formatters, the theme colours, the link field's cursor and the table's remove key
 * against the host's AppKit classes. The formatter tests ask the formatter directly through one
 * helper, and the port test also types into a real field in a window. The colour test switches the
 * system version and appearance by static setters, which its fixture sets again afterwards. The
 * key tests feed made-up events to a table and compare what reached the delegate with what reached
 * the base table.
 */
#include "app/widgets/KTAAccessCodeTextFieldFormatter.h"
#include "app/widgets/KTAColor.h"
#include "app/widgets/KTAPortFieldFormatter.h"
#include "app/widgets/KTAURLTextField.h"
#include "app/widgets/VeTableView.h"
#include "host/AppKit/NSWindow.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Asks the formatter about text as if it had been typed into an empty field. The text is taken by
// value because the formatter gets a pointer it may write through. Each call, accepted or refused,
// also checks that no replacement and no error text came back.
bool partialValid(const NSFormatter& formatter, std::string text)
{
    std::string replacement;
    std::string error;
    bool valid = formatter.isPartialStringValid(&text, text.size(), std::string(), 0, &replacement, &error);
    EXPECT_TRUE(replacement.empty());
    EXPECT_TRUE(error.empty());
    return valid;
}

// Adopts the remove protocol and records how often it was called and by which table.
class Remover final : public VeTableViewDelegate {
public:
    void tableViewRemoveAction(VeTableView* table) override
    {
        ++removes;
        last = table;
    }
    int removes = 0;
    VeTableView* last = nullptr;
};

// A plain table delegate: the dynamic_cast in keyUp yields null for it, which is the case the end
// of the key test needs.
class Watcher final : public NSTableViewDelegate { };

NSEvent key(NSEvent::Type type, uint16_t code, bool repeat = false)
{
    return NSEvent::keyEvent(type, code, 0, repeat);
}

// The version and the appearance are set by static calls and would outlast the test that set them,
// so both are set again after every test of this fixture.
class Appearance : public testing::Test {
protected:
    void TearDown() override
    {
        VHostSettings::setAppearanceForTesting("");
        VHostSettings::setMacOSVersionForTesting("");
    }
};

}

TEST(KTAWidgetsTest, PortFieldTakesPortsAsTyped)
{
    KTAPortFieldFormatter formatter;
    for (const char* good : { "8", "80", "65535", "", "1" })
        EXPECT_TRUE(partialValid(formatter, good)) << good;
    // The near misses: 65536 is one past the highest port, 08 has a leading zero, the eleven nines
    // do not fit in 32 bits, and the last entry is a digit eight from outside ASCII, two bytes in
    // UTF-8.
    for (const char* bad : { "0", "08", "65536", "-1", "8a", " 8", "99999999999", "\xD9\xA8" })
        EXPECT_FALSE(partialValid(formatter, bad)) << bad;
    std::string value;
    EXPECT_TRUE(formatter.getObjectValue(&value, "443", nullptr));
    EXPECT_EQ(value, "443");
    EXPECT_EQ(formatter.stringForObjectValue("443"), "443");

    // Typed into a field, the refused keystrokes are dropped.
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 200, 50));
    auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 100, 20));
    field->setEditable(true);
    field->setFormatter(std::make_shared<KTAPortFieldFormatter>());
    window->contentView()->addSubview(field);
    window->makeKeyAndOrderFront();
    // Key by key: 0 and a are refused while the field is empty, then 8, 80, 808 and 8080 are
    // accepted, and the last 0 is refused because 80800 is above 65535.
    EXPECT_TRUE(field->typeText("0a80800"));
    EXPECT_EQ(field->stringValue(), "8080");
    // Typing nothing is expected to leave an empty field, not the 8080 from before.
    EXPECT_TRUE(field->typeText(""));
    EXPECT_EQ(field->stringValue(), "");
    window->orderOut();
}

TEST(KTAWidgetsTest, AccessCodeFieldTakes255Characters)
{
    KTAAccessCodeTextFieldFormatter formatter;
    EXPECT_TRUE(partialValid(formatter, ""));
    EXPECT_TRUE(partialValid(formatter, std::string(255, 'a')));
    // One character past the limit, the first length that must be refused.
    EXPECT_FALSE(partialValid(formatter, std::string(256, 'a')));
    // Characters are UTF-16 units: 255 e-acutes (510 bytes) fit, a
    // character outside the plane counts twice.
    std::string accents;
    for (int i = 0; i < 255; ++i)
        accents += "\xC3\xA9";
    EXPECT_TRUE(partialValid(formatter, accents));
    // The last character takes two UTF-16 units, so 254 + 2 = 256 is refused and, below, 253 + 2 =
    // 255 just fits. A count of code points would accept both.
    EXPECT_FALSE(partialValid(formatter, std::string(254, 'a') + "\xF0\x9F\x98\x80"));
    EXPECT_TRUE(partialValid(formatter, std::string(253, 'a') + "\xF0\x9F\x98\x80"));
}

TEST_F(Appearance, ColoursFollowTheThemeFrom1014)
{
    // The last member is the expected answer, not an input: with the dark appearance, 10.13.6
    // still expects the light colours, while 10.14.0 is the first version to expect the dark ones.
    struct Case {
        const char* version;
        const char* appearance;
        bool dark;
    } cases[] = {
        { "10.15.7", "light", false },
        { "10.15.7", "dark", true },
        { "10.14.0", "dark", true },
        { "10.13.6", "dark", false },
        { "11.2.0", "dark", true },
    };
    for (const Case& test : cases) {
        VHostSettings::setMacOSVersionForTesting(test.version);
        VHostSettings::setAppearanceForTesting(test.appearance);
        EXPECT_EQ(KTAColor::isDarkTheme(), test.dark) << test.version << " " << test.appearance;
        // In the dark theme the body takes the system's window background, so the expected value
        // is read from NSColor; the light body is a fixed grey of 229 out of 255.
        double body = test.dark ? NSColor::windowBackgroundColor().redComponent() : 229 / 255.0;
        EXPECT_EQ(KTAColor::mainBodyColor().redComponent(), body);
        EXPECT_EQ(KTAColor::mainFooterColor().whiteComponent(), (test.dark ? 40 : 220) / 255.0);
        EXPECT_EQ(KTAColor::mainInfoBoxColor().whiteComponent(), (test.dark ? 40 : 237) / 255.0);
        EXPECT_EQ(KTAColor::mainInfoBoxButtonsColor().whiteComponent(), (test.dark ? 101 : 250) / 255.0);
        EXPECT_EQ(KTAColor::mainInfoBoxFrameColor().whiteComponent(), (test.dark ? 68 : 203) / 255.0);
        EXPECT_EQ(KTAColor::informerSeparatorColor().whiteComponent(), (test.dark ? 99 : 219) / 255.0);
        EXPECT_EQ(KTAColor::informerSecondLineLabelColor().name(), test.dark ? "lightGrayColor" : "darkGrayColor");
        EXPECT_EQ(KTAColor::mainFooterColor().alphaComponent(), 1.0);
    }
    // The theme is asked anew at every call.
    VHostSettings::setMacOSVersionForTesting("10.15.7");
    // Only the appearance changes between the two checks, so an answer kept from the first call
    // would fail the second. The light body is a colour without a name.
    VHostSettings::setAppearanceForTesting("dark");
    EXPECT_EQ(KTAColor::mainBodyColor().name(), "windowBackgroundColor");
    VHostSettings::setAppearanceForTesting("light");
    EXPECT_EQ(KTAColor::mainBodyColor().name(), "");
}

TEST(KTAWidgetsTest, LinkFieldShowsThePointingHandOnly)
{
    KTAURLTextField field(NSMakeRect(10, 10, 120, 17));
    field.setEditable(true);
    // A stray arrow rectangle is put in first. The update has to drop it, or two rectangles would
    // be counted below.
    field.addCursorRect(NSMakeRect(0, 0, 1, 1), NSCursor::arrowCursor());
    field.updateCursorRects();
    ASSERT_EQ(field.cursorRects().size(), 1u);
    EXPECT_EQ(field.cursorRects()[0].cursor, NSCursor::pointingHandCursor());
    EXPECT_EQ(NSWidth(field.cursorRects()[0].rect), 120);
    // The rectangle is in the field's own coordinates: its left edge is 0 although the frame
    // starts at 10.
    EXPECT_EQ(NSMinX(field.cursorRects()[0].rect), 0);
}

TEST(KTAWidgetsTest, DeleteKeySequences)
{
    using K = NSEvent;
    struct Step {
        K::Type type;
        uint16_t code;
        bool repeat;
    };
    // Each case lists the events in order, then the remove calls expected and the events expected
    // to reach the base table. In the held case the first press is kept back, while the two
    // repeats and the release go to the table, which makes 3.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int removes;
        size_t toTable;
    } cases[] = {
        { "press and release", { { K::kKeyDown, 51, false }, { K::kKeyUp, 51, false } }, 1, 0 },
        { "forward delete", { { K::kKeyDown, 117, false }, { K::kKeyUp, 117, false } }, 1, 0 },
        { "held until it repeats",
            { { K::kKeyDown, 51, false }, { K::kKeyDown, 51, true }, { K::kKeyDown, 51, true }, { K::kKeyUp, 51, false } },
            0, 3 },
        { "another key while down", { { K::kKeyDown, 51, false }, { K::kKeyDown, 0, false }, { K::kKeyUp, 51, false } }, 0,
            2 },
        { "release without press", { { K::kKeyUp, 51, false } }, 0, 1 },
        { "other keys", { { K::kKeyDown, 125, false }, { K::kKeyUp, 125, false } }, 0, 2 },
        { "twice", { { K::kKeyDown, 51, false }, { K::kKeyUp, 51, false }, { K::kKeyDown, 51, false }, { K::kKeyUp, 51, false } },
            2, 0 },
        // The flag stays after a release; the next press clears it.
        { "release twice", { { K::kKeyDown, 51, false }, { K::kKeyUp, 51, false }, { K::kKeyUp, 51, false } }, 2, 0 },
    };
    for (const Case& test : cases) {
        // A new table and remover for each case, so neither the armed flag nor the counts carry
        // over.
        VeTableView table;
        Remover remover;
        table.setDelegate(&remover);
        for (const Step& step : test.steps) {
            if (step.type == K::kKeyDown)
                table.keyDown(key(step.type, step.code, step.repeat));
            else
                table.keyUp(key(step.type, step.code, step.repeat));
        }
        EXPECT_EQ(remover.removes, test.removes) << test.name;
        EXPECT_EQ(table.handledKeyEvents().size(), test.toTable) << test.name;
        // Without a remove call the recorded table stays null, so it is compared only when one was
        // expected.
        if (test.removes) {
            EXPECT_EQ(remover.last, &table);
        }
    }

    // A delegate without the remove method gets nothing; the table sees the
    // release.
    VeTableView table;
    Watcher watcher;
    table.setDelegate(&watcher);
    table.keyDown(key(K::kKeyDown, 51));
    table.keyUp(key(K::kKeyUp, 51));
    // The press was kept back before the delegate was looked at, so the release is the one event
    // the table has.
    ASSERT_EQ(table.handledKeyEvents().size(), 1u);
    EXPECT_EQ(table.handledKeyEvents()[0].type(), K::kKeyUp);
}

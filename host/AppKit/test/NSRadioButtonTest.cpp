/*
 * Clicks radio buttons placed in a window's content view and in a nested box, then compares the
 * states of the whole set with a log of the actions sent. A local helper gives each button its
 * name, action and parent, and the last two decide which buttons exclude one another. The window
 * is ordered front before the clicks.
 */
#include "host/AppKit/NSRadioButton.h"
#include "host/AppKit/NSWindow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Radio buttons of one superview with the same action are a group; a click
// that the user cannot make changes no state.
TEST(NSRadioButtonTest, AClickSwitchesOnlyItsGroup)
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 300, 200));
    window->makeKeyAndOrderFront();
    std::vector<std::string> clicked;
    auto make = [&](const char* name, const char* action, NSView* parent) {
        auto radio = std::make_shared<NSRadioButton>(NSMakeRect(10, 10, 100, 20));
        radio->setIdentifier(name);
        radio->setAction(action, [&clicked, name](NSButton* sender) {
            // The sender is already on when its action runs, so the state changes before the
            // action is sent.
            EXPECT_EQ(sender->state(), NSButton::kOnState);
            clicked.push_back(name);
        });
        parent->addSubview(radio);
        // The superview's reference keeps the button alive once the local pointer is gone.
        return radio.get();
    };
    NSView* content = window->contentView();
    auto box = std::make_shared<NSView>(NSMakeRect(0, 100, 300, 100));
    content->addSubview(box);
    NSRadioButton* a = make("a", "typeAction:", content);
    NSRadioButton* b = make("b", "typeAction:", content);
    NSRadioButton* other = make("other", "modeAction:", content);
    NSRadioButton* boxed = make("boxed", "typeAction:", box.get());
    a->setState(NSButton::kOnState);
    other->setState(NSButton::kOnState);
    boxed->setState(NSButton::kOnState);

    ASSERT_TRUE(b->click());
    EXPECT_EQ(a->state(), NSButton::kOffState);
    EXPECT_EQ(b->state(), NSButton::kOnState);
    EXPECT_EQ(other->state(), NSButton::kOnState);
    EXPECT_EQ(boxed->state(), NSButton::kOnState);
    // Clicking the one that is on keeps it on and sends the action again.
    ASSERT_TRUE(b->click());
    EXPECT_EQ(b->state(), NSButton::kOnState);

    // Enabled again before it is hidden, so the second refusal can come from the hiding alone.
    a->setEnabled(false);
    EXPECT_FALSE(a->click());
    a->setEnabled(true);
    a->setHidden(true);
    EXPECT_FALSE(a->click());
    EXPECT_EQ(a->state(), NSButton::kOffState);
    EXPECT_EQ(b->state(), NSButton::kOnState);
    EXPECT_EQ(clicked, (std::vector<std::string>{ "b", "b" }));
}

#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSPasteboard.h"
#include "host/Pasteboard/VHostPasteboard.h"

#include <gtest/gtest.h>

// What a copy puts is read back, under its classic name or its identifier
// (here from the process's own store; the X11 selection is read by xclip in
// the application's tests).
TEST(NSPasteboardTest, DeclaredStringsAreReadBack)
{
    VHostPasteboardBackend::setForTesting(std::make_shared<VHostPasteboardMemoryBackend>());
    NSPasteboard* pasteboard = NSPasteboard::generalPasteboard();
    EXPECT_EQ(NSPasteboard::typeIdentifier(NSStringPboardType), NSPasteboardTypeString);
    int64_t first = pasteboard->declareTypes({ NSStringPboardType }, nullptr);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(pasteboard->setString("Computer ID: 123 456 789, Access Code: k3xq9z", NSPasteboardTypeString));
    EXPECT_EQ(pasteboard->stringForType(NSStringPboardType), "Computer ID: 123 456 789, Access Code: k3xq9z");
    EXPECT_EQ(pasteboard->stringForType(NSPasteboardTypeString), "Computer ID: 123 456 789, Access Code: k3xq9z");

    // A type that was not declared is refused; a new declaration empties it.
    EXPECT_FALSE(pasteboard->setString("x", "public.html"));
    EXPECT_GT(pasteboard->declareTypes({ NSStringPboardType }, nullptr), first);
    EXPECT_EQ(pasteboard->stringForType(NSStringPboardType), "");
    VHostPasteboardBackend::setForTesting(nullptr);
}

TEST(NSEventTest, CurrentModifierFlagsAreWhatIsHeld)
{
    EXPECT_EQ(NSEvent::currentModifierFlags(), 0u);
    NSEvent::setCurrentModifierFlags(NSEvent::kAlternateKeyMask | NSEvent::kShiftKeyMask);
    EXPECT_EQ(NSEvent::currentModifierFlags() & 0x80000, 0x80000u);
    NSEvent::setCurrentModifierFlags(0);
}

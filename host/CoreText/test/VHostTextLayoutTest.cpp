/*
 * Checks text layout and font matching against real faces from a fixed font configuration. The
 * first test lays out one long sentence in each line-break mode and compares truncation, line
 * count and size; the second checks that bold and italic copies stay within the family. The
 * expected family and PostScript names depend on that configuration, so changing its fonts means
 * changing them too.
 */
#include "host/CoreText/VHostTextLayout.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs during static initialisation, before a test can make fontconfig read its configuration, so
// the matches don't depend on the machine's fonts.
[[maybe_unused]] const bool gTestFonts = setenv("FONTCONFIG_FILE", KT_TEST_FONTS_CONF, 1) == 0;

// One run over the whole text, without colours.
VHostAttributedText textIn(const std::string& text, const std::shared_ptr<VHostFont>& font)
{
    VHostAttributedText styled;
    styled.text = text;
    styled.runs.push_back(VHostTextRun { 0, text.size(), font, std::nullopt, std::nullopt });
    return styled;
}

}

TEST(VHostTextLayout, FramesWrapTruncateAndClip)
{
    std::shared_ptr<VHostFont> font = VHostFont::createWithName("Helvetica", 12);
    ASSERT_TRUE(font);
    // The font reports the face that was matched, not the name that was asked for.
    EXPECT_EQ(font->familyName(), "Nimbus Sans");
    EXPECT_EQ(font->postScriptName(), "NimbusSans-Regular");
    const std::string text = "The quick brown fox jumps over the lazy dog again and again";
    struct Case {
        VHostLineBreak mode;
        bool truncated;
        bool oneLine;
    } cases[] = {
        { VHostLineBreak::Clipping, false, true },
        { VHostLineBreak::CharacterWrapping, false, false },
        { VHostLineBreak::WordWrapping, false, false },
        { VHostLineBreak::TruncatingHead, true, true },
        { VHostLineBreak::TruncatingTail, true, true },
        { VHostLineBreak::TruncatingMiddle, true, true },
    };
    // At size 12 the sentence is far wider than 80, so each mode has to wrap, shorten or overrun.
    // The height of 1000 leaves room for all the lines.
    for (const Case& c : cases) {
        std::unique_ptr<VHostTextFrame> frame
            = VHostTextFrame::create(textIn(text, font), VHostTextAlignment::Left, c.mode, 80);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->isTruncated(), c.truncated) << int(c.mode);
        double width = 0, height = 0;
        frame->suggestedSize(1000, &width, &height);
        int32_t lines = frame->visibleLineCount(1000);
        EXPECT_EQ(lines == 1, c.oneLine) << int(c.mode) << " " << lines;
        if (c.mode != VHostLineBreak::Clipping)
            EXPECT_LE(width, 80) << int(c.mode);
        else
            EXPECT_GT(width, 80);
        // Only whole lines count as fitting.
        EXPECT_EQ(frame->visibleLineCount(height - 1), lines - 1) << int(c.mode);
    }
    // Without runs there is no font to lay the text out in, so no line is made.
    EXPECT_FALSE(VHostTextLine::create(VHostAttributedText { "text", {}, true }));
}

TEST(VHostTextLayout, TraitsAreFacesOfTheFamily)
{
    std::shared_ptr<VHostFont> font = VHostFont::createWithName("Helvetica", 12);
    ASSERT_TRUE(font);
    // 3 is bold and italic together.
    std::shared_ptr<VHostFont> boldItalic = font->copyWithSymbolicTraits(3);
    ASSERT_TRUE(boldItalic);
    EXPECT_EQ(boldItalic->postScriptName(), "NimbusSans-BoldItalic");
    EXPECT_EQ(boldItalic->size(), 12);
    // A family without a bold face has no bold copy.
    std::shared_ptr<VHostFont> dingbats = VHostFont::createWithName("D050000L", 12);
    ASSERT_TRUE(dingbats);
    EXPECT_FALSE(dingbats->copyWithSymbolicTraits(1));
    std::shared_ptr<VHostFontDescriptor> descriptor = boldItalic->descriptor();
    EXPECT_EQ(descriptor->family(), "Nimbus Sans");
    EXPECT_EQ(descriptor->traits(), 3u);
}

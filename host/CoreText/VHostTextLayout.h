#pragma once

#include "host/CoreText/VHostFont.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct VHostColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

// Styled text: UTF-8 with runs over byte ranges, each with a font and
// optionally a foreground and a background colour. Text outside every run
// uses the default font given at layout.
struct VHostTextRun {
    size_t start = 0;
    size_t length = 0;
    std::shared_ptr<VHostFont> font;
    std::optional<VHostColor> foreground;
    std::optional<VHostColor> background;
};

struct VHostAttributedText {
    std::string text;
    std::vector<VHostTextRun> runs;
    // With ligatures off every character keeps its own glyph.
    bool ligatures = true;
};

struct VHostTextRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// One line of styled text, shaped once. Coordinates have y up from the
// baseline, the platform's way. Immutable; one thread at a time.
class VHostTextLine {
public:
    ~VHostTextLine();
    VHostTextLine(const VHostTextLine&) = delete;
    VHostTextLine& operator=(const VHostTextLine&) = delete;

    // Null when the text has no font to lay out in.
    static std::unique_ptr<VHostTextLine> create(const VHostAttributedText& text);
    // The typographic width of each glyph, in order.
    std::vector<double> glyphAdvances() const;
    // The inked bounds relative to the origin of the line.
    VHostTextRect imageBounds() const;
    double typographicWidth() const;
    void* layout() const { return m_layout; }

private:
    VHostTextLine() = default;
    void* m_layout = nullptr;
};

// How a frame aligns and breaks its lines.
enum class VHostTextAlignment : uint8_t { Left, Right, Centered, Justified };
enum class VHostLineBreak : uint8_t {
    Clipping,
    CharacterWrapping,
    WordWrapping,
    TruncatingHead,
    TruncatingTail,
    TruncatingMiddle,
};

// Styled text laid out in a width: wrapped by word or character, clipped, or
// with every paragraph on one line truncated by an ellipsis at its head,
// middle or tail. Immutable; one thread at a time.
class VHostTextFrame {
public:
    ~VHostTextFrame();
    VHostTextFrame(const VHostTextFrame&) = delete;
    VHostTextFrame& operator=(const VHostTextFrame&) = delete;

    static std::unique_ptr<VHostTextFrame> create(const VHostAttributedText& text, VHostTextAlignment alignment,
        VHostLineBreak lineBreak, double width);
    // The size the text takes within the constraints: its width at most the
    // frame's, its height that of the lines that fit in maximumHeight.
    void suggestedSize(double maximumHeight, double* width, double* height) const;
    // How many of the lines fit entirely in the height, counted from the top.
    int32_t visibleLineCount(double height) const;
    // Whether any line was shortened by an ellipsis.
    bool isTruncated() const;
    void* layout() const { return m_layout; }

private:
    VHostTextFrame() = default;
    void* m_layout = nullptr;
};

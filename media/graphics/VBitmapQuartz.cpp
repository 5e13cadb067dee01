/*
 * Draws shapes and text into a bitmap whose pixels belong to a Quartz drawing context. setFormat
 * chooses the pixel layout and setSize then creates the context, so they are called in that order,
 * and painting without a context does nothing. Callers count y down from the top while the context
 * counts it up from the bottom, so shapes and text positions are flipped against m_height on the
 * way in. Line width, text colour, transform and the current path are kept in the object, whereas
 * fill colour, stroke colour and dashes go straight to the context and have to be set again after
 * setSize.
 */
#include "media/graphics/VBitmapQuartz.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VAttributedString.h"
#include "foundation/text/VString.h"
#include "host/CoreText/VHostTextLayout.h"
#include "host/Quartz/VHostDrawingContext.h"
#include "media/graphics/VColor.h"
#include "media/graphics/VFontCoreText.h"

#include <cmath>
#include <cstring>

namespace {

VHostDrawingColor drawingColor(const VColor* color)
{
    float c[4];
    color->getComponents(c);
    return VHostDrawingColor { c[0], c[1], c[2], c[3] };
}

VHostColor textColor(const VColor* color)
{
    float c[4];
    color->getComponents(c);
    return VHostColor { c[0], c[1], c[2], c[3] };
}

// A font of another class gives null, and the text run then carries no host font.
std::shared_ptr<VHostFont> hostFont(const VFont* font)
{
    const VFontCoreText* coreText = vCast<VFontCoreText>(font);
    return coreText ? coreText->ctFont() : nullptr;
}

// Encodes one code point in one to four bytes, the lead byte telling how many: U+20AC becomes E2
// 82 AC. Nothing is checked here, so callers must keep out surrogates and values above 0x10FFFF.
void appendUTF8(std::string& out, uint32_t c)
{
    if (c < 0x80)
        out += char(c);
    else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The UTF-8 of the UTF-16 text, and where each UTF-16 position starts in it
// (one entry more for the end). A lone surrogate becomes U+FFFD.
std::string utf8Of(const VString* text, std::vector<size_t>* offsets)
{
    std::string out;
    uint64_t length = text ? text->length() : 0;
    // The extra entry lets a run that reaches the end of the text look up its end like any other.
    // For "a€b" the entries are 0, 1, 4, 5.
    if (offsets)
        offsets->assign(length + 1, 0);
    for (uint64_t i = 0; i < length; ++i) {
        if (offsets)
            (*offsets)[i] = out.size();
        uint32_t c = text->characterAtIndex(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
            uint32_t low = text->characterAtIndex(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                // Both halves of a pair get the same offset, so a run boundary between them falls
                // before the character and never inside its UTF-8 bytes.
                if (offsets)
                    (*offsets)[i + 1] = out.size();
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                appendUTF8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Complete pairs have left the loop body by now, so a surrogate that gets here has no
        // partner.
        if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        appendUTF8(out, c);
    }
    if (offsets)
        (*offsets)[length] = out.size();
    return out;
}

// Mode 2 and unknown values wrap at words; 4, 6 and 7 all cut the tail.
VHostLineBreak lineBreakOf(int32_t mode)
{
    switch (mode) {
    case 0:
        return VHostLineBreak::Clipping;
    case 1:
        return VHostLineBreak::CharacterWrapping;
    case 3:
        return VHostLineBreak::TruncatingHead;
    case 4:
    case 6:
    case 7:
        return VHostLineBreak::TruncatingTail;
    case 5:
        return VHostLineBreak::TruncatingMiddle;
    default:
        return VHostLineBreak::WordWrapping;
    }
}

// 0 and unknown values align left.
VHostTextAlignment alignmentOf(int32_t alignment)
{
    switch (alignment) {
    case 1:
        return VHostTextAlignment::Right;
    case 2:
        return VHostTextAlignment::Centered;
    case 3:
        return VHostTextAlignment::Justified;
    default:
        return VHostTextAlignment::Left;
    }
}

}

VBitmapQuartz::VBitmapQuartz() : m_path(std::make_unique<VHostDrawingPath>())
{
    m_format = kVBitmapFormatRGBA32;
}

VBitmapQuartz::~VBitmapQuartz() = default;

// Changes no existing context: the new format takes effect at the next setSize, which picks the
// layout and the row length from the two values set here.
void VBitmapQuartz::setFormat(VBitmapFormat format)
{
    m_format = format;
    m_bytesPerPixel = format == kVBitmapFormatRGB555 ? 2 : 4;
}

void VBitmapQuartz::setSize(int64_t width, int64_t height)
{
    // The old context goes first, so a size or format that cannot be served leaves no context
    // rather than one with the old dimensions.
    m_context.reset();
    std::optional<VHostDrawingContext::Layout> layout;
    if (m_format == kVBitmapFormatRGB555)
        layout = VHostDrawingContext::Layout::RGB555;
    else if (m_format == kVBitmapFormatBGRA32)
        layout = VHostDrawingContext::Layout::BGRA32;
    else if (m_format == kVBitmapFormatRGBA32)
        consolePrint("unsupported format");
    // Path points are flipped against m_height when they are added, so points from before a change
    // of height would land at the wrong y.
    m_path = std::make_unique<VHostDrawingPath>();
    int64_t bytesPerRow = 0;
    // A negative size or an overflowing row length turns the bitmap into an empty one of 0 x 0, so
    // the three stored values agree with each other.
    if (width < 0 || height < 0 || __builtin_mul_overflow(width, int64_t(m_bytesPerPixel), &bytesPerRow))
        width = height = bytesPerRow = 0;
    // Pixels without alpha in 32 bits are a layout the context refuses.
    if (layout)
        m_context = VHostDrawingContext::create(width, height, bytesPerRow, *layout);
    // A new context knows nothing of the width set earlier, perhaps before there was any context.
    if (m_context)
        m_context->setLineWidth(m_lineWidth);
    m_width = width;
    m_height = height;
    m_bytesPerRow = bytesPerRow;
}

// The memory comes from the context, so a pointer obtained before setSize must not be used after
// it.
uint8_t* VBitmapQuartz::pixels()
{
    return m_context ? m_context->data() : nullptr;
}

std::shared_ptr<VHostQuartzImage> VBitmapQuartz::createCGImage()
{
    return m_context ? m_context->createImage() : nullptr;
}

// Takes over format, size and pixels but no drawing state: colours, line width, transform and path
// start afresh in the copy.
VSmartPtr<VObject> VBitmapQuartz::copy() const
{
    VSmartPtr<VBitmapQuartz> copy = new VBitmapQuartz;
    copy->setFormat(m_format);
    copy->setSize(m_width, m_height);
    // Row by row, each side stepping by its own row length and just the picture's bytes being
    // moved. If either side has no context there are no pixels to copy.
    if (m_context && copy->m_context)
        for (int64_t row = 0; row < m_height; ++row)
            memcpy(copy->m_context->data() + row * copy->m_bytesPerRow, m_context->data() + row * m_bytesPerRow,
                size_t(m_width * m_bytesPerPixel));
    return copy;
}

// Drawing state.

void VBitmapQuartz::setFillColor(const VColor* color)
{
    if (m_context && color)
        m_context->setFillColor(drawingColor(color));
}

void VBitmapQuartz::setStrokeColor(const VColor* color)
{
    if (m_context && color)
        m_context->setStrokeColor(drawingColor(color));
}

void VBitmapQuartz::setTextColor(const VColor* color)
{
    // Null removes the colour, and plain text is then laid out without a foreground. The colour is
    // held here and not in the context, so it outlives setSize and can be set before it.
    if (!color) {
        m_textColor.reset();
        return;
    }
    float c[4];
    color->getComponents(c);
    m_textColor = TextColor { c[0], c[1], c[2], c[3] };
}

void VBitmapQuartz::setLineWidth(float width)
{
    // Stored even without a context: setSize applies it later, and addRoundedRectangle reads it to
    // place its edges.
    m_lineWidth = width;
    if (m_context)
        m_context->setLineWidth(width);
}

void VBitmapQuartz::setLineDash(const float* lengths, int32_t count)
{
    if (!m_context)
        return;
    // Null lengths or a count of 0 or less leave the list empty, which in Quartz means a solid
    // line.
    std::vector<double> dashes;
    if (lengths && count > 0)
        dashes.assign(lengths, lengths + count);
    m_context->setLineDash(0, dashes);
}

void VBitmapQuartz::setTransform(const float matrix[16])
{
    m_transform = VMatrix4x4::withValues(matrix);
    // Remembered so that painting with the identity can skip saving and restoring the context's
    // state.
    m_hasTransform = m_transform.differsFrom(VMatrix4x4::identity());
}

// Runs paint with the current transform in force. Paint is not called without a context, which is
// why the lambdas passed in use m_context unchecked.
template <class Paint> void VBitmapQuartz::paintTransformed(Paint&& paint)
{
    if (!m_context)
        return;
    if (!m_hasTransform) {
        paint();
        return;
    }
    // The flat part of the 4 x 4 matrix: m[0], m[1], m[4], m[5] scale and rotate, m[12], m[13]
    // move, and the rest is ignored. Coordinates are already flipped when it applies, so 5 in
    // m[13] moves a drawing up by 5.
    const float* m = m_transform.m;
    // concatTransform multiplies onto whatever matrix the context has, so without the save and
    // restore each drawing would add its transform to the previous ones.
    m_context->saveState();
    m_context->concatTransform(m[0], m[1], m[4], m[5], m[12], m[13]);
    paint();
    m_context->restoreState();
}

// Shapes.

void VBitmapQuartz::drawCircle(float x, float y, float radius)
{
    VHostDrawingPath circle;
    // The box is given by its lower left corner: in a bitmap 100 high, a circle at (50, 30) with
    // radius 10 gets the box (40, 60, 20, 20), its centre at y = 70.
    circle.addEllipseInRect(VHostDrawingRect { x - radius, double(m_height) - y - radius, 2.0 * radius, 2.0 * radius });
    paintTransformed([&] {
        // The fill comes second and covers the inner half of the outline; drawRectangle works the
        // other way round.
        m_context->strokePath(circle);
        m_context->fillPath(circle);
    });
}

void VBitmapQuartz::fillCircle(float x, float y, float radius)
{
    VHostDrawingPath circle;
    circle.addEllipseInRect(VHostDrawingRect { x - radius, double(m_height) - y - radius, 2.0 * radius, 2.0 * radius });
    paintTransformed([&] { m_context->fillPath(circle); });
}

void VBitmapQuartz::strokeCircle(float x, float y, float radius)
{
    VHostDrawingPath circle;
    circle.addEllipseInRect(VHostDrawingRect { x - radius, double(m_height) - y - radius, 2.0 * radius, 2.0 * radius });
    paintTransformed([&] { m_context->strokePath(circle); });
}

void VBitmapQuartz::strokeLine(float x1, float y1, float x2, float y2)
{
    paintTransformed([&] { m_context->strokeLine(x1, double(m_height) - y1, x2, double(m_height) - y2); });
}

// Just the centre is flipped. Angles and direction are passed on as given, so they are measured
// with y pointing up and pi / 2 is towards the top of the picture.
void VBitmapQuartz::strokeArc(bool clockwise, float x, float y, float radius, float start, float end)
{
    VHostDrawingPath arc;
    arc.addArc(x, double(m_height) - y, radius, start, end, clockwise);
    paintTransformed([&] { m_context->strokePath(arc); });
}

// Filling first leaves the full width of the outline visible.
void VBitmapQuartz::drawRectangle(const VRect& rect)
{
    fillRectangle(rect);
    strokeRectangle(rect);
}

void VBitmapQuartz::fillRectangle(const VRect& rect)
{
    // The context wants the lower edge: y 10 and height 20 in a bitmap 100 high give 100 - 10 - 20
    // = 70.
    VHostDrawingRect flipped { rect.x, double(m_height) - rect.y - rect.height, rect.width, rect.height };
    paintTransformed([&] { m_context->fillRect(flipped); });
}

void VBitmapQuartz::strokeRectangle(const VRect& rect)
{
    VHostDrawingRect flipped { rect.x, double(m_height) - rect.y - rect.height, rect.width, rect.height };
    paintTransformed([&] { m_context->strokeRect(flipped); });
}

// Adds the outline to a path of the caller's choice, so the fill and stroke methods and the
// current path share the same geometry. The radius is not cut to the rectangle; a caller must keep
// it within half the shorter side.
void VBitmapQuartz::addRoundedRectangle(VHostDrawingPath& path, const VRect& rect, float radius) const
{
    // The rounded outline lands where the plain rectangle does: its y is
    // flipped the same way.
    double bottom = double(m_height) - rect.y - rect.height;
    // Without rounding the rectangle is added exactly as given, neither moved to whole pixels nor
    // inset.
    if (radius == 0) {
        path.addRect(VHostDrawingRect { rect.x, bottom, rect.width, rect.height });
        return;
    }
    // Whole pixels, or pixel centres for an odd line width, so that edges
    // are crisp.
    double inset = int64_t(m_lineWidth) % 2 ? 0.5 : 0;
    // With line width 1, x 10.2 and width 20 give left 10.5 and right 29.5. The line width is
    // truncated first, so 1.9 counts as odd and 0.5 as even.
    double left = std::round(rect.x) + inset, right = std::round(rect.x + rect.width) - inset;
    double low = std::round(bottom) + inset, high = std::round(bottom + rect.height) - inset;
    double r = std::round(radius);
    // Starts on the left edge just under the upper left corner and goes clockwise through the four
    // corners. Each arc is joined to the point before it by a straight line, which forms the
    // sides; closing the subpath draws the left one.
    path.moveTo(left, high - r);
    path.addArc(left + r, high - r, r, -M_PI, M_PI / 2, true);
    path.addArc(right - r, high - r, r, M_PI / 2, 0, true);
    path.addArc(right - r, low + r, r, 0, -M_PI / 2, true);
    path.addArc(left + r, low + r, r, -M_PI / 2, M_PI, true);
    path.closeSubpath();
}

void VBitmapQuartz::fillRoundedRectangle(const VRect& rect, float radius)
{
    VHostDrawingPath path;
    addRoundedRectangle(path, rect, radius);
    // The transform applies after the edges were moved to whole pixels, so a scaled drawing can
    // still end between them.
    paintTransformed([&] { m_context->fillPath(path); });
}

void VBitmapQuartz::strokeRoundedRectangle(const VRect& rect, float radius)
{
    VHostDrawingPath path;
    addRoundedRectangle(path, rect, radius);
    paintTransformed([&] { m_context->strokePath(path); });
}

// The current path.

void VBitmapQuartz::pathMoveTo(float x, float y) { m_path->moveTo(x, double(m_height) - y); }
// The flip uses the height at the time of the call, so the size has to be set before a path is
// built.
void VBitmapQuartz::pathLineTo(float x, float y) { m_path->lineTo(x, double(m_height) - y); }

void VBitmapQuartz::pathAddCircle(float x, float y, float radius)
{
    m_path->addEllipseInRect(
        VHostDrawingRect { x - radius, double(m_height) - y - radius, 2.0 * radius, 2.0 * radius });
}

void VBitmapQuartz::pathAddRectangle(const VRect& rect)
{
    m_path->addRect(VHostDrawingRect { rect.x, double(m_height) - rect.y - rect.height, rect.width, rect.height });
}

void VBitmapQuartz::pathAddRoundedRectangle(const VRect& rect, float radius)
{
    addRoundedRectangle(*m_path, rect, radius);
}

void VBitmapQuartz::pathAddArc(bool clockwise, float x, float y, float radius, float start, float end)
{
    m_path->addArc(x, double(m_height) - y, radius, start, end, clockwise);
}

void VBitmapQuartz::pathClose() { m_path->closeSubpath(); }

// The path survives painting, so fillPath followed by strokePath treats the same outline; a new
// shape needs resetPath first. The transform that counts is the one set at painting time, not the
// one in force while points were added.
void VBitmapQuartz::fillPath()
{
    paintTransformed([&] { m_context->fillPath(*m_path); });
}

void VBitmapQuartz::strokePath()
{
    paintTransformed([&] { m_context->strokePath(*m_path); });
}

void VBitmapQuartz::resetPath() { m_path = std::make_unique<VHostDrawingPath>(); }

void VBitmapQuartz::fillPathWithGradient(const VPoint& start, const VPoint& end, const VArray* colors,
    const float* locations)
{
    // locations must hold at least as many values as there are colours, since it is read once for
    // each colour.
    if (!m_context || !colors || !locations)
        return;
    std::vector<VHostDrawingColor> components;
    std::vector<double> stops;
    for (int64_t i = 0; i < colors->count(); ++i) {
        VSmartPtr<VObject> object = colors->objectAtIndex(i);
        const VColor* color = vCast<VColor>(object.get());
        // One object that is not a colour cancels the whole fill before anything is painted.
        if (!color)
            return;
        components.push_back(drawingColor(color));
        stops.push_back(locations[i]);
    }
    // start and end are fractions of the path's box: with x 10 and width 200, a start x of 0.25
    // gives 60. The box is already in the context's coordinates, so a y of 0 is its lower edge.
    VHostDrawingRect box = m_path->boundingBox();
    m_context->saveState();
    m_context->fillPathWithLinearGradient(*m_path, components, stops, box.x + start.x * box.width,
        box.y + start.y * box.height, box.x + end.x * box.width, box.y + end.y * box.height);
    m_context->restoreState();
}

// Text.

VHostAttributedText VBitmapQuartz::plainText(const VString* text, const VFont* font, bool withColor) const
{
    // One run spans the whole text. Its length is in UTF-8 bytes, not in characters, because that
    // is how styled.text is stored.
    VHostAttributedText styled;
    styled.text = utf8Of(text, nullptr);
    VHostTextRun run;
    run.length = styled.text.size();
    run.font = hostFont(font);
    if (withColor && m_textColor)
        run.foreground = VHostColor { m_textColor->red, m_textColor->green, m_textColor->blue, m_textColor->alpha };
    styled.runs.push_back(run);
    return styled;
}

// Gives a bitmap that was never sized a provisional 128 x 128. The opaque black set here when no
// text colour was chosen stays in place for later drawing too.
void VBitmapQuartz::prepareForMeasuring()
{
    if (!m_context)
        setSize(128, 128);
    if (!m_textColor)
        m_textColor = TextColor { 0, 0, 0, 1 };
}

void VBitmapQuartz::drawTextInRect(const VString* text, const VFont* font, int32_t alignment, int32_t lineBreakMode,
    const VRect& rect)
{
    if (!m_context || !text || !font)
        return;
    // The frame is made one font size taller, and the extra room goes below: with height 100, rect
    // y 10, rect height 20 and font size 12, it runs from y 58 up to 90, the top edge still 10
    // below the bitmap's.
    double height = rect.height + font->size();
    double y = double(m_height) - rect.y - height;
    double x = rect.x + 1;
    // The integral rectangle: origin down to whole numbers, far edges up.
    double left = std::floor(x), bottom = std::floor(y);
    // With x 1.5 and width 10 the frame runs from 1 to 12. Lines are broken at this widened width
    // of 11, not at rect.width, so layout and frame agree.
    VHostDrawingRect frameRect { left, bottom, std::ceil(x + rect.width) - left, std::ceil(y + height) - bottom };
    std::unique_ptr<VHostTextFrame> frame = VHostTextFrame::create(plainText(text, font, true),
        alignmentOf(alignment), lineBreakOf(lineBreakMode), frameRect.width);
    if (frame)
        m_context->drawTextFrame(*frame, frameRect);
}

void VBitmapQuartz::drawText(const VString* text, const VFont* font, float x, float y)
{
    if (!m_context || !text || !font)
        return;
    std::unique_ptr<VHostTextLine> line = VHostTextLine::create(plainText(text, font, true));
    if (line)
        m_context->drawTextLine(*line, x, double(m_height) - y);
}

void VBitmapQuartz::drawAttributedText(const VAttributedString* text, float x, float y)
{
    if (!m_context || !text)
        return;
    VSmartPtr<VString> string = text->string();
    // Runs arrive as UTF-16 ranges while the layout counts UTF-8 bytes; this table translates
    // between them.
    std::vector<size_t> offsets;
    VHostAttributedText styled;
    styled.text = utf8Of(string.get(), &offsets);
    VSmartPtr<VAttributedStringEnumerator> runs = text->runEnumerator();
    VRange range;
    while (VSmartPtr<VDictionary> attributes = text->nextRun(runs.get(), &range)) {
        // offsets.size() - 1 is the text length. The first test keeps the subtraction from going
        // below zero, and subtracting instead of adding keeps a huge length from wrapping round.
        // In a text of 5, location 3 with length 3 is skipped, as 3 > 2.
        if (range.location >= offsets.size() || range.length > offsets.size() - 1 - range.location)
            continue;
        VHostTextRun run;
        run.start = offsets[range.location];
        // In "a€b" the range at 1 with length 1 starts at byte 1 and is 4 - 1 = 3 bytes long.
        run.length = offsets[range.location + range.length] - run.start;
        VSmartPtr<VObject> font = attributes->objectForKey(VSTR("NSFont"));
        run.font = hostFont(vCast<VFont>(font.get()));
        VSmartPtr<VObject> foreground = attributes->objectForKey(VSTR("CTForegroundColor"));
        // The colour from setTextColor plays no part here: a run without a usable colour attribute
        // is laid out with no foreground.
        if (const VColor* color = vCast<VColor>(foreground.get()))
            run.foreground = textColor(color);
        VSmartPtr<VObject> background = attributes->objectForKey(VSTR("CTBackgroundColor"));
        if (const VColor* color = vCast<VColor>(background.get()))
            run.background = textColor(color);
        styled.runs.push_back(run);
    }
    std::unique_ptr<VHostTextLine> line = VHostTextLine::create(styled);
    if (line)
        m_context->drawTextLine(*line, x, double(m_height) - y);
}

VSize VBitmapQuartz::textSize(const VString* text, const VFont* font, int32_t lineBreakMode, float maximumWidth,
    float maximumHeight)
{
    // Comes before the null checks, so even a call that answers zero leaves the bitmap prepared.
    prepareForMeasuring();
    if (!text || !font)
        return VSize {};
    std::unique_ptr<VHostTextFrame> frame = VHostTextFrame::create(plainText(text, font, true),
        VHostTextAlignment::Left, lineBreakOf(lineBreakMode), maximumWidth);
    if (!frame)
        return VSize {};
    double width = 0, height = 0;
    frame->suggestedSize(maximumHeight, &width, &height);
    // Rounded up so that the text fits, then cut to the limit, which may itself be fractional:
    // 41.2 with a maximum of 41.5 becomes 42 and then 41.5.
    return VSize { std::min(std::ceil(width), double(maximumWidth)), std::min(std::ceil(height), double(maximumHeight)) };
}

VRect VBitmapQuartz::textImageBounds(const VString* text, const VFont* font)
{
    prepareForMeasuring();
    if (!text || !font)
        return VRect {};
    std::unique_ptr<VHostTextLine> line = VHostTextLine::create(plainText(text, font, true));
    if (!line)
        return VRect {};
    VHostTextRect bounds = line->imageBounds();
    // Passed on as the line reports them, not flipped against the bitmap's height as drawing
    // positions are.
    return VRect { bounds.x, bounds.y, bounds.width, bounds.height };
}

void VBitmapQuartz::glyphAdvances(const VString* text, const VFont* font, std::vector<double>* advances)
{
    if (!advances)
        return;
    // Emptied before the checks, so missing text or font, or a failed layout, gives an empty list
    // rather than old values.
    advances->clear();
    if (!text || !font)
        return;
    VHostAttributedText styled = plainText(text, font, false);
    // A ligature would merge letters such as "fi" into one glyph with one advance.
    styled.ligatures = false;
    if (std::unique_ptr<VHostTextLine> line = VHostTextLine::create(styled))
        *advances = line->glyphAdvances();
}

void VBitmapQuartz::characterBounds(uint32_t character, const VFont* font, VRect* bounds)
{
    if (!bounds)
        return;
    *bounds = VRect {};
    // These values have no valid UTF-8 form and appendUTF8 does not check for them; the answer
    // stays the zero rectangle.
    if (character > 0x10FFFF || (character >= 0xD800 && character < 0xE000))
        return;
    std::string utf8;
    appendUTF8(utf8, character);
    VSmartPtr<VString> text = VString::stringWithUTF8String(utf8.c_str());
    *bounds = textImageBounds(text.get(), font);
}

V_REGISTER_IMPLEMENTATION(VBitmapQuartz, VBitmapPlatform, 1)

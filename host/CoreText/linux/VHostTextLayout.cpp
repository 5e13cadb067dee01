/*
 * Lays out styled text with pango and measures the result, either as a single line or as a frame
 * of wrapped, shortened or clipped lines. Both kinds start in makeLayout, which turns the runs
 * into pango attributes over byte ranges of the text; each create() then sets the line-breaking
 * rules and hands the Layout to the new object, whose destructor frees it. The measuring methods
 * read pango's results and convert them from its integer units, PANGO_SCALE to one unit here. A
 * layout hangs on the pango context of the thread that created it, so it belongs to that thread.
 */
#include "host/CoreText/VHostTextLayout.h"

#include "host/CoreText/linux/VHostCoreTextPrivate.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

using VHostCoreText::Layout;
using VHostCoreText::layoutOf;

namespace {

// One font map and context per thread: pango objects are not shared
// between threads.
struct ThreadContext {
    PangoFontMap* fontMap = nullptr;
    PangoContext* context = nullptr;
    ThreadContext()
    {
        fontMap = pango_cairo_font_map_new();
        context = pango_font_map_create_context(fontMap);
        // Unhinted outlines at fractional positions, grey anti-aliasing.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        // At 72 dpi a font size in points is the same number of layout units.
        pango_cairo_context_set_resolution(context, 72);
        pango_context_set_round_glyph_positions(context, FALSE);
    }
    ~ThreadContext()
    {
        g_object_unref(context);
        g_object_unref(fontMap);
    }
};

// Built on a thread's first call and released when the thread ends.
PangoContext* threadContext()
{
    thread_local ThreadContext context;
    return context.context;
}

// The caller frees the result. The size is absolute, in layout units times PANGO_SCALE, so 12 is
// passed as 12288 and no resolution is applied to it.
PangoFontDescription* descriptionOf(const VHostFont& font)
{
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, font.familyName().c_str());
    pango_font_description_set_weight(description, font.traits() & 1 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description, font.traits() & 2 ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(description, font.size() * PANGO_SCALE);
    return description;
}

// Maps 0..1 to pango's 16-bit range, with values outside clamped first so that they can't wrap
// around: 0.5 gives 32768, 1.5 gives 65535.
guint16 channel(double value) { return guint16(std::lround(std::clamp(value, 0.0, 1.0) * 65535)); }

// Offsets are bytes of the UTF-8 text and the end is exclusive: start 4 and length 5 cover bytes 4
// to 8. The list takes ownership of the attribute, so callers don't free it.
void insert(PangoAttrList* list, PangoAttribute* attribute, size_t start, size_t length)
{
    attribute->start_index = guint(start);
    attribute->end_index = guint(start + length);
    pango_attr_list_insert(list, attribute);
}

// A layout of the text: nothing when no run has a font.
Layout* makeLayout(const VHostAttributedText& text)
{
    std::shared_ptr<VHostFont> defaultFont;
    // The first run that covers text and has a font sets the layout's base font. Failing that, an
    // empty run's font will do, so that empty text still gets a line of the right height.
    for (const VHostTextRun& run : text.runs)
        if (run.font && run.length) {
            defaultFont = run.font;
            break;
        }
    if (!defaultFont)
        for (const VHostTextRun& run : text.runs)
            if (run.font) {
                defaultFont = run.font;
                break;
            }
    if (!defaultFont)
        return nullptr;
    Layout* layout = new Layout;
    // Kept because glyphAdvances needs the runs' fonts again after the attributes have been handed
    // to pango.
    layout->runs = text.runs;
    layout->defaultFont = defaultFont;
    layout->layout = pango_layout_new(threadContext());
    pango_layout_set_text(layout->layout, text.text.data(), int(text.text.size()));
    PangoFontDescription* description = descriptionOf(*defaultFont);
    pango_layout_set_font_description(layout->layout, description);
    pango_font_description_free(description);
    PangoAttrList* attributes = pango_attr_list_new();
    if (!text.ligatures)
        insert(attributes, pango_attr_font_features_new("liga=0"), 0, text.text.size());
    for (const VHostTextRun& run : text.runs) {
        // Runs that reach outside the text are skipped whole. The start is tested first because
        // the subtraction is unsigned: in 10 bytes, a run at 8 of length 5 fails as 5 > 2, while
        // one at 12 would otherwise wrap to a huge remainder.
        if (run.start > text.text.size() || run.length > text.text.size() - run.start)
            continue;
        if (run.font) {
            PangoFontDescription* runDescription = descriptionOf(*run.font);
            insert(attributes, pango_attr_font_desc_new(runDescription), run.start, run.length);
            // The attribute has its own copy of the description, so this one is freed at once.
            pango_font_description_free(runDescription);
        }
        if (run.foreground) {
            const VHostColor& c = *run.foreground;
            insert(attributes, pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue)), run.start,
                run.length);
            // Pango's renderer takes an alpha of 0 as not set and would draw the text opaque. The
            // smallest nonzero value, 1 of 65535, keeps fully transparent text invisible; the
            // background below needs the same.
            insert(attributes, pango_attr_foreground_alpha_new(std::max<guint16>(1, channel(c.alpha))), run.start,
                run.length);
        }
        if (run.background) {
            const VHostColor& c = *run.background;
            insert(attributes, pango_attr_background_new(channel(c.red), channel(c.green), channel(c.blue)), run.start,
                run.length);
            insert(attributes, pango_attr_background_alpha_new(std::max<guint16>(1, channel(c.alpha))), run.start,
                run.length);
        }
    }
    pango_layout_set_attributes(layout->layout, attributes);
    pango_attr_list_unref(attributes);
    return layout;
}

// Accepts null, as a line or frame without a layout has nothing to free.
void freeLayout(void* opaque)
{
    if (Layout* layout = layoutOf(opaque)) {
        g_object_unref(layout->layout);
        delete layout;
    }
}

}

VHostTextLine::~VHostTextLine() { freeLayout(m_layout); }

std::unique_ptr<VHostTextLine> VHostTextLine::create(const VHostAttributedText& text)
{
    Layout* layout = makeLayout(text);
    if (!layout)
        return nullptr;
    pango_layout_set_single_paragraph_mode(layout->layout, TRUE);
    std::unique_ptr<VHostTextLine> line(new VHostTextLine);
    line->m_layout = layout;
    return line;
}

// One entry per glyph, not per character, going through the line's runs in visual order. A
// ligature therefore yields one advance for several characters, and right-to-left text comes in
// the order it is shown.
std::vector<double> VHostTextLine::glyphAdvances() const
{
    Layout* layout = layoutOf(m_layout);
    std::vector<double> advances;
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout->layout, 0);
    for (GSList* item = line ? line->runs : nullptr; item; item = item->next) {
        PangoGlyphItem* run = static_cast<PangoGlyphItem*>(item->data);
        // The face of the styled run the glyphs come from; the advances are
        // the face's own unhinted ones at the size.
        const VHostFont* font = layout->defaultFont.get();
        // The item's first byte decides for all its glyphs, since pango starts a new item where
        // the font attribute changes. The loop doesn't stop at a match, so of overlapping runs the
        // last one counts.
        size_t offset = size_t(run->item->offset);
        for (const VHostTextRun& styled : layout->runs)
            if (styled.font && offset >= styled.start && offset < styled.start + styled.length)
                font = styled.font.get();
        FT_Face face = static_cast<FT_Face>(font->face());
        // Held for the whole run of glyphs: the face is shared by the font's users, and FreeType
        // may load a glyph into it to find the advance.
        std::lock_guard<std::mutex> lock(font->faceLock());
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            PangoGlyph glyph = run->glyphs->glyphs[i].glyph;
            FT_Fixed advance = 0;
            // FreeType answers in 16.16 fixed point, so 425984 is 6.5. A glyph flagged unknown has
            // no index in the face; for it, or when FreeType fails, pango's own width is used so
            // that the count still matches the glyphs.
            if (!(glyph & PANGO_GLYPH_UNKNOWN_FLAG) && FT_Get_Advance(face, glyph, FT_LOAD_NO_HINTING, &advance) == 0)
                advances.push_back(advance / 65536.0);
            else
                advances.push_back(double(run->glyphs->glyphs[i].geometry.width) / PANGO_SCALE);
        }
    }
    return advances;
}

// Pango measures downwards from the baseline, while the result's y is the bottom edge measured
// upwards. Ink from -9216 with a height of 11264 ends 2048 below the baseline, which gives y = -2
// and height 11.
VHostTextRect VHostTextLine::imageBounds() const
{
    PangoLayoutLine* line = pango_layout_get_line_readonly(layoutOf(m_layout)->layout, 0);
    if (!line)
        return VHostTextRect {};
    PangoRectangle ink;
    pango_layout_line_get_extents(line, &ink, nullptr);
    double scale = PANGO_SCALE;
    return VHostTextRect { ink.x / scale, -(ink.y + ink.height) / scale, ink.width / scale, ink.height / scale };
}

// The logical width, the sum of the advances, so it includes side bearings and spaces that
// imageBounds leaves out.
double VHostTextLine::typographicWidth() const
{
    PangoLayoutLine* line = pango_layout_get_line_readonly(layoutOf(m_layout)->layout, 0);
    if (!line)
        return 0;
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    return double(logical.width) / PANGO_SCALE;
}

VHostTextFrame::~VHostTextFrame() { freeLayout(m_layout); }

std::unique_ptr<VHostTextFrame> VHostTextFrame::create(const VHostAttributedText& text, VHostTextAlignment alignment,
    VHostLineBreak lineBreak, double width)
{
    Layout* layout = makeLayout(text);
    if (!layout)
        return nullptr;
    PangoLayout* pango = layout->layout;
    layout->alignment = alignment;
    layout->width = width;
    // Pango's width is an int in scaled units: 80 becomes 81920, and the limit of 1e6 keeps the
    // product within range. Zero, negative and huge widths become -1, which means unbounded.
    int pangoWidth = width > 0 && width < 1e6 ? int(std::lround(width * PANGO_SCALE)) : -1;
    switch (lineBreak) {
    case VHostLineBreak::Clipping:
        // Lines run on past the width and are cut when drawn; they are
        // aligned by hand in the frame's width.
        layout->alignByHand = true;
        break;
    case VHostLineBreak::CharacterWrapping:
        pango_layout_set_width(pango, pangoWidth);
        pango_layout_set_wrap(pango, PANGO_WRAP_CHAR);
        break;
    case VHostLineBreak::WordWrapping:
        pango_layout_set_width(pango, pangoWidth);
        // Breaks between words, and inside a word only when it is too long for a line of its own.
        pango_layout_set_wrap(pango, PANGO_WRAP_WORD_CHAR);
        break;
    case VHostLineBreak::TruncatingHead:
    case VHostLineBreak::TruncatingTail:
    case VHostLineBreak::TruncatingMiddle:
        // Every paragraph on one line, shortened by an ellipsis.
        pango_layout_set_width(pango, pangoWidth);
        // A negative height is a number of lines per paragraph, here one. With an unbounded width
        // there is nothing to shorten, and the text stays whole.
        pango_layout_set_height(pango, -1);
        pango_layout_set_ellipsize(pango, lineBreak == VHostLineBreak::TruncatingHead ? PANGO_ELLIPSIZE_START
                : lineBreak == VHostLineBreak::TruncatingTail                         ? PANGO_ELLIPSIZE_END
                                                                                      : PANGO_ELLIPSIZE_MIDDLE);
        break;
    }
    // Pango aligns within the width it was given. A clipped frame gives it none, and pango would
    // align against the widest line instead of the frame, so that mode is left out.
    if (!layout->alignByHand) {
        pango_layout_set_alignment(pango, alignment == VHostTextAlignment::Right ? PANGO_ALIGN_RIGHT
                : alignment == VHostTextAlignment::Centered                      ? PANGO_ALIGN_CENTER
                                                                                 : PANGO_ALIGN_LEFT);
        pango_layout_set_justify(pango, alignment == VHostTextAlignment::Justified);
    }
    std::unique_ptr<VHostTextFrame> frame(new VHostTextFrame);
    frame->m_layout = layout;
    return frame;
}

int32_t VHostTextFrame::visibleLineCount(double height) const
{
    PangoLayoutIter* iterator = pango_layout_get_iter(layoutOf(m_layout)->layout);
    int32_t count = 0;
    do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iterator, nullptr, &logical);
        if (double(logical.y + logical.height) / PANGO_SCALE > height + 1e-6)
            break;
        ++count;
    } while (pango_layout_iter_next_line(iterator));
    pango_layout_iter_free(iterator);
    return count;
}

void VHostTextFrame::suggestedSize(double maximumHeight, double* width, double* height) const
{
    PangoLayoutIter* iterator = pango_layout_get_iter(layoutOf(m_layout)->layout);
    double widest = 0, bottom = 0;
    do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iterator, nullptr, &logical);
        double lineBottom = double(logical.y + logical.height) / PANGO_SCALE;
        if (lineBottom > maximumHeight + 1e-6 && bottom > 0)
            break;
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iterator);
        PangoRectangle lineLogical;
        // The width comes from the line's own extents, while the bottom edge above has to be in
        // the layout's coordinates to add up over the lines.
        pango_layout_line_get_extents(line, nullptr, &lineLogical);
        widest = std::max(widest, double(lineLogical.width) / PANGO_SCALE);
        bottom = lineBottom;
    } while (pango_layout_iter_next_line(iterator));
    pango_layout_iter_free(iterator);
    *width = widest;
    *height = bottom;
}

// True only when pango put in an ellipsis. A clipped frame answers false however far its lines run
// past the width.
bool VHostTextFrame::isTruncated() const
{
    return pango_layout_is_ellipsized(layoutOf(m_layout)->layout);
}

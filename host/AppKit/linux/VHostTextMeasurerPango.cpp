/*
 * Measures the size a text takes when Pango lays it out in a given font and container width. One
 * context and one layout live as long as the measurer, and usedSize changes them on its way, so
 * calls on one measurer must not overlap. Font, width and text are set on the layout before its
 * size is read.
 */
#include "host/AppKit/VHostTextMeasurer.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// The platform's user interface face stands in as DejaVu Sans; sizes are in
// points at 72 dots per inch, so a point is a pixel as in the window's
// coordinates.
constexpr const char* kSystemFamily = "DejaVu Sans";

class VHostTextMeasurerPango : public VHostTextMeasurer {
public:
    VHostTextMeasurerPango()
    {
        PangoFontMap* map = pango_cairo_font_map_new();
        m_context = pango_font_map_create_context(map);
        g_object_unref(map);
        pango_cairo_context_set_resolution(m_context, 72);
        m_layout = pango_layout_new(m_context);
        pango_layout_set_wrap(m_layout, PANGO_WRAP_WORD_CHAR);
    }

    ~VHostTextMeasurerPango() override
    {
        if (m_description)
            pango_font_description_free(m_description);
        g_object_unref(m_layout);
        g_object_unref(m_context);
    }

    NSSize usedSize(const std::string& text, const NSFont& font, double containerWidth) override
    {
        // The null test makes the first call set the font even when it equals the default m_font.
        // Later calls with an unchanged font keep the description already on the layout.
        if (!m_description || !(font == m_font)) {
            if (m_description)
                pango_font_description_free(m_description);
            m_description = pango_font_description_new();
            pango_font_description_set_family(
                m_description, font.family == "system" ? kSystemFamily : font.family.c_str());
            pango_font_description_set_absolute_size(m_description, font.pointSize * PANGO_SCALE);
            pango_layout_set_font_description(m_layout, m_description);
            m_font = font;
        }
        // An unbounded container is one that never wraps.
        double limit = double(std::numeric_limits<int>::max() / PANGO_SCALE);
        // The limit is 2147483647 / 1024 = 2097151, so a width below it still fits an int once
        // scaled to Pango units. Zero, negative and larger widths get -1, which turns wrapping
        // off; 200 becomes 204800.
        if (containerWidth > 0 && containerWidth < limit)
            pango_layout_set_width(m_layout, int(std::lround(containerWidth * PANGO_SCALE)));
        else
            pango_layout_set_width(m_layout, -1);
        // The length is given in bytes, not characters.
        pango_layout_set_text(m_layout, text.data(), int(text.size()));
        int width = 0;
        int height = 0;
        pango_layout_get_pixel_size(m_layout, &width, &height);
        return NSSize { double(width), double(height) };
    }

private:
    PangoContext* m_context = nullptr;
    PangoLayout* m_layout = nullptr;
    PangoFontDescription* m_description = nullptr;
    NSFont m_font;
};

}

std::shared_ptr<VHostTextMeasurer> VHostTextMeasurer::makePango()
{
    return std::make_shared<VHostTextMeasurerPango>();
}

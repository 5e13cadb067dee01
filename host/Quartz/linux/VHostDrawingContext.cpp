/*
 * Records paths as lists of elements and paints them, along with gradients and text, through cairo
 * into a pixel buffer the context owns. A path holds no cairo objects; it is replayed into a cairo
 * context when it is painted or measured. Painting goes through one wrapper, which skips
 * degenerate transforms and, for layouts cairo cannot draw into directly, converts the buffer to
 * 32 bits before and back after. Colours and the degenerate flag live in a stack that moves in
 * step with cairo's own save and restore. An image made from the context is a copy, so later
 * painting does not change it.
 */
#include "host/Quartz/VHostDrawingContext.h"

#include "host/CoreText/linux/VHostCoreTextPrivate.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The part of the graphics state kept outside cairo. Transform, line width and dashes are saved by
// cairo itself, so both stacks must be pushed and popped together.
struct VHostDrawingContext::State {
    VHostDrawingColor fill;
    VHostDrawingColor stroke;
    // A transform that maps everything onto a line or a point: nothing is
    // painted until the state is restored.
    bool degenerate = false;
};

namespace {

cairo_t* cairoOf(void* opaque) { return static_cast<cairo_t*>(opaque); }

// Rebuilds the path under the transform that is current in cr at the time of painting, not the one
// in force when the path was recorded.
void replay(cairo_t* cr, const VHostDrawingPath& path)
{
    // cairo_save and cairo_restore do not cover the path, so a current point left by text drawing
    // would otherwise leak into this one.
    cairo_new_path(cr);
    for (const VHostDrawingPath::Element& e : path.elements()) {
        switch (e.kind) {
        case VHostDrawingPath::Kind::Move:
            cairo_move_to(cr, e.a, e.b);
            break;
        case VHostDrawingPath::Kind::Line:
            cairo_line_to(cr, e.a, e.b);
            break;
        case VHostDrawingPath::Kind::Arc:
            // y grows upwards here, so a growing angle turns counter-clockwise.
            if (e.clockwise)
                cairo_arc_negative(cr, e.a, e.b, e.c, e.d, e.e);
            else
                cairo_arc(cr, e.a, e.b, e.c, e.d, e.e);
            break;
        case VHostDrawingPath::Kind::Rect:
            cairo_rectangle(cr, e.a, e.b, e.c, e.d);
            break;
        // Scales a unit circle to the rectangle: x 10, y 20, width 40, height 20 gives the centre
        // 30, 30 and the radii 20 and 10. The matrix is put back before any stroke, since a pen
        // under the scaled matrix would draw lines of uneven thickness.
        case VHostDrawingPath::Kind::Ellipse: {
            cairo_matrix_t saved;
            cairo_get_matrix(cr, &saved);
            // Without a new subpath cairo would join the previous point to the start of the circle
            // with a line.
            cairo_new_sub_path(cr);
            cairo_translate(cr, e.a + e.c / 2, e.b + e.d / 2);
            cairo_scale(cr, e.c / 2, e.d / 2);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            cairo_set_matrix(cr, &saved);
            cairo_close_path(cr);
            break;
        }
        case VHostDrawingPath::Kind::Close:
            cairo_close_path(cr);
            break;
        }
    }
}

void setSource(cairo_t* cr, const VHostDrawingColor& c)
{
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

}

void VHostDrawingPath::moveTo(double x, double y)
{
    m_elements.push_back(Element { Kind::Move, false, x, y, 0, 0, 0 });
    m_hasPoint = true;
}

void VHostDrawingPath::lineTo(double x, double y)
{
    // A line without a current point starts the subpath there.
    m_elements.push_back(Element { m_hasPoint ? Kind::Line : Kind::Move, false, x, y, 0, 0, 0 });
    m_hasPoint = true;
}

// Angles are in radians, as cairo takes them. If the subpath already has a point, cairo adds a
// straight line from it to the start of the arc.
void VHostDrawingPath::addArc(double centreX, double centreY, double radius, double start, double end, bool clockwise)
{
    m_elements.push_back(Element { Kind::Arc, clockwise, centreX, centreY, radius, start, end });
    m_hasPoint = true;
}

// The rectangle is a closed subpath of its own, and cairo leaves the current point at its x, y
// corner, so a line added next starts there.
void VHostDrawingPath::addRect(const VHostDrawingRect& rect)
{
    m_elements.push_back(Element { Kind::Rect, false, rect.x, rect.y, rect.width, rect.height, 0 });
    m_hasPoint = true;
}

void VHostDrawingPath::addEllipseInRect(const VHostDrawingRect& rect)
{
    m_elements.push_back(Element { Kind::Ellipse, false, rect.x, rect.y, rect.width, rect.height, 0 });
    m_hasPoint = true;
}

// Closing an empty path records nothing, so a stray call does not affect the next subpath.
void VHostDrawingPath::closeSubpath()
{
    if (m_hasPoint)
        m_elements.push_back(Element { Kind::Close, false, 0, 0, 0, 0, 0 });
}

// Gives the bounds of the geometry alone, in the path's own coordinates because the scratch
// context has no transform. Line width is not counted, and an empty path gives a default
// rectangle.
VHostDrawingRect VHostDrawingPath::boundingBox() const
{
    if (m_elements.empty())
        return VHostDrawingRect {};
    // Replayed on a tiny scratch surface: cairo measures arcs exactly.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(surface);
    replay(cr, *this);
    double x1, y1, x2, y2;
    cairo_path_extents(cr, &x1, &y1, &x2, &y2);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return VHostDrawingRect { x1, y1, x2 - x1, y2 - y1 };
}

// Also cleans up after a create that gave up halfway, hence the null checks. The cairo objects go
// first because the surface draws into m_data or m_scratch, which must outlive it.
VHostDrawingContext::~VHostDrawingContext()
{
    if (m_cairo)
        cairo_destroy(cairoOf(m_cairo));
    if (m_surface)
        cairo_surface_destroy(static_cast<cairo_surface_t*>(m_surface));
    free(m_scratch);
    free(m_data);
    delete m_states;
}

// Returns null for sizes out of range or when memory or the surface cannot be had. The limits on
// sides and row length keep the later narrowing to int exact and the buffer size far from
// overflow.
std::unique_ptr<VHostDrawingContext> VHostDrawingContext::create(int64_t width, int64_t height, int64_t bytesPerRow,
    Layout layout)
{
    int64_t pixelBytes = layout == Layout::RGB555 ? 2 : 4;
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || width > kVHostQuartzImageMaxPixels / height
        || bytesPerRow < width * pixelBytes || bytesPerRow > (int64_t(1) << 20))
        return nullptr;
    std::unique_ptr<VHostDrawingContext> context(new VHostDrawingContext);
    context->m_width = width;
    context->m_height = height;
    context->m_bytesPerRow = bytesPerRow;
    context->m_layout = layout;
    // Zeroed memory makes the picture start transparent in 32 bits and black in 5-5-5.
    context->m_data = static_cast<uint8_t*>(calloc(size_t(bytesPerRow * height), 1));
    if (!context->m_data)
        return nullptr;
    uint8_t* target = context->m_data;
    int stride = int(bytesPerRow);
    // cairo needs an ARGB32 stride that is a multiple of 4. A row length such as 4 * width + 2, or
    // 16-bit pixels, therefore calls for a separate 32-bit buffer, which paint() keeps in step
    // with m_data.
    if (layout == Layout::RGB555 || bytesPerRow % 4) {
        stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(width));
        context->m_scratch = static_cast<uint8_t*>(calloc(size_t(stride) * size_t(height), 1));
        if (!context->m_scratch)
            return nullptr;
        target = context->m_scratch;
    }
    cairo_surface_t* surface
        = cairo_image_surface_create_for_data(target, CAIRO_FORMAT_ARGB32, int(width), int(height), stride);
    context->m_surface = surface;
    // cairo reports failure through a status on a non-null object, so the pointer alone proves
    // nothing. The surface is stored first so that the destructor releases it.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    cairo_t* cr = cairo_create(surface);
    context->m_cairo = cr;
    // The platform's coordinates: the origin at the bottom-left, y up.
    cairo_translate(cr, 0, double(height));
    cairo_scale(cr, 1, -1);
    // cairo itself starts with a line width of 2.
    cairo_set_line_width(cr, 1);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    // One base state is present from the start and restoreState() never pops it, so back() is
    // valid in the other methods.
    context->m_states = new std::vector<State>(1);
    return context;
}

void VHostDrawingContext::saveState()
{
    cairo_save(cairoOf(m_cairo));
    m_states->push_back(m_states->back());
}

void VHostDrawingContext::restoreState()
{
    // A restore without a matching save is ignored. Passed on, it would put the cairo context into
    // a lasting error state.
    if (m_states->size() < 2)
        return;
    cairo_restore(cairoOf(m_cairo));
    m_states->pop_back();
}

// The new transform applies to coordinates first and the existing one after it, the order
// cairo_transform uses. The product is tested on a copy because inverting overwrites its argument.
void VHostDrawingContext::concatTransform(double a, double b, double c, double d, double tx, double ty)
{
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, a, b, c, d, tx, ty);
    // NOTE: cairo puts a context into a lasting error state when handed a
    // matrix it cannot invert; such a transform paints nothing instead.
    cairo_matrix_t current;
    cairo_get_matrix(cairoOf(m_cairo), &current);
    cairo_matrix_t combined;
    cairo_matrix_multiply(&combined, &matrix, &current);
    cairo_matrix_t inverse = combined;
    // Once degenerate, the state stays so: later transforms are dropped too, and only restoring an
    // earlier state brings painting back. A scale of 0 by 1, for instance, has determinant 0 and
    // lands here.
    if (m_states->back().degenerate || cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) {
        m_states->back().degenerate = true;
        return;
    }
    cairo_transform(cairoOf(m_cairo), &matrix);
}

void VHostDrawingContext::setFillColor(const VHostDrawingColor& color) { m_states->back().fill = color; }
void VHostDrawingContext::setStrokeColor(const VHostDrawingColor& color) { m_states->back().stroke = color; }
void VHostDrawingContext::setLineWidth(double width) { cairo_set_line_width(cairoOf(m_cairo), width); }

void VHostDrawingContext::setLineDash(double phase, const std::vector<double>& lengths)
{
    // Lengths cairo refuses (negative, or all zero) would leave the context
    // in an error state: they draw solid lines, as no dashes do.
    bool usable = false;
    for (double length : lengths) {
        // Written as a negated comparison so that NaN is caught along with negative lengths. One
        // bad entry discards the whole pattern: { 4, -1 } draws solid, while { 0, 3 } is kept
        // because one length is positive.
        if (!(length >= 0)) {
            usable = false;
            break;
        }
        usable |= length > 0;
    }
    // Patterns of more than 1024 lengths also fall back to solid lines.
    if (usable && lengths.size() <= 1024)
        cairo_set_dash(cairoOf(m_cairo), lengths.data(), int(lengths.size()), phase);
    else
        cairo_set_dash(cairoOf(m_cairo), nullptr, 0, 0);
}

// Runs the callback with the cairo context, around which the picture is converted if need be.
// Between calls m_data holds the picture; m_scratch is refilled at each call, so whatever it held
// before is lost.
template <class Paint> void VHostDrawingContext::paint(Paint&& paint)
{
    if (m_states->back().degenerate)
        return;
    // Here the surface was created directly over m_data, so there is nothing to copy.
    if (m_layout == Layout::BGRA32 && !m_scratch) {
        paint(cairoOf(m_cairo));
        return;
    }
    // The picture is painted in 32 bits and written back in its own layout.
    cairo_surface_t* surface = static_cast<cairo_surface_t*>(m_surface);
    // Pending cairo drawing has to reach memory before the pixels are touched by hand, and
    // mark_dirty afterwards tells cairo to drop anything it cached about them.
    cairo_surface_flush(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int64_t row = 0; row < m_height; ++row) {
        uint32_t* out = reinterpret_cast<uint32_t*>(m_scratch + row * stride);
        const uint8_t* in = m_data + row * m_bytesPerRow;
        if (m_layout == Layout::RGB555) {
            for (int64_t x = 0; x < m_width; ++x) {
                uint32_t v = uint32_t(in[2 * x]) | uint32_t(in[2 * x + 1]) << 8;
                uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
                // Repeating the top bits in the low ones spreads 0..31 over 0..255: 31 becomes 255
                // and 16 becomes 132. Alpha is set to full, as the 16-bit layout stores none.
                out[x] = 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
            }
        } else
            memcpy(out, in, size_t(m_width) * 4);
    }
    cairo_surface_mark_dirty(surface);
    paint(cairoOf(m_cairo));
    cairo_surface_flush(surface);
    for (int64_t row = 0; row < m_height; ++row) {
        const uint32_t* in = reinterpret_cast<const uint32_t*>(m_scratch + row * stride);
        uint8_t* out = m_data + row * m_bytesPerRow;
        if (m_layout == Layout::RGB555) {
            for (int64_t x = 0; x < m_width; ++x) {
                uint32_t p = in[x];
                // Keeps the top five bits of each component, which undoes the widening above
                // exactly (132 >> 3 is 16). Pixels the callback left alone thus survive any number
                // of round trips.
                uint32_t v = ((p >> 19) & 31) << 10 | ((p >> 11) & 31) << 5 | ((p >> 3) & 31);
                out[2 * x] = uint8_t(v);
                out[2 * x + 1] = uint8_t(v >> 8);
            }
        } else
            memcpy(out, in, size_t(m_width) * 4);
    }
}

void VHostDrawingContext::fillPath(const VHostDrawingPath& path)
{
    // The path is replayed inside the callback, so a degenerate state skips that work as well.
    // cairo_fill uses up the path.
    paint([&](cairo_t* cr) {
        replay(cr, path);
        setSource(cr, m_states->back().fill);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr);
    });
}

void VHostDrawingContext::strokePath(const VHostDrawingPath& path)
{
    // Line width and dashes are already set in the cairo context, so only the colour has to come
    // from the state stack.
    paint([&](cairo_t* cr) {
        replay(cr, path);
        setSource(cr, m_states->back().stroke);
        cairo_stroke(cr);
    });
}

void VHostDrawingContext::fillRect(const VHostDrawingRect& rect)
{
    VHostDrawingPath path;
    path.addRect(rect);
    fillPath(path);
}

void VHostDrawingContext::strokeRect(const VHostDrawingRect& rect)
{
    VHostDrawingPath path;
    path.addRect(rect);
    strokePath(path);
}

void VHostDrawingContext::strokeLine(double x1, double y1, double x2, double y2)
{
    VHostDrawingPath path;
    path.moveTo(x1, y1);
    path.lineTo(x2, y2);
    strokePath(path);
}

// Clips to the path and paints the gradient through the clip. The start and end points are in the
// same coordinates as the path.
void VHostDrawingContext::fillPathWithLinearGradient(const VHostDrawingPath& path,
    const std::vector<VHostDrawingColor>& colors, const std::vector<double>& locations, double startX, double startY,
    double endX, double endY)
{
    paint([&](cairo_t* cr) {
        // A cairo clip can only shrink, so it has to be undone by a restore, or later drawing
        // would stay confined to this path.
        cairo_save(cr);
        replay(cr, path);
        cairo_clip(cr);
        cairo_pattern_t* gradient = cairo_pattern_create_linear(startX, startY, endX, endY);
        // Colours and locations are paired by index, and extra entries in the longer list are
        // ignored.
        for (size_t i = 0; i < colors.size() && i < locations.size(); ++i)
            cairo_pattern_add_color_stop_rgba(gradient, locations[i], colors[i].red, colors[i].green, colors[i].blue,
                colors[i].alpha);
        // Nothing is painted before the start or beyond the end of the gradient, even inside the
        // path. cairo's default for gradients would extend the end colours.
        cairo_pattern_set_extend(gradient, CAIRO_EXTEND_NONE);
        cairo_set_source(cr, gradient);
        cairo_paint(cr);
        cairo_pattern_destroy(gradient);
        cairo_restore(cr);
    });
}

// Draws the first line of the layout in black, whatever the fill colour is, with its baseline
// starting at x, y.
void VHostDrawingContext::drawTextLine(const VHostTextLine& line, double x, double y)
{
    PangoLayout* layout = VHostCoreText::layoutOf(line.layout())->layout;
    PangoLayoutLine* first = pango_layout_get_line_readonly(layout, 0);
    if (!first)
        return;
    paint([&](cairo_t* cr) {
        cairo_save(cr);
        cairo_translate(cr, x, y);
        // Glyphs are drawn y down from the baseline.
        cairo_scale(cr, 1, -1);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_move_to(cr, 0, 0);
        pango_cairo_show_layout_line(cr, first);
        cairo_restore(cr);
    });
}

// Moves the origin to the top-left corner of the rectangle and turns y downwards, since Pango
// measures line positions from the top. Lines beyond the visible count are not drawn.
void VHostDrawingContext::drawTextFrame(const VHostTextFrame& frame, const VHostDrawingRect& rect)
{
    const VHostCoreText::Layout* layout = VHostCoreText::layoutOf(frame.layout());
    int32_t visible = frame.visibleLineCount(rect.height);
    paint([&](cairo_t* cr) {
        cairo_save(cr);
        cairo_translate(cr, rect.x, rect.y + rect.height);
        cairo_scale(cr, 1, -1);
        // Lines that are placed by hand can be wider than the rectangle, so they are cut at its
        // edges.
        if (layout->alignByHand) {
            cairo_rectangle(cr, 0, 0, rect.width, rect.height);
            cairo_clip(cr);
        }
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        PangoLayoutIter* iterator = pango_layout_get_iter(layout->layout);
        for (int32_t index = 0; index < visible; ++index) {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iterator, nullptr, &logical);
            // Pango counts in units of 1/1024, so a baseline of 20480 lies 20 below the top.
            double baseline = double(pango_layout_iter_get_baseline(iterator)) / PANGO_SCALE;
            double x = double(logical.x) / PANGO_SCALE;
            if (layout->alignByHand) {
                double spare = rect.width - double(logical.width) / PANGO_SCALE;
                if (layout->alignment == VHostTextAlignment::Right)
                    x += spare;
                else if (layout->alignment == VHostTextAlignment::Centered)
                    x += spare / 2;
            }
            cairo_move_to(cr, x, baseline);
            pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(iterator));
            // The layout may run out of lines before the count does.
            if (!pango_layout_iter_next_line(iterator))
                break;
        }
        pango_layout_iter_free(iterator);
        cairo_restore(cr);
    });
}

// Returns a snapshot with the same row length as the context, or null if memory runs out.
std::shared_ptr<VHostQuartzImage> VHostDrawingContext::createImage() const
{
    // Without the scratch buffer cairo draws straight into m_data, so pending work must be flushed
    // before the copy.
    cairo_surface_flush(static_cast<cairo_surface_t*>(m_surface));
    size_t length = size_t(m_bytesPerRow * m_height);
    uint8_t* copy = static_cast<uint8_t*>(malloc(length));
    if (!copy)
        return nullptr;
    memcpy(copy, m_data, length);
    VHostPixelLayout layout;
    if (m_layout == Layout::RGB555)
        layout = VHostPixelLayout { 5, 16, VHostAlphaInfo::NoneSkipFirst, VHostByteOrder::Little16 };
    else
        layout = VHostPixelLayout { 8, 32, VHostAlphaInfo::PremultipliedFirst, VHostByteOrder::Little32 };
    // Ownership of the copy passes along with the release function, which createWithBytes() also
    // calls when it refuses, so no free is needed here on failure.
    return VHostQuartzImage::createWithBytes(m_width, m_height, layout, m_bytesPerRow, copy, length,
        [copy] { free(copy); });
}

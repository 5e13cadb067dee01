#pragma once

#include "host/Quartz/VHostQuartzImage.h"

#include <cstdint>
#include <memory>
#include <vector>

class VHostTextFrame;
class VHostTextLine;

struct VHostDrawingColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

struct VHostDrawingRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// A path being built, in the drawing context's coordinates; kept apart from
// any context and replayed into one when it is filled, stroked or made the
// clip. Angles in radians; the clockwise flag as seen with y growing upwards.
class VHostDrawingPath {
public:
    void moveTo(double x, double y);
    void lineTo(double x, double y);
    void addArc(double centreX, double centreY, double radius, double start, double end, bool clockwise);
    void addRect(const VHostDrawingRect& rect);
    void addEllipseInRect(const VHostDrawingRect& rect);
    void closeSubpath();
    bool isEmpty() const { return m_elements.empty(); }
    // The smallest rectangle holding every point of the path (the control
    // points of curves included); empty for an empty path.
    VHostDrawingRect boundingBox() const;

    enum class Kind : uint8_t { Move, Line, Arc, Rect, Ellipse, Close };
    struct Element {
        Kind kind;
        bool clockwise;
        double a, b, c, d, e;
    };
    const std::vector<Element>& elements() const { return m_elements; }

private:
    std::vector<Element> m_elements;
    // The current point, for arcs that join it with a line.
    bool m_hasPoint = false;
};

// A bitmap drawing context that owns its pixels, for shapes, paths,
// gradients and text. Its coordinates are the platform's: the origin at the
// bottom-left corner, y growing upwards, one unit a pixel; memory rows are
// top row first. Layouts: 8-bit B, G, R, A premultiplied (alpha first,
// little-endian 32-bit), and 1-5-5-5 little-endian 16-bit without alpha (the
// top bit written 0), painted through a 32-bit scratch copy of the picture.
// Graphics state: fill and stroke colours (opaque black at first), line
// width 1, dashes, the transform, the clip; saved and restored as a stack.
// Text is drawn unhinted and anti-aliased in grey, at fractional positions.
// One thread at a time.
class VHostDrawingContext {
public:
    enum class Layout : uint8_t { BGRA32, RGB555 };
    ~VHostDrawingContext();
    VHostDrawingContext(const VHostDrawingContext&) = delete;
    VHostDrawingContext& operator=(const VHostDrawingContext&) = delete;

    // The pixels start transparent black. Null for an empty or oversized
    // size, or rows shorter than a pixel row.
    static std::unique_ptr<VHostDrawingContext> create(int64_t width, int64_t height, int64_t bytesPerRow,
        Layout layout);

    uint8_t* data() { return m_data; }
    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }
    int64_t bytesPerRow() const { return m_bytesPerRow; }
    Layout layout() const { return m_layout; }

    void saveState();
    void restoreState();
    // Concatenates the affine map (x, y) -> (a x + c y + tx, b x + d y + ty).
    // A map that cannot be inverted paints nothing until the state is
    // restored.
    void concatTransform(double a, double b, double c, double d, double tx, double ty);
    void setFillColor(const VHostDrawingColor& color);
    void setStrokeColor(const VHostDrawingColor& color);
    void setLineWidth(double width);
    // Lengths that are negative, all zero or more than 1024 give solid lines.
    void setLineDash(double phase, const std::vector<double>& lengths);

    void fillPath(const VHostDrawingPath& path);
    void strokePath(const VHostDrawingPath& path);
    void fillRect(const VHostDrawingRect& rect);
    void strokeRect(const VHostDrawingRect& rect);
    void strokeLine(double x1, double y1, double x2, double y2);
    // Clips to the path and paints the gradient along the line from start
    // to end; nothing beyond either end. Colours one per location.
    void fillPathWithLinearGradient(const VHostDrawingPath& path, const std::vector<VHostDrawingColor>& colors,
        const std::vector<double>& locations, double startX, double startY, double endX, double endY);

    // The line with its baseline origin at (x, y); text without a colour of
    // its own in opaque black.
    void drawTextLine(const VHostTextLine& line, double x, double y);
    // The lines of the frame that fit in the rectangle, from its top edge.
    void drawTextFrame(const VHostTextFrame& frame, const VHostDrawingRect& rect);

    // A copy of the pixels as an image of the context's layout.
    std::shared_ptr<VHostQuartzImage> createImage() const;

private:
    VHostDrawingContext() = default;
    struct State;
    template <class Paint> void paint(Paint&& paint);

    uint8_t* m_data = nullptr;
    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_bytesPerRow = 0;
    Layout m_layout = Layout::BGRA32;
    // The back-end's surfaces (cairo: the surface painted on, and its
    // context, whose state stack is the context's).
    void* m_surface = nullptr;
    void* m_cairo = nullptr;
    uint8_t* m_scratch = nullptr;
    std::vector<State>* m_states = nullptr;
};

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/containers/VGeometry.h"

#include <cstdint>
#include <vector>

class VArray;
class VAttributedString;
class VColor;
class VFont;
class VString;

// The vector and text drawing of a bitmap whose pixels live in a drawing
// context. Coordinates grow downwards from the top edge; values are 32-bit
// floats, rectangles four doubles. The canvas hands its vector and text work
// to the target bitmap's implementation of this interface when it has one.
class MBitmapDrawing : public MObject {
    V_INTERFACE(MBitmapDrawing, MObject)
public:
    virtual void setFillColor(const VColor* color) = 0;
    virtual void setStrokeColor(const VColor* color) = 0;
    virtual void setTextColor(const VColor* color) = 0;
    virtual void reserved() = 0;
    virtual void setLineWidth(float width) = 0;
    virtual void setLineDash(const float* lengths, int32_t count) = 0;
    // A column-major 4 x 4 matrix.
    virtual void setTransform(const float matrix[16]) = 0;
    virtual void drawCircle(float x, float y, float radius) = 0;
    virtual void fillCircle(float x, float y, float radius) = 0;
    virtual void strokeCircle(float x, float y, float radius) = 0;
    virtual void strokeLine(float x1, float y1, float x2, float y2) = 0;
    virtual void strokeArc(bool clockwise, float x, float y, float radius, float start, float end) = 0;
    virtual void drawRectangle(const VRect& rect) = 0;
    virtual void fillRectangle(const VRect& rect) = 0;
    virtual void strokeRectangle(const VRect& rect) = 0;
    virtual void fillRoundedRectangle(const VRect& rect, float radius) = 0;
    virtual void strokeRoundedRectangle(const VRect& rect, float radius) = 0;
    virtual void pathMoveTo(float x, float y) = 0;
    virtual void pathLineTo(float x, float y) = 0;
    virtual void pathAddCircle(float x, float y, float radius) = 0;
    virtual void pathAddRectangle(const VRect& rect) = 0;
    virtual void pathAddRoundedRectangle(const VRect& rect, float radius) = 0;
    virtual void pathAddArc(bool clockwise, float x, float y, float radius, float start, float end) = 0;
    virtual void pathClose() = 0;
    virtual void fillPath() = 0;
    // start and end are fractions of the path's bounding box; colours a
    // VArray of VColor, one location each.
    virtual void fillPathWithGradient(const VPoint& start, const VPoint& end, const VArray* colors,
        const float* locations) = 0;
    virtual void strokePath() = 0;
    virtual void resetPath() = 0;
    virtual void drawTextInRect(const VString* text, const VFont* font, int32_t alignment, int32_t lineBreakMode,
        const VRect& rect) = 0;
    virtual void drawText(const VString* text, const VFont* font, float x, float y) = 0;
    virtual void drawAttributedText(const VAttributedString* text, float x, float y) = 0;
    virtual VSize textSize(const VString* text, const VFont* font, int32_t lineBreakMode, float maximumWidth,
        float maximumHeight) = 0;
    virtual VRect textImageBounds(const VString* text, const VFont* font) = 0;
    virtual void glyphAdvances(const VString* text, const VFont* font, std::vector<double>* advances) = 0;
    virtual void characterBounds(uint32_t character, const VFont* font, VRect* bounds) = 0;
};

#pragma once

#include "media/graphics/MBitmapDrawing.h"
#include "media/graphics/VBitmapPlatform.h"
#include "media/graphics/VMatrix4x4.h"

#include <memory>
#include <optional>

class VHostDrawingContext;
class VHostDrawingPath;
class VHostFont;
struct VHostAttributedText;

// The platform bitmap, registered as "VBitmapPlatform": its pixels live in a
// drawing context, so that besides being a bitmap it draws shapes, paths,
// gradients and text (MBitmapDrawing). "BGRA32" is premultiplied B, G, R, A;
// "RGB555" 16-bit without alpha. The context refuses "RGBA32" and "RGB565"
// (32-bit pixels without alpha): such a bitmap has no pixels and draws
// nothing. Drawing coordinates grow downwards from the top edge and are
// flipped onto the context, whose y grows upwards. The circle, line, arc and
// rectangle operations and the path fill and stroke are drawn through the
// transform's affine part; path building and text are not. One thread at a
// time, as every bitmap.
class VBitmapQuartz : public VBitmapPlatform, public MBitmapDrawing {
    V_OBJECT(VBitmapQuartz, VBitmapPlatform, MBitmapDrawing)
public:
    VBitmapQuartz();
    ~VBitmapQuartz() override;

    // VBitmap.
    void setFormat(VBitmapFormat format) override;
    void setSize(int64_t width, int64_t height) override;
    int32_t bytesPerPixel() const override { return m_bytesPerPixel; }
    int64_t bytesPerRow() const override { return m_bytesPerRow; }
    uint8_t* pixels() override;
    VIntSize size() const override { return VIntSize { m_width, m_height }; }
    int64_t byteCount() const override { return m_height * m_width * m_bytesPerPixel; }
    std::shared_ptr<VHostQuartzImage> createCGImage() override;
    void setOptions(uint32_t) override { }
    VSmartPtr<VObject> copy() const override;

    bool hasTransform() const { return m_hasTransform; }
    VHostDrawingContext* context() const { return m_context.get(); }

    // MBitmapDrawing.
    void setFillColor(const VColor* color) override;
    void setStrokeColor(const VColor* color) override;
    void setTextColor(const VColor* color) override;
    void reserved() override { }
    void setLineWidth(float width) override;
    void setLineDash(const float* lengths, int32_t count) override;
    void setTransform(const float matrix[16]) override;
    void drawCircle(float x, float y, float radius) override;
    void fillCircle(float x, float y, float radius) override;
    void strokeCircle(float x, float y, float radius) override;
    void strokeLine(float x1, float y1, float x2, float y2) override;
    void strokeArc(bool clockwise, float x, float y, float radius, float start, float end) override;
    void drawRectangle(const VRect& rect) override;
    void fillRectangle(const VRect& rect) override;
    void strokeRectangle(const VRect& rect) override;
    void fillRoundedRectangle(const VRect& rect, float radius) override;
    void strokeRoundedRectangle(const VRect& rect, float radius) override;
    void pathMoveTo(float x, float y) override;
    void pathLineTo(float x, float y) override;
    void pathAddCircle(float x, float y, float radius) override;
    void pathAddRectangle(const VRect& rect) override;
    void pathAddRoundedRectangle(const VRect& rect, float radius) override;
    void pathAddArc(bool clockwise, float x, float y, float radius, float start, float end) override;
    void pathClose() override;
    void fillPath() override;
    void fillPathWithGradient(const VPoint& start, const VPoint& end, const VArray* colors,
        const float* locations) override;
    void strokePath() override;
    void resetPath() override;
    void drawTextInRect(const VString* text, const VFont* font, int32_t alignment, int32_t lineBreakMode,
        const VRect& rect) override;
    void drawText(const VString* text, const VFont* font, float x, float y) override;
    void drawAttributedText(const VAttributedString* text, float x, float y) override;
    VSize textSize(const VString* text, const VFont* font, int32_t lineBreakMode, float maximumWidth,
        float maximumHeight) override;
    VRect textImageBounds(const VString* text, const VFont* font) override;
    void glyphAdvances(const VString* text, const VFont* font, std::vector<double>* advances) override;
    void characterBounds(uint32_t character, const VFont* font, VRect* bounds) override;

private:
    template <class Paint> void paintTransformed(Paint&& paint);
    void addRoundedRectangle(VHostDrawingPath& path, const VRect& rect, float radius) const;
    VHostAttributedText plainText(const VString* text, const VFont* font, bool withColor) const;
    void prepareForMeasuring();

    std::unique_ptr<VHostDrawingContext> m_context;
    struct TextColor {
        double red, green, blue, alpha;
    };
    std::optional<TextColor> m_textColor;
    std::unique_ptr<VHostDrawingPath> m_path;
    VMatrix4x4 m_transform;
    bool m_hasTransform = false;
    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_bytesPerRow = 0;
    int32_t m_bytesPerPixel = 4;
    float m_lineWidth = 0;
};

#pragma once

#include "media/graphics/VFont.h"

class VHostFont;

// The font of the platform's text system: a fontconfig match of the name
// (the standard faces by their metric-compatible clones), bold and italic as
// separate faces of the family; the metrics are the face's. Default names
// "Helvetica". Immutable once made; any thread.
class VFontCoreText : public VFont {
    V_OBJECT(VFontCoreText, VFont)
public:
    VFontCoreText() = default;
    ~VFontCoreText() override = default;

    [[nodiscard]] VResult initWithName(const VString* name, uint32_t traits, bool fixedPitch, float size) override;
    [[nodiscard]] VResult initWithDescriptor(const VFontDescriptor& descriptor, float size) override;
    VFontDescriptor fontDescriptor() const override;
    VSmartPtr<VString> defaultFontName() const override;
    VSmartPtr<VString> defaultBoldFontName() const override;
    float ascent() const;
    float descent() const override;
    float leading() const;
    float capHeight() const override;
    float xHeight() const override;

    const std::shared_ptr<VHostFont>& ctFont() const { return m_ctFont; }

private:
    VResult finish(const VString* name, uint32_t traits, bool fixedPitch, float size);

    std::shared_ptr<VHostFont> m_ctFont;
    mutable VFontDescriptor m_descriptor;
};

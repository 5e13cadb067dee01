#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>
#include <memory>

class VHostFontDescriptor;
class VString;

// The platform's description of a face, independent of its size.
using VFontDescriptor = std::shared_ptr<VHostFontDescriptor>;

// A font: a name at a size in points with optional traits (bit 0 bold, bit 1
// italic), and its metrics. With fixedPitch set the font measures, when it is
// made, the advance of "w" and a whole line height (ascent + descent + 1,
// rounded). Styled text carries fonts as the value of "NSFont". Fonts are made
// by the implementation registered under "VFont". Immutable once made; any
// thread.
class VFont : public VObject {
    V_OBJECT(VFont, VObject)
public:
    VFont() = default;
    ~VFont() override = default;

    // Each returns a new font, or null when no implementation is registered
    // or it cannot make the font.
    static VSmartPtr<VFont> systemFontOfSize(float size);
    static VSmartPtr<VFont> boldSystemFontOfSize(float size);
    static VSmartPtr<VFont> fontWithName(const VString* name, float size);
    static VSmartPtr<VFont> fontWithNameAndTraits(const VString* name, uint32_t traits, bool fixedPitch, float size);
    static VSmartPtr<VFont> fontWithDescriptor(const VFontDescriptor& descriptor, float size);
    // The font at another size: through its descriptor when it has one,
    // else through its name, traits and fixedPitch. Null for a null font.
    static VSmartPtr<VFont> fontWithFont(const VFont* font, float size);

    [[nodiscard]] virtual VResult initWithName(const VString* name, uint32_t traits, bool fixedPitch, float size) = 0;
    [[nodiscard]] virtual VResult initWithDescriptor(const VFontDescriptor& descriptor, float size);
    virtual VFontDescriptor fontDescriptor() const { return nullptr; }
    virtual VSmartPtr<VString> defaultFontName() const = 0;
    virtual VSmartPtr<VString> defaultBoldFontName() const = 0;
    virtual VSmartPtr<VString> name() const { return m_name; }
    virtual void setName(const VString* name);
    virtual float size() const { return m_size; }
    virtual uint32_t traits() const { return m_traits; }
    virtual float descent() const { return 0; }
    virtual float capHeight() const { return 0; }
    virtual float xHeight() const { return 0; }

    bool fixedPitch() const { return m_fixedPitch; }
    // Set only with fixedPitch.
    double advance() const { return m_advance; }
    double lineHeight() const { return m_lineHeight; }

    // Equal names and sizes.
    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;

protected:
    VSmartPtr<VString> m_name;
    float m_size = 0;
    uint32_t m_traits = 0;
    bool m_fixedPitch = false;
    double m_advance = 0;
    double m_lineHeight = 0;
};

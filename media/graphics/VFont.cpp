/*
 * Makes fonts without knowing the platform class: each factory asks VClassFactory for the
 * registered implementation, initialises it by name or descriptor, and passes the result through
 * one check that turns failure into null. It also holds the base class's default behaviour and the
 * comparison of fonts.
 */
#include "media/graphics/VFont.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

namespace {

// Drops a font whose initialisation failed, so callers never receive a half-made one.
VSmartPtr<VFont> made(VSmartPtr<VFont> font, VResult result)
{
    return font && result == kVResultOK ? font : nullptr;
}

}

VSmartPtr<VFont> VFont::systemFontOfSize(float size)
{
    VSmartPtr<VFont> font = VClassFactory::create<VFont>();
    if (!font)
        return nullptr;
    // The default name is a virtual call on the new, still uninitialised font, so implementations
    // must answer it without a platform font.
    VSmartPtr<VString> name = font->defaultFontName();
    return made(font, font->initWithName(name.get(), 0, false, size));
}

VSmartPtr<VFont> VFont::boldSystemFontOfSize(float size)
{
    VSmartPtr<VFont> font = VClassFactory::create<VFont>();
    if (!font)
        return nullptr;
    VSmartPtr<VString> name = font->defaultBoldFontName();
    // Trait 1 asks for bold explicitly, so the default bold name may be that of the regular face.
    return made(font, font->initWithName(name.get(), 1, false, size));
}

VSmartPtr<VFont> VFont::fontWithName(const VString* name, float size)
{
    return fontWithNameAndTraits(name, 0, false, size);
}

VSmartPtr<VFont> VFont::fontWithNameAndTraits(const VString* name, uint32_t traits, bool fixedPitch, float size)
{
    VSmartPtr<VFont> font = VClassFactory::create<VFont>();
    if (!font)
        return nullptr;
    return made(font, font->initWithName(name, traits, fixedPitch, size));
}

VSmartPtr<VFont> VFont::fontWithDescriptor(const VFontDescriptor& descriptor, float size)
{
    VSmartPtr<VFont> font = VClassFactory::create<VFont>();
    if (!font)
        return nullptr;
    return made(font, font->initWithDescriptor(descriptor, size));
}

VSmartPtr<VFont> VFont::fontWithFont(const VFont* font, float size)
{
    if (!font)
        return nullptr;
    // A null descriptor, the base class's answer, leads to the name route below.
    if (VFontDescriptor descriptor = font->fontDescriptor())
        return fontWithDescriptor(descriptor, size);
    VSmartPtr<VString> name = font->name();
    return fontWithNameAndTraits(name.get(), font->traits(), font->fixedPitch(), size);
}

VResult VFont::initWithDescriptor(const VFontDescriptor&, float)
{
    // An implementation without descriptors need not override this; fontWithDescriptor then
    // returns null.
    return kVResultNotImplemented;
}

void VFont::setName(const VString* name)
{
    m_name = const_cast<VString*>(name);
}

bool VFont::isEqual(const VObject* other) const
{
    const VFont* font = vCast<VFont>(other);
    if (!font)
        return false;
    VSmartPtr<VString> otherName = font->name();
    // Two missing names count as equal, a missing and a present one do not.
    bool namesEqual = m_name ? (otherName && m_name->isEqual(otherName.get())) : !otherName;
    return namesEqual && m_size == font->size();
}

uint64_t VFont::hash() const
{
    return (m_name ? m_name->hash() : 0) ^ m_traits ^ uint64_t(int64_t(m_size * 100));
}

/*
 * Implements VFont on Core Text. Both initialisers first create the platform font and then call
 * finish, which names it, applies traits and, for fixed pitch, measures it. The metric getters
 * read from the resulting platform font and give 0 while there is none.
 */
#include "media/graphics/VFontCoreText.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/CoreText/VHostTextLayout.h"

#include <cmath>

VResult VFontCoreText::initWithName(const VString* name, uint32_t traits, bool fixedPitch, float size)
{
    m_ctFont = VHostFont::createWithName(name ? name->UTF8String() : "", double(size));
    return finish(name, traits, fixedPitch, size);
}

VResult VFontCoreText::initWithDescriptor(const VFontDescriptor& descriptor, float size)
{
    // A null descriptor leaves no platform font, which finish reports as failure.
    m_ctFont = descriptor ? VHostFont::createWithDescriptor(*descriptor, double(size)) : nullptr;
    m_descriptor = descriptor;
    return finish(nullptr, 0, false, size);
}

// Expects m_ctFont to be set already. Without a name, the font takes the PostScript name of the
// face actually created.
VResult VFontCoreText::finish(const VString* name, uint32_t traits, bool fixedPitch, float size)
{
    if (!m_ctFont)
        return kVResultFail;
    if (name)
        m_name = const_cast<VString*>(name);
    else
        m_name = VString::stringWithUTF8String(m_ctFont->postScriptName().c_str());
    m_size = size;
    m_traits = traits;
    m_fixedPitch = fixedPitch;
    // Must come before measuring, so that the advance and line height belong to the styled face.
    // Trait values above 3 are requested as 0, though m_traits keeps the original number.
    if (traits != 0) {
        m_ctFont = m_ctFont->copyWithSymbolicTraits(traits <= 3 ? traits : 0);
        if (!m_ctFont)
            return kVResultFail;
    }
    if (fixedPitch) {
        VHostAttributedText text;
        text.text = "w";
        text.ligatures = false;
        // The run covers the single character and sets no optional attributes.
        text.runs.push_back(VHostTextRun { 0, 1, m_ctFont, std::nullopt, std::nullopt });
        std::unique_ptr<VHostTextLine> line = VHostTextLine::create(text);
        std::vector<double> advances = line ? line->glyphAdvances() : std::vector<double>();
        m_advance = advances.empty() ? 0 : advances[0];
        // Ascent 11.1 and descent 3.2 make 15.3, rounded to 15.
        m_lineHeight = std::round(m_ctFont->ascent() + m_ctFont->descent() + 1);
    }
    return kVResultOK;
}

VFontDescriptor VFontCoreText::fontDescriptor() const
{
    // Fetched on first request and kept; a font made from a descriptor returns that same one.
    if (!m_descriptor && m_ctFont)
        m_descriptor = m_ctFont->descriptor();
    return m_descriptor;
}

VSmartPtr<VString> VFontCoreText::defaultFontName() const { return VSTR("Helvetica"); }
VSmartPtr<VString> VFontCoreText::defaultBoldFontName() const { return VSTR("Helvetica"); }
float VFontCoreText::ascent() const { return m_ctFont ? float(m_ctFont->ascent()) : 0; }
float VFontCoreText::descent() const { return m_ctFont ? float(m_ctFont->descent()) : 0; }
float VFontCoreText::leading() const { return m_ctFont ? float(m_ctFont->leading()) : 0; }
float VFontCoreText::capHeight() const { return m_ctFont ? float(m_ctFont->capHeight()) : 0; }
float VFontCoreText::xHeight() const { return m_ctFont ? float(m_ctFont->xHeight()) : 0; }

V_REGISTER_IMPLEMENTATION(VFontCoreText, VFont, 1)

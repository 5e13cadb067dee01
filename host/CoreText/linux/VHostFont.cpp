/*
 * Turns a requested family, weight and slant into one concrete font face with its metrics. A
 * request is a fontconfig pattern: match() completes it and finds the nearest installed face, then
 * createWithPattern opens that face's file with FreeType and works out the metrics at the asked
 * size. The ways of making a VHostFont meet there, so a request without a match, or a face that
 * can't be opened or sized, comes out as a null font. Patterns change hands by raw pointer:
 * match() consumes its argument, and a font or descriptor destroys the one it holds.
 */
#include "host/CoreText/VHostFont.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_OUTLINE_H

#include <cmath>
#include <mutex>

namespace {

// FreeType's library object is shared; opening and closing faces is
// serialised on it.
std::mutex& freeTypeMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Started on first use and kept for the process. If FreeType fails to start, the null is kept too,
// and createWithPattern then answers null for each font.
FT_Library freeType()
{
    static FT_Library library = [] {
        FT_Library created = nullptr;
        if (FT_Init_FreeType(&created) != 0)
            created = nullptr;
        return created;
    }();
    return library;
}

FcPattern* asPattern(void* p) { return static_cast<FcPattern*>(p); }

// Reads the first value only and answers an empty string when there is none. The result is a copy
// because the characters belong to the pattern.
std::string stringOf(FcPattern* p, const char* object)
{
    FcChar8* value = nullptr;
    if (FcPatternGetString(p, object, 0, &value) != FcResultMatch || !value)
        return std::string();
    return reinterpret_cast<const char*>(value);
}

// Bit 0 is bold, bit 1 italic. A pattern without a weight or slant counts as regular and upright;
// demibold already counts as bold, and an oblique slant as italic.
uint32_t traitsOf(FcPattern* p)
{
    int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(p, FC_SLANT, 0, &slant);
    return (weight >= FC_WEIGHT_DEMIBOLD ? 1u : 0u) | (slant != FC_SLANT_ROMAN ? 2u : 0u);
}

// Destroys asked, so callers pass a pattern made for the purpose or a duplicate. The two
// substitutions fill in aliases and defaults, which fontconfig expects before FcFontMatch. The
// caller owns the result, null when nothing matched.
FcPattern* match(FcPattern* asked)
{
    FcConfigSubstitute(nullptr, asked, FcMatchPattern);
    FcDefaultSubstitute(asked);
    FcResult result = FcResultNoMatch;
    FcPattern* matched = FcFontMatch(nullptr, asked, &result);
    FcPatternDestroy(asked);
    return result == FcResultMatch ? matched : (matched ? (FcPatternDestroy(matched), nullptr) : nullptr);
}

// The top of a glyph's outline, unhinted, in font units; 0 when none.
double glyphTop(FT_Face face, char32_t character)
{
    FT_UInt glyph = FT_Get_Char_Index(face, character);
    if (!glyph || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0)
        return 0;
    FT_BBox box;
    FT_Outline_Get_CBox(&face->glyph->outline, &box);
    return box.yMax;
}

}

VHostFontDescriptor::~VHostFontDescriptor()
{
    if (m_pattern)
        FcPatternDestroy(asPattern(m_pattern));
}

std::shared_ptr<VHostFontDescriptor> VHostFontDescriptor::adopt(void* p)
{
    if (!p)
        return nullptr;
    std::shared_ptr<VHostFontDescriptor> descriptor(new VHostFontDescriptor);
    descriptor->m_pattern = p;
    return descriptor;
}

// Nothing is matched here: the descriptor keeps the family name as given, installed or not, until
// a font is made from it.
std::shared_ptr<VHostFontDescriptor> VHostFontDescriptor::createWithFamily(const std::string& family, uint32_t traits)
{
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(p, FC_WEIGHT, traits & 1 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(p, FC_SLANT, traits & 2 ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    return adopt(p);
}

std::string VHostFontDescriptor::family() const
{
    return stringOf(asPattern(m_pattern), FC_FAMILY);
}

uint32_t VHostFontDescriptor::traits() const
{
    return traitsOf(asPattern(m_pattern));
}

VHostFont::~VHostFont()
{
    if (m_face) {
        std::lock_guard<std::mutex> lock(freeTypeMutex());
        FT_Done_Face(static_cast<FT_Face>(m_face));
    }
    if (m_pattern)
        FcPatternDestroy(asPattern(m_pattern));
}

std::shared_ptr<VHostFont> VHostFont::createWithName(const std::string& name, double size)
{
    FcPattern* asked = FcPatternCreate();
    FcPatternAddString(asked, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    return createWithPattern(match(asked), size);
}

std::shared_ptr<VHostFont> VHostFont::createWithDescriptor(const VHostFontDescriptor& descriptor, double size)
{
    return createWithPattern(match(FcPatternDuplicate(asPattern(descriptor.pattern()))), size);
}

std::shared_ptr<VHostFont> VHostFont::copyWithSymbolicTraits(uint32_t traits) const
{
    // Other bits must go: traitsOf reports only these two, so a stray one would make the
    // comparison below reject every match.
    traits &= 3;
    FcPattern* asked = FcPatternCreate();
    std::string family = familyName();
    FcPatternAddString(asked, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(asked, FC_WEIGHT, traits & 1 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(asked, FC_SLANT, traits & 2 ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPattern* matched = match(asked);
    // The family must have the face: a nearest match of other traits or of
    // another family is no copy.
    if (matched && (traitsOf(matched) != traits || stringOf(matched, FC_FAMILY) != family)) {
        FcPatternDestroy(matched);
        matched = nullptr;
    }
    return createWithPattern(matched, m_size);
}

// Takes over p even on failure: the font holds the pattern, and later the face, before the checks
// that can fail, so its destructor frees them on an early return.
std::shared_ptr<VHostFont> VHostFont::createWithPattern(void* p, double size)
{
    if (!p)
        return nullptr;
    std::shared_ptr<VHostFont> font(new VHostFont);
    font->m_pattern = p;
    font->m_file = stringOf(asPattern(p), FC_FILE);
    int index = 0;
    FcPatternGetInteger(asPattern(p), FC_INDEX, 0, &index);
    font->m_faceIndex = index;
    font->m_size = size;
    font->m_traits = traitsOf(asPattern(p));
    FT_Face face = nullptr;
    {
        std::lock_guard<std::mutex> lock(freeTypeMutex());
        if (!freeType() || FT_New_Face(freeType(), font->m_file.c_str(), index, &face) != 0)
            return nullptr;
    }
    font->m_face = face;
    // FreeType takes sizes in 64ths of a point, so 12 becomes 768; at 72 dpi a point is one pixel.
    if (!FT_IS_SCALABLE(face) || size <= 0 || size > 10000
        || FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(size * 64)), 72, 72) != 0)
        return nullptr;
    double scale = size / face->units_per_EM;
    // Face metrics are in font units, with the descender negative below the baseline. For 1000
    // units per em at size 12 the scale is 0.012, and a descender of -200 gives a descent of 2.4.
    font->m_ascent = face->ascender * scale;
    font->m_descent = -face->descender * scale;
    // What the line height leaves beyond ascent and descent: 1200 - 800 - 200 leaves 200 units. A
    // negative rest counts as no leading.
    double gap = face->height - face->ascender + face->descender;
    font->m_leading = gap > 0 ? gap * scale : 0;
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // The OS/2 table has these two heights only from version 2 on. Where they are absent or zero,
    // the tops of H and x are measured instead.
    double capHeight = os2 && os2->version >= 2 ? os2->sCapHeight : 0;
    double xHeight = os2 && os2->version >= 2 ? os2->sxHeight : 0;
    font->m_capHeight = (capHeight > 0 ? capHeight : glyphTop(face, U'H')) * scale;
    font->m_xHeight = (xHeight > 0 ? xHeight : glyphTop(face, U'x')) * scale;
    return font;
}

std::shared_ptr<VHostFontDescriptor> VHostFont::descriptor() const
{
    // The matched face's family and traits, so a font made from it is this
    // face at any size.
    return VHostFontDescriptor::createWithFamily(familyName(), m_traits);
}

std::string VHostFont::postScriptName() const
{
    std::string name = stringOf(asPattern(m_pattern), FC_POSTSCRIPT_NAME);
    if (name.empty() && m_face)
        if (const char* fromFace = FT_Get_Postscript_Name(static_cast<FT_Face>(m_face)))
            name = fromFace;
    return name;
}

std::string VHostFont::familyName() const
{
    return stringOf(asPattern(m_pattern), FC_FAMILY);
}

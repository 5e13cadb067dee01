#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// What identifies a face: a family, a weight, a slant and, once matched, the
// file and the face in it. Immutable; any thread.
class VHostFontDescriptor {
public:
    ~VHostFontDescriptor();
    VHostFontDescriptor(const VHostFontDescriptor&) = delete;
    VHostFontDescriptor& operator=(const VHostFontDescriptor&) = delete;

    // A descriptor of the family with the traits (bit 0 bold, bit 1 italic).
    static std::shared_ptr<VHostFontDescriptor> createWithFamily(const std::string& family, uint32_t traits);
    std::string family() const;
    uint32_t traits() const;
    // The pattern behind it (a fontconfig pattern on this back-end).
    void* pattern() const { return m_pattern; }
    static std::shared_ptr<VHostFontDescriptor> adopt(void* pattern);

private:
    VHostFontDescriptor() = default;
    void* m_pattern = nullptr;
};

// A face at a size in points (one point a pixel when drawn). A name that no
// installed face carries gets the closest match, as the platform falls back;
// the standard faces ("Helvetica", "Times", "Courier") resolve to their
// metric-compatible clones. Metrics are those of the face, scaled to the size
// without hinting. Immutable; any thread.
class VHostFont {
public:
    ~VHostFont();
    VHostFont(const VHostFont&) = delete;
    VHostFont& operator=(const VHostFont&) = delete;

    // Null when nothing matches or the face cannot be read.
    static std::shared_ptr<VHostFont> createWithName(const std::string& name, double size);
    static std::shared_ptr<VHostFont> createWithDescriptor(const VHostFontDescriptor& descriptor, double size);
    // The same family and size with exactly the traits asked for (bit 0 bold,
    // bit 1 italic; 0 none); null when nothing matches.
    std::shared_ptr<VHostFont> copyWithSymbolicTraits(uint32_t traits) const;

    std::shared_ptr<VHostFontDescriptor> descriptor() const;
    std::string postScriptName() const;
    std::string familyName() const;
    // The matched file and face index.
    const std::string& file() const { return m_file; }
    int32_t faceIndex() const { return m_faceIndex; }
    double size() const { return m_size; }
    // Bit 0 bold, bit 1 italic, as matched.
    uint32_t traits() const { return m_traits; }

    double ascent() const { return m_ascent; }
    // Positive: the distance below the baseline.
    double descent() const { return m_descent; }
    double leading() const { return m_leading; }
    double capHeight() const { return m_capHeight; }
    double xHeight() const { return m_xHeight; }

    // The back-end's face (an FT_Face here), sized to the font; for the
    // layout code, which holds faceLock while it reads glyphs from it.
    void* face() const { return m_face; }
    std::mutex& faceLock() const { return m_faceLock; }

private:
    VHostFont() = default;
    static std::shared_ptr<VHostFont> createWithPattern(void* pattern, double size);

    void* m_pattern = nullptr;
    void* m_face = nullptr;
    mutable std::mutex m_faceLock;
    std::string m_file;
    int32_t m_faceIndex = 0;
    double m_size = 0;
    uint32_t m_traits = 0;
    double m_ascent = 0, m_descent = 0, m_leading = 0, m_capHeight = 0, m_xHeight = 0;
};

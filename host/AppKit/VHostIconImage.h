#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One bitmap representation of an image: its pixel size and its pixels as
// R, G, B, A bytes, not premultiplied, top row first.
struct VHostBitmapRepresentation {
    int pixelsWide = 0;
    int pixelsHigh = 0;
    std::vector<uint8_t> rgba;
};

// An image read from a file as the application kit loads one: an icon file
// ("icns") gives a bitmap representation for each icon it holds, in the
// order of the file, from PNG and JPEG 2000 elements and from the 24-bit
// run-length icons with their 8-bit masks (an icon without its mask is
// opaque); a PNG file gives one representation. Elements of other kinds are
// skipped; an element that does not decode is left out. Files over
// kMaxFileSize and images over kMaxSide pixels a side are not read. Any
// thread; an image does not change once read.
class VHostIconImage {
public:
    static constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
    static constexpr int kMaxSide = 2048;

    // Null when the file cannot be read or gives no representation.
    static std::shared_ptr<VHostIconImage> imageWithContentsOfFile(const std::string& path);
    static std::shared_ptr<VHostIconImage> imageWithData(const uint8_t* bytes, size_t length);

    const std::vector<VHostBitmapRepresentation>& representations() const { return m_representations; }

    // The representations of an icon file's bytes (none for bytes that are
    // no icon file).
    static std::vector<VHostBitmapRepresentation> readIconFile(const uint8_t* bytes, size_t length);
    // One PNG or JPEG 2000 image; false when it does not decode.
    static bool decodePNG(const uint8_t* bytes, size_t length, VHostBitmapRepresentation* representation);
    static bool decodeJPEG2000(const uint8_t* bytes, size_t length, VHostBitmapRepresentation* representation);

private:
    std::vector<VHostBitmapRepresentation> m_representations;
};

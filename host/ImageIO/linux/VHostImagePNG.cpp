#include "host/ImageIO/VHostImageSource.h"

#include <csetjmp>
#include <cstring>
#include <png.h>
#include <vector>

namespace {

struct MemoryReader {
    const uint8_t* bytes;
    size_t length;
    size_t position;
};

void readFromMemory(png_structp png, png_bytep out, size_t count)
{
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (count > reader->length - reader->position)
        png_error(png, "read beyond the data");
    memcpy(out, reader->bytes + reader->position, count);
    reader->position += count;
}

void ignoreWarning(png_structp, png_const_charp) { }

// Deflate gives at most about 1032 bytes for one, so a picture whose
// filtered rows need more than that many times the file cannot be in it:
// such a header is refused before a pixel is allocated.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kRatioSlack = 65536;

bool rowsFitTheData(png_structp png, png_infop info, size_t length)
{
    uint64_t rowBytes = png_get_rowbytes(png, info);
    uint64_t height = png_get_image_height(png, info);
    // Each row carries its filter byte; both factors are below 2^32.
    return (rowBytes + 1) * height <= uint64_t(length) * kMaxDeflateRatio + kRatioSlack;
}

void failWithJump(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// One libpng reader over the bytes, with its header read and the transforms
// that give 8-bit R, G, B, A (or B, G, R, A) rows set.
class PNGReader {
public:
    PNGReader(const uint8_t* bytes, size_t length) : m_reader { bytes, length, 0 }
    {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failWithJump, ignoreWarning);
        if (m_png)
            m_info = png_create_info_struct(m_png);
    }
    ~PNGReader()
    {
        if (m_png)
            png_destroy_read_struct(&m_png, m_info ? &m_info : nullptr, nullptr);
    }

    png_structp png() { return m_png; }
    png_infop info() { return m_info; }
    MemoryReader* reader() { return &m_reader; }

private:
    MemoryReader m_reader;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

// Reads the header; false on any error (setjmp lives in the caller's frame,
// so this is a macro-free helper called inside the caller's setjmp block).
void startReading(PNGReader& reader)
{
    png_set_read_fn(reader.png(), reader.reader(), readFromMemory);
    // Sizes are bounded by the image's own pixel limit; libpng's limits
    // only need to let such pictures through.
    png_set_user_limits(reader.png(), 0x7fffffff, 0x7fffffff);
    png_read_info(reader.png(), reader.info());
}

class PNGProvider final : public VHostQuartzImageProvider {
public:
    PNGProvider(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_length(length) { }

    int32_t decode(uint8_t* pixels, size_t bytesPerRow, bool bgra, bool premultiply) override
    {
        PNGReader reader(m_bytes, m_length);
        if (!reader.png() || !reader.info())
            return -1;
        std::vector<png_bytep> rows;
        if (setjmp(png_jmpbuf(reader.png())))
            return -1;
        startReading(reader);
        png_structp png = reader.png();
        png_infop info = reader.info();
        png_uint_32 width = png_get_image_width(png, info);
        png_uint_32 height = png_get_image_height(png, info);
        int colorType = png_get_color_type(png, info);
        png_set_expand(png);
        png_set_strip_16(png);
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb(png);
        if (bgra)
            png_set_bgr(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        if (png_get_rowbytes(png, info) != size_t(width) * 4)
            return -1;
        if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
            // Row by row, each premultiplied while it is still in the cache.
            for (png_uint_32 y = 0; y < height; ++y) {
                png_bytep row = pixels + size_t(y) * bytesPerRow;
                png_read_row(png, row, nullptr);
                if (premultiply)
                    VHostQuartzImage::premultiplyRows(row, width, 1, bytesPerRow);
            }
        } else {
            rows.resize(height);
            for (png_uint_32 y = 0; y < height; ++y)
                rows[y] = pixels + size_t(y) * bytesPerRow;
            png_read_image(png, rows.data());
            if (premultiply)
                VHostQuartzImage::premultiplyRows(pixels, width, height, bytesPerRow);
        }
        png_read_end(png, nullptr);
        return 0;
    }

private:
    const uint8_t* m_bytes;
    size_t m_length;
};

}

std::shared_ptr<VHostQuartzImage> VHostImageSource::createWithPNGData(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < 8 || png_sig_cmp(bytes, 0, 8) != 0)
        return nullptr;
    PNGReader reader(bytes, length);
    if (!reader.png() || !reader.info())
        return nullptr;
    png_uint_32 width = 0, height = 0;
    bool hasAlpha = false;
    if (setjmp(png_jmpbuf(reader.png())))
        return nullptr;
    startReading(reader);
    width = png_get_image_width(reader.png(), reader.info());
    height = png_get_image_height(reader.png(), reader.info());
    int colorType = png_get_color_type(reader.png(), reader.info());
    hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(reader.png(), reader.info(), PNG_INFO_tRNS);
    if (!rowsFitTheData(reader.png(), reader.info(), length))
        return nullptr;
    return VHostQuartzImage::createWithProvider(width, height, hasAlpha, std::make_unique<PNGProvider>(bytes, length));
}

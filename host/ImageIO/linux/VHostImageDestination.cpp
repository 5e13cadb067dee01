/*
 * Encodes one picture as PNG or JPEG into a byte vector. finalize picks the encoder by type, and
 * both encoders get their pixels from prepareRows, which lends the image's own bytes or fills a
 * converted copy. Errors inside libpng and libjpeg come back by longjmp to the encoder's setjmp,
 * which cleans up and returns false; finalize then drops any partial output.
 */
#include "host/ImageIO/VHostImageDestination.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <png.h>

namespace {

// The io pointer is the m_data that encodePNG registers. Output arrives in pieces, so bytes may
// already be there when a later step fails.
void appendToVector(png_structp png, png_bytep bytes, size_t count)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + count);
}

// Passed because libpng would otherwise use its default flush, which treats the io pointer as a
// FILE.
void flushNothing(png_structp) { }

// libpng requires that an error handler does not return.
void pngFail(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void pngIgnoreWarning(png_structp, png_const_charp) { }

// The manager must stay the first member: libjpeg hands back a pointer to it, which jpegFail casts
// to the whole struct.
struct JPEGErrorJump {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// Replaces libjpeg's default handler, which would exit the process.
void jpegFail(j_common_ptr info)
{
    longjmp(reinterpret_cast<JPEGErrorJump*>(info->err)->jump, 1);
}

void jpegDiscardMessage(j_common_ptr) { }

// The picture as rows in a layout both encoders take directly, converting
// only where the image's own layout is not one of them.
struct Rows {
    const uint8_t* base = nullptr;
    size_t bytesPerRow = 0;
    std::vector<uint8_t> converted;
    // Byte positions of R, G, B and A within a 4-byte pixel; B, G, R, A order is { 2, 1, 0, 3 }.
    int offsets[4] = { 0, 1, 2, 3 };
    bool hasAlpha = false;
};

bool prepareRows(const VHostQuartzImage& image, Rows& rows)
{
    const VHostPixelLayout& layout = image.layout();
    rows.hasAlpha = image.hasAlpha();
    // Premultiplied pixels cannot be lent, since PNG stores straight alpha. Lent rows belong to
    // the image, which m_image keeps alive during the encoding.
    if (image.bytes() && !VHostQuartzImage::alphaIsPremultiplied(layout.alpha)
        && VHostQuartzImage::componentOffsets(layout, rows.offsets)) {
        rows.base = image.bytes();
        rows.bytesPerRow = size_t(image.bytesPerRow());
        return true;
    }
    rows.converted.resize(size_t(image.width()) * size_t(image.height()) * 4);
    if (image.readPixels(rows.converted.data(), size_t(image.width()) * 4, false) < 0)
        return false;
    rows.base = rows.converted.data();
    rows.bytesPerRow = size_t(image.width()) * 4;
    // componentOffsets was given this same array and may have changed it before refusing, so the
    // order is put back to match the converted pixels.
    int plain[4] = { 0, 1, 2, 3 };
    memcpy(rows.offsets, plain, sizeof plain);
    return true;
}

}

// The constructor is private and so out of reach of std::make_unique, hence the plain new.
std::unique_ptr<VHostImageDestination> VHostImageDestination::createWithType(const std::string& typeIdentifier)
{
    if (typeIdentifier == "public.png")
        return std::unique_ptr<VHostImageDestination>(new VHostImageDestination(Type::PNG));
    if (typeIdentifier == "public.jpeg")
        return std::unique_ptr<VHostImageDestination>(new VHostImageDestination(Type::JPEG));
    return nullptr;
}

// A second call replaces the first image and its properties.
void VHostImageDestination::addImage(std::shared_ptr<VHostQuartzImage> image, const Properties& properties)
{
    m_image = std::move(image);
    m_properties = properties;
}

int VHostImageDestination::jpegQuality(double quality)
{
    double scaled = std::round(100.0 * quality);
    // Written as a negation so that NaN also gives 1. 0.75 gives 75, 0.004 rounds to 0 and gives
    // 1, and 1.5 gives 100; the cast below sees only values in range.
    if (!(scaled >= 1.0))
        return 1;
    if (scaled > 100.0)
        return 100;
    return int(scaled);
}

bool VHostImageDestination::finalize()
{
    m_data.clear();
    if (!m_image)
        return false;
    bool done = m_type == Type::PNG ? encodePNG() : encodeJPEG();
    if (!done)
        m_data.clear();
    return done;
}

bool VHostImageDestination::encodePNG()
{
    Rows rows;
    if (!prepareRows(*m_image, rows))
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngIgnoreWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // Declared ahead of setjmp, so that an error jump does not pass over its destructor.
    std::vector<png_bytep> pointers;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &m_data, appendToVector, flushNothing);
    png_uint_32 width = png_uint_32(m_image->width()), height = png_uint_32(m_image->height());
    png_set_IHDR(png, info, width, height, 8, rows.hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The transforms map the rows' byte order onto R, G, B (, A) as they are
    // written: B, G, R order swaps, an alpha (or unused byte) in front moves
    // behind, an unused byte goes.
    const int* o = rows.offsets;
    // With alpha in front the colour offsets are counted from the byte after it: A, R, G, B is {
    // 1, 2, 3, 0 }, so r is 0 and b is 2 and no swap is needed, while B, G, R, A has r 2 and b 0
    // and takes png_set_bgr.
    bool alphaFirst = o[3] == 0;
    int r = alphaFirst ? o[0] - 1 : o[0], b = alphaFirst ? o[2] - 1 : o[2];
    if (r == 2 && b == 0)
        png_set_bgr(png);
    else if (!(r == 0 && b == 2) || o[1] != (alphaFirst ? 2 : 1))
        png_error(png, "component order");
    if (rows.hasAlpha) {
        if (alphaFirst)
            png_set_swap_alpha(png);
    } else
        png_set_filler(png, 0, alphaFirst ? PNG_FILLER_BEFORE : PNG_FILLER_AFTER);
    // Rows are found by the stride, not the width, so padding at a row's end is never written.
    pointers.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        pointers[y] = const_cast<png_bytep>(rows.base + size_t(y) * rows.bytesPerRow);
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool VHostImageDestination::encodeJPEG()
{
    Rows rows;
    if (!prepareRows(*m_image, rows))
        return false;
    const int* o = rows.offsets;
    // Kept in memory across the error jump.
    volatile J_COLOR_SPACE space;
    // The fourth byte is ignored in each of these formats, so alpha is dropped, not blended. An
    // unsupported order returns before any libjpeg object exists.
    if (o[0] == 0 && o[1] == 1 && o[2] == 2)
        space = JCS_EXT_RGBX;
    else if (o[0] == 2 && o[1] == 1 && o[2] == 0)
        space = JCS_EXT_BGRX;
    else if (o[0] == 1 && o[1] == 2 && o[2] == 3)
        space = JCS_EXT_XRGB;
    else if (o[0] == 3 && o[1] == 2 && o[2] == 1)
        space = JCS_EXT_XBGR;
    else
        return false;

    jpeg_compress_struct info;
    JPEGErrorJump error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    error.manager.output_message = jpegDiscardMessage;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_create_compress(&info);
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        free(buffer);
        return false;
    }
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(m_image->width());
    info.image_height = JDIMENSION(m_image->height());
    info.input_components = 4;
    info.in_color_space = space;
    // The defaults depend on in_color_space, so it is set first; they also set a quality, so ours
    // comes after.
    jpeg_set_defaults(&info);
    double quality = m_properties.hasQuality ? m_properties.quality : 0.75;
    jpeg_set_quality(&info, jpegQuality(quality), TRUE);
    jpeg_start_compress(&info, TRUE);
    // Up to 16 rows a call: 20 rows go as 16 and 4. libjpeg advances next_scanline itself, which
    // ends the loop.
    while (info.next_scanline < info.image_height) {
        JSAMPROW batch[16];
        JDIMENSION count = 0;
        for (; count < 16 && info.next_scanline + count < info.image_height; ++count)
            batch[count] = const_cast<JSAMPROW>(rows.base + size_t(info.next_scanline + count) * rows.bytesPerRow);
        jpeg_write_scanlines(&info, batch, count);
    }
    // Finishing writes out the remaining data and settles buffer and size, so the copy into m_data
    // has to come after it.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    m_data.assign(buffer, buffer + size);
    free(buffer);
    return true;
}

#include "host/ImageIO/VHostImageSource.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace {

struct ErrorJump {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void failWithJump(j_common_ptr info)
{
    longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

// A corrupt stream is a failure: libjpeg's warnings (a premature end, bad
// Huffman codes) would otherwise give a half-grey picture.
void failOnWarning(j_common_ptr info, int level)
{
    if (level < 0)
        longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

void discardMessage(j_common_ptr) { }

// Every 8 x 8 block of the first component costs at least one bit of coded
// data (its DC difference, in sequential and progressive streams alike), so
// a stream holds at most 512 pixels a byte: a header that names more is
// refused before a pixel is allocated.
constexpr int64_t kMaxPixelsPerByte = 512;
constexpr int64_t kPixelSlack = 65536;

class JPEGProvider final : public VHostQuartzImageProvider {
public:
    JPEGProvider(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_length(length) { }

    int32_t decode(uint8_t* pixels, size_t bytesPerRow, bool bgra, bool) override
    {
        jpeg_decompress_struct info;
        ErrorJump error;
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = failWithJump;
        error.manager.emit_message = failOnWarning;
        error.manager.output_message = discardMessage;
        jpeg_create_decompress(&info);
        if (setjmp(error.jump)) {
            jpeg_destroy_decompress(&info);
            return -1;
        }
        jpeg_mem_src(&info, m_bytes, static_cast<unsigned long>(m_length));
        jpeg_read_header(&info, TRUE);
        if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK)
            longjmp(error.jump, 1);
        info.out_color_space = bgra ? JCS_EXT_BGRA : JCS_EXT_RGBA;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows[16];
            JDIMENSION count = 0;
            for (; count < 16 && info.output_scanline + count < info.output_height; ++count)
                rows[count] = pixels + size_t(info.output_scanline + count) * bytesPerRow;
            jpeg_read_scanlines(&info, rows, count);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        return 0;
    }

private:
    const uint8_t* m_bytes;
    size_t m_length;
};

}

std::shared_ptr<VHostQuartzImage> VHostImageSource::createWithJPEGData(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return nullptr;
    jpeg_decompress_struct info;
    ErrorJump error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = failWithJump;
    error.manager.emit_message = failOnWarning;
    error.manager.output_message = discardMessage;
    jpeg_create_decompress(&info);
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return nullptr;
    }
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(length));
    jpeg_read_header(&info, TRUE);
    int64_t width = info.image_width, height = info.image_height;
    jpeg_destroy_decompress(&info);
    if (width * height > int64_t(length) * kMaxPixelsPerByte + kPixelSlack)
        return nullptr;
    return VHostQuartzImage::createWithProvider(width, height, false, std::make_unique<JPEGProvider>(bytes, length));
}

#include "media/graphics/RFBFramebuffer.h"

#include "foundation/base/VConsole.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Feeds a framebuffer arbitrary operations: each is an operation byte, a
// rectangle of four signed 64-bit values, and (for the drawing operations) a
// claimed source length, with whatever input is left as the source. The
// framebuffer must refuse short sources and clip every rectangle, so nothing
// is read or written outside the source and the bitmap.
namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t position = 0;

    template <class T> T next()
    {
        T value {};
        size_t count = sizeof(T) < size - position ? sizeof(T) : size - position;
        memcpy(&value, data + position, count);
        position += count;
        return value;
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    Reader reader { data, size };
    VSmartPtr<RFBFramebuffer> framebuffer = new RFBFramebuffer;
    framebuffer->setInternalFormat(VBitmapFormat(reader.next<uint8_t>() % 4));
    // Sizes stay small so that a run stays quick.
    (void)framebuffer->setPhysicalSize(reader.next<uint8_t>() + 1, reader.next<uint8_t>() + 1);
    for (int operation = 0; operation < 64 && reader.position < size; ++operation) {
        uint8_t kind = reader.next<uint8_t>();
        VIntRect rect { reader.next<int64_t>(), reader.next<int64_t>(), reader.next<int64_t>(), reader.next<int64_t>() };
        if (kind & 0x80) {
            // Small rectangles near the bitmap reach the pixel paths more often.
            rect = VIntRect { int8_t(rect.x), int8_t(rect.y), uint8_t(rect.width), uint8_t(rect.height) };
        }
        uint64_t claimed = reader.next<uint16_t>();
        const uint8_t* source = data + reader.position;
        uint64_t available = size - reader.position;
        uint64_t length = claimed < available ? claimed : available;
        switch (kind & 0x1F) {
        case 0:
            (void)framebuffer->fillRect8(uint8_t(claimed), rect);
            break;
        case 1:
            (void)framebuffer->fillRect16(uint16_t(claimed), rect);
            break;
        case 2:
            (void)framebuffer->fillRect32(uint32_t(claimed) * 0x10001u, rect);
            break;
        case 3:
            (void)framebuffer->fillRectWithColor(uint32_t(claimed), rect);
            break;
        case 4:
            (void)framebuffer->drawMask1(source, length, rect);
            break;
        case 5:
            (void)framebuffer->drawPixels4(source, length, rect);
            break;
        case 6:
            (void)framebuffer->drawPixels8(source, length, rect);
            break;
        case 7:
            (void)framebuffer->drawPixels16(source, length, rect);
            break;
        case 8:
            (void)framebuffer->drawPixels24(source, length, rect);
            break;
        case 9:
            (void)framebuffer->drawPixels32(source, length, rect);
            break;
        case 10:
            (void)framebuffer->drawPixelsRGBA(source, length, rect, int64_t(claimed & 0xFF));
            break;
        case 11:
            (void)framebuffer->drawPixelsBGRA(source, length, rect, int64_t(claimed & 0xFF));
            break;
        case 12:
            framebuffer->copyTile16(int32_t(rect.x), int32_t(rect.y), int32_t(rect.width), int32_t(rect.height));
            break;
        case 13:
            framebuffer->copyTileAbove(int32_t(rect.x), int32_t(rect.y));
            break;
        case 14:
            framebuffer->addDirtyRect(rect);
            (void)framebuffer->scaledDirtyRect(rect.width, rect.height);
            break;
        case 15:
            framebuffer->setInternalFormat(VBitmapFormat(claimed % 4));
            break;
        case 16:
            framebuffer->copyRect(rect, int64_t(int8_t(claimed)), int64_t(int8_t(claimed >> 8)));
            break;
        default:
            framebuffer->clearDirtyRect();
            break;
        }
    }
    return 0;
}

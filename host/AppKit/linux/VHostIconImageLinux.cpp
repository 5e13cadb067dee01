/*
 * Turns icon files and PNG files into lists of RGBA bitmaps, with libpng and OpenJPEG for the
 * compressed forms and its own unpacking for the run-length ones. A path is read into memory by
 * imageWithContentsOfFile and handed to imageWithData, which decodes a lone PNG itself and gives
 * other data to readIconFile. That walks the elements in order, picks a decoder by type and
 * leading bytes, and applies masks in a second pass, since a mask may come before or after its
 * icon. An element that fails to decode is dropped without failing the others; data that yields no
 * bitmap gives a null image.
 */
#include "host/AppKit/VHostIconImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <openjpeg.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kElementHeader = 8;

// Each byte is widened to 32 bits before the shift, since a byte promoted to int and shifted by 24
// could reach the sign bit. Bytes 0, 0, 4, 8 give 1032. The caller must have checked that four
// bytes are there.
uint32_t bigEndian32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

// Packs the first four characters in file order, so "icns" gives 0x69636E73 and compares directly
// with a type read from the data. The text needs at least four characters.
uint32_t fourCC(const char* text)
{
    return bigEndian32(reinterpret_cast<const uint8_t*>(text));
}

bool isPNG(const uint8_t* bytes, size_t length)
{
    static const uint8_t kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    return length >= 8 && memcmp(bytes, kSignature, 8) == 0;
}

// Tells the boxed form from the bare codestream, as OpenJPEG needs a different codec for each.
// codestream is written only when the answer is true.
bool isJPEG2000(const uint8_t* bytes, size_t length, bool* codestream)
{
    static const uint8_t kBox[12] = { 0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n' };
    static const uint8_t kCodestream[4] = { 0xFF, 0x4F, 0xFF, 0x51 };
    if (length >= 12 && memcmp(bytes, kBox, 12) == 0) {
        *codestream = false;
        return true;
    }
    if (length >= 4 && memcmp(bytes, kCodestream, 4) == 0) {
        *codestream = true;
        return true;
    }
    return false;
}

// The run-length icons: their type, side, the type of their mask, and
// whether their data starts with four zero bytes.
struct RunLengthType {
    const char* type;
    int side;
    const char* mask;
    size_t skip;
};
// The icon and mask types are all distinct, so an element matches at most one row, either as an
// icon or as a mask.
const RunLengthType kRunLengthTypes[] = {
    { "is32", 16, "s8mk", 0 },
    { "il32", 32, "l8mk", 0 },
    { "ih32", 48, "h8mk", 0 },
    { "it32", 128, "t8mk", 4 },
};

// Unpacks count samples per channel for channels channels: a byte below
// 0x80 copies the next n + 1 bytes, any other repeats the next byte n - 125
// times. The channels follow one another. False when the data ends early or
// runs past the pixels.
bool unpackRunLength(const uint8_t* data, size_t length, size_t count, int channels, int firstChannel,
    std::vector<uint8_t>* rgba)
{
    // at runs on across the channels while filled starts again for each, so a run may not cross
    // from one channel into the next.
    size_t at = 0;
    for (int channel = 0; channel < channels; ++channel) {
        size_t filled = 0;
        // Each channel fills every fourth byte: with firstChannel 0, channel 1 of pixel 2 lands at
        // byte 9.
        uint8_t* out = rgba->data() + firstChannel + channel;
        while (filled < count) {
            if (at >= length)
                return false;
            uint8_t control = data[at++];
            if (control < 0x80) {
                size_t run = size_t(control) + 1;
                // Both limits are checked by subtraction, which cannot wrap because filled never
                // passes count and at never passes length.
                if (run > count - filled || run > length - at)
                    return false;
                for (size_t i = 0; i < run; ++i)
                    out[(filled + i) * 4] = data[at + i];
                at += run;
                filled += run;
            } else {
                // 0x80 gives a run of 3 and 0xFF one of 130.
                size_t run = size_t(control) - 125;
                if (run > count - filled || at >= length)
                    return false;
                for (size_t i = 0; i < run; ++i)
                    out[(filled + i) * 4] = data[at];
                ++at;
                filled += run;
            }
        }
    }
    return true;
}

// A 24-bit icon: packed, or plain R, G, B bytes per pixel when the data has
// exactly that size. Opaque until a mask is applied.
bool decodeRunLength(const uint8_t* data, size_t length, int side, VHostBitmapRepresentation* representation)
{
    size_t count = size_t(side) * size_t(side);
    representation->pixelsWide = side;
    representation->pixelsHigh = side;
    representation->rgba.assign(count * 4, 255);
    // The length is the one left after the table's skip; for a side of 16 the unpacked form is
    // 1024 bytes.
    if (length == count * 4) {
        // Unpacked: A (ignored), R, G, B per pixel.
        for (size_t i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c)
                representation->rgba[i * 4 + size_t(c)] = data[i * 4 + 1 + size_t(c)];
        return true;
    }
    return unpackRunLength(data, length, count, 3, 0, &representation->rgba);
}

// The "ARGB" form of the small icons: four packed channels, alpha first.
bool decodeARGB(const uint8_t* data, size_t length, int side, VHostBitmapRepresentation* representation)
{
    size_t count = size_t(side) * size_t(side);
    representation->pixelsWide = side;
    representation->pixelsHigh = side;
    representation->rgba.assign(count * 4, 255);
    // The channels arrive as A, R, G, B, so they are unpacked into a scratch buffer and then
    // reordered to R, G, B, A pixel by pixel.
    std::vector<uint8_t> argb(count * 4, 0);
    if (!unpackRunLength(data, length, count, 4, 0, &argb))
        return false;
    for (size_t i = 0; i < count; ++i) {
        representation->rgba[i * 4 + 0] = argb[i * 4 + 1];
        representation->rgba[i * 4 + 1] = argb[i * 4 + 2];
        representation->rgba[i * 4 + 2] = argb[i * 4 + 3];
        representation->rgba[i * 4 + 3] = argb[i * 4 + 0];
    }
    return true;
}

// The side of the icons whose elements hold PNG, JPEG 2000 or "ARGB" data;
// 0 for other types.
int imageElementSide(uint32_t type)
{
    // The side sets the pixel count only for "ARGB" data; PNG and JPEG 2000 data carry their own
    // size, which is not compared with this one.
    static const std::map<uint32_t, int> kSides = {
        { fourCC("icp4"), 16 }, { fourCC("icp5"), 32 }, { fourCC("icp6"), 64 }, { fourCC("ic04"), 16 },
        { fourCC("ic05"), 32 }, { fourCC("ic07"), 128 }, { fourCC("ic08"), 256 }, { fourCC("ic09"), 512 },
        { fourCC("ic10"), 1024 }, { fourCC("ic11"), 32 }, { fourCC("ic12"), 64 }, { fourCC("ic13"), 256 },
        { fourCC("ic14"), 512 },
    };
    auto found = kSides.find(type);
    return found == kSides.end() ? 0 : found->second;
}

// The state behind OpenJPEG's callbacks: borrowed bytes and a position that the three stream
// functions keep between 0 and length.
struct MemoryStream {
    const uint8_t* bytes;
    size_t length;
    size_t position;
};

// Copies at most what is left, so a request for 100 bytes with 30 left returns 30. At the end it
// returns -1, which is how OpenJPEG learns that the stream is over.
OPJ_SIZE_T streamRead(void* buffer, OPJ_SIZE_T size, void* context)
{
    MemoryStream* stream = static_cast<MemoryStream*>(context);
    size_t left = stream->length - stream->position;
    if (left == 0)
        return OPJ_SIZE_T(-1);
    size_t count = std::min(size_t(size), left);
    memcpy(buffer, stream->bytes + stream->position, count);
    stream->position += count;
    return count;
}

// Moves as far as the data allows and returns the distance really moved, negative when going back:
// from position 10, a skip of -25 returns -10.
OPJ_OFF_T streamSkip(OPJ_OFF_T count, void* context)
{
    MemoryStream* stream = static_cast<MemoryStream*>(context);
    if (count < 0) {
        size_t back = std::min(size_t(-count), stream->position);
        stream->position -= back;
        return -OPJ_OFF_T(back);
    }
    size_t forward = std::min(size_t(count), stream->length - stream->position);
    stream->position += forward;
    return OPJ_OFF_T(forward);
}

// The position just after the last byte is allowed; one outside the data is refused and leaves the
// stream where it was.
OPJ_BOOL streamSeek(OPJ_OFF_T position, void* context)
{
    MemoryStream* stream = static_cast<MemoryStream*>(context);
    if (position < 0 || size_t(position) > stream->length)
        return OPJ_FALSE;
    stream->position = size_t(position);
    return OPJ_TRUE;
}

// Drops OpenJPEG's messages; the decoder goes by return values alone.
void quiet(const char*, void*) { }

// A component's sample scaled to 8 bits.
uint8_t sample(const opj_image_comp_t& component, size_t index)
{
    // Signed samples are first raised by half their range so that they start at 0: a signed 12-bit
    // -2048 becomes 0, and 2047 becomes 4095, which the shift by 4 turns into 255. The shifts rely
    // on a precision of 1 to 16, which decodeJPEG2000 checks beforehand.
    int32_t value = component.data[index];
    if (component.sgnd)
        value += 1 << (component.prec - 1);
    if (component.prec > 8)
        value >>= (component.prec - 8);
    else if (component.prec < 8)
        value <<= (8 - component.prec);
    return uint8_t(std::clamp(value, 0, 255));
}

}

// Works in the two steps of libpng's simplified interface: the header is read first, so that an
// image of unwanted size is refused before its pixels are allocated.
bool VHostIconImage::decodePNG(const uint8_t* bytes, size_t length, VHostBitmapRepresentation* representation)
{
    if (!isPNG(bytes, length))
        return false;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes, length))
        return false;
    if (image.width < 1 || image.height < 1 || image.width > uint32_t(kMaxSide) || image.height > uint32_t(kMaxSide)) {
        png_image_free(&image);
        return false;
    }
    // Must be set before PNG_IMAGE_SIZE, which is computed from it. libpng converts what the file
    // holds, such as palette or gray pixels, to 8-bit RGBA.
    image.format = PNG_FORMAT_RGBA;
    representation->pixelsWide = int(image.width);
    representation->pixelsHigh = int(image.height);
    representation->rgba.assign(size_t(PNG_IMAGE_SIZE(image)), 0);
    // A stride of 0 means rows without gaps. A finished read also releases what libpng holds for
    // the image, so the success path needs no free.
    if (!png_image_finish_read(&image, nullptr, representation->rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

// One ok flag carries the result: once a step fails the later ones are skipped and control still
// reaches the cleanup at the end. A return added in between would leak the codec, the stream or
// the image.
bool VHostIconImage::decodeJPEG2000(const uint8_t* bytes, size_t length, VHostBitmapRepresentation* representation)
{
    bool codestream = false;
    if (!isJPEG2000(bytes, length, &codestream))
        return false;
    opj_codec_t* codec = opj_create_decompress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    if (!codec)
        return false;
    opj_set_error_handler(codec, quiet, nullptr);
    opj_set_warning_handler(codec, quiet, nullptr);
    opj_set_info_handler(codec, quiet, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    // Lives on the stack and is given to the stream without a free function, so it has to outlast
    // the stream, which is destroyed before the return.
    MemoryStream memory { bytes, length, 0 };
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_image_t* image = nullptr;
    bool ok = stream && opj_setup_decoder(codec, &parameters);
    if (ok) {
        opj_stream_set_user_data(stream, &memory, nullptr);
        opj_stream_set_user_data_length(stream, length);
        opj_stream_set_read_function(stream, streamRead);
        opj_stream_set_skip_function(stream, streamSkip);
        opj_stream_set_seek_function(stream, streamSeek);
        ok = opj_read_header(stream, codec, &image) && image;
    }
    // The size is known before anything large is allocated.
    if (ok) {
        uint32_t width = image->x1 - image->x0;
        uint32_t height = image->y1 - image->y0;
        // The corners are unsigned and a reversed pair would wrap in the subtraction, so their
        // order is checked as well as the size.
        ok = image->x1 > image->x0 && image->y1 > image->y0 && width <= uint32_t(kMaxSide)
            && height <= uint32_t(kMaxSide) && image->numcomps >= 1 && image->numcomps <= 4;
    }
    ok = ok && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    if (ok) {
        uint32_t width = image->x1 - image->x0;
        uint32_t height = image->y1 - image->y0;
        for (uint32_t c = 0; c < image->numcomps && ok; ++c) {
            const opj_image_comp_t& component = image->comps[c];
            // Every component must cover the whole image without subsampling, because the pixel
            // loop uses one index for all of them.
            ok = component.data && component.w == width && component.h == height && component.dx == 1
                && component.dy == 1 && component.prec >= 1 && component.prec <= 16;
        }
        if (ok) {
            size_t count = size_t(width) * size_t(height);
            representation->pixelsWide = int(width);
            representation->pixelsHigh = int(height);
            representation->rgba.assign(count * 4, 255);
            // One component is gray, two are gray and alpha, three are RGB and four are RGB and
            // alpha. Without an alpha component the 255 filled in above stays.
            bool gray = image->numcomps < 3;
            for (size_t i = 0; i < count; ++i) {
                uint8_t* pixel = representation->rgba.data() + i * 4;
                if (gray) {
                    pixel[0] = pixel[1] = pixel[2] = sample(image->comps[0], i);
                    if (image->numcomps == 2)
                        pixel[3] = sample(image->comps[1], i);
                } else {
                    for (int c = 0; c < 3; ++c)
                        pixel[c] = sample(image->comps[c], i);
                    if (image->numcomps == 4)
                        pixel[3] = sample(image->comps[3], i);
                }
            }
        }
    }
    if (image)
        opj_image_destroy(image);
    if (stream)
        opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return ok;
}

std::vector<VHostBitmapRepresentation> VHostIconImage::readIconFile(const uint8_t* bytes, size_t length)
{
    std::vector<VHostBitmapRepresentation> representations;
    if (length < kElementHeader || bigEndian32(bytes) != fourCC("icns"))
        return representations;
    // The smaller of the declared and the real length: a file cut short is not read past its end,
    // and bytes after the declared end are ignored.
    size_t total = std::min(size_t(bigEndian32(bytes + 4)), length);
    // The masks by type, applied once every element has been read; the
    // run-length icons waiting for them, by their index.
    std::map<uint32_t, std::pair<const uint8_t*, size_t>> masks;
    // Holds indexes, not pointers, because the vector may move its bitmaps as it grows.
    std::vector<std::pair<size_t, const RunLengthType*>> waiting;
    size_t at = kElementHeader;
    while (at + kElementHeader <= total) {
        uint32_t type = bigEndian32(bytes + at);
        size_t size = bigEndian32(bytes + at + 4);
        // An element's size counts its own header, so 1032 means 1024 bytes of data. A size of 0
        // would keep the walk in place forever. A bad size ends the walk but keeps the bitmaps
        // decoded so far.
        if (size < kElementHeader || size > total - at)
            break;
        const uint8_t* data = bytes + at + kElementHeader;
        size_t dataLength = size - kElementHeader;
        at += size;
        VHostBitmapRepresentation representation;
        bool decoded = false;
        if (int side = imageElementSide(type)) {
            bool codestream = false;
            if (isPNG(data, dataLength))
                decoded = decodePNG(data, dataLength, &representation);
            else if (isJPEG2000(data, dataLength, &codestream))
                decoded = decodeJPEG2000(data, dataLength, &representation);
            else if (dataLength >= 4 && memcmp(data, "ARGB", 4) == 0 && side <= 64)
                decoded = decodeARGB(data + 4, dataLength - 4, side, &representation);
        } else {
            for (const RunLengthType& runLength : kRunLengthTypes) {
                if (type == fourCC(runLength.mask)) {
                    // Points into the caller's bytes, which stay valid until the masks are applied
                    // below. A second mask of the same type replaces the first.
                    masks[type] = { data, dataLength };
                } else if (type == fourCC(runLength.type) && dataLength >= runLength.skip) {
                    decoded = decodeRunLength(data + runLength.skip, dataLength - runLength.skip, runLength.side,
                        &representation);
                    // The count before the push below is the index this bitmap is about to get.
                    if (decoded)
                        waiting.emplace_back(representations.size(), &runLength);
                }
            }
        }
        if (decoded)
            representations.push_back(std::move(representation));
    }
    for (const auto& [index, runLength] : waiting) {
        auto mask = masks.find(fourCC(runLength->mask));
        size_t count = size_t(runLength->side) * size_t(runLength->side);
        // A mask has one byte per pixel, so "s8mk" needs exactly 256. With no mask, or one of
        // another length, the icon stays opaque.
        if (mask == masks.end() || mask->second.second != count)
            continue;
        std::vector<uint8_t>& rgba = representations[index].rgba;
        for (size_t i = 0; i < count; ++i)
            rgba[i * 4 + 3] = mask->second.first[i];
    }
    return representations;
}

// The leading bytes decide the path: data that starts as a PNG but fails to decode gives null and
// is not tried as an icon file.
std::shared_ptr<VHostIconImage> VHostIconImage::imageWithData(const uint8_t* bytes, size_t length)
{
    if (!bytes || length > kMaxFileSize)
        return nullptr;
    auto image = std::shared_ptr<VHostIconImage>(new VHostIconImage);
    VHostBitmapRepresentation single;
    if (isPNG(bytes, length)) {
        if (decodePNG(bytes, length, &single))
            image->m_representations.push_back(std::move(single));
    } else {
        image->m_representations = readIconFile(bytes, length);
    }
    if (image->m_representations.empty())
        return nullptr;
    return image;
}

std::shared_ptr<VHostIconImage> VHostIconImage::imageWithContentsOfFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; the check for a
    // regular file then refuses it.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    struct stat info {};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0
        || uint64_t(info.st_size) > kMaxFileSize) {
        close(descriptor);
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(info.st_size));
    uint8_t buffer[65536];
    for (;;) {
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // The limit is checked again because the file may grow after fstat. A read of 0 is the
        // normal end and keeps the bytes; an error or too much data clears them, so that part of a
        // file is never decoded.
        if (got <= 0 || bytes.size() + size_t(got) > kMaxFileSize) {
            if (got != 0)
                bytes.clear();
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    close(descriptor);
    if (bytes.empty())
        return nullptr;
    return imageWithData(bytes.data(), bytes.size());
}

#include "media/graphics/VBitmapCanvas.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageDecoderQuartz.h"
#include "media/graphics/VImageEncoderQuartz.h"
#include "media/graphics/VThumbnailer.h"

#include "VGraphicsTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "host/Quartz/VHostQuartzImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace VGraphicsTest;

namespace {

// A decoder that always fails, registered ahead of the real one.
class FailingDecoder final : public VImageDecoder {
    V_OBJECT(FailingDecoder, VImageDecoder)
public:
    // Being primary and registered with 0, it is met on each search, so a successful decodeImage
    // also proves that a failure does not end the search.
    bool isPrimary() override { return true; }
    VResult decode(const VData*, VBitmap*) override { return kVResultNotFound; }
};

// A decoder of the last resort: takes data beginning "TEST" (a 1 x 1 picture)
// and fails other data with its own code.
class LateDecoder final : public VImageDecoder {
    V_OBJECT(LateDecoder, VImageDecoder)
public:
    bool isPrimary() override { return false; }
    VResult decode(const VData* data, VBitmap* bitmap) override
    {
        // The length is checked first, since memcmp would otherwise read past the end of short
        // data. The code returned differs from the real decoder's -1, which lets a test tell whose
        // failure came last.
        if (data->length() < 4 || memcmp(data->bytes(), "TEST", 4) != 0)
            return kVResultIncomplete;
        bitmap->setSize(1, 1);
        return kVResultOK;
    }
};

// An encoder of PNG only that always fails, registered ahead of the real one.
class FailingEncoder final : public VImageEncoder {
    V_OBJECT(FailingEncoder, VImageEncoder)
public:
    VResult encodeBitmap(VBitmap*, VMutableData*) override { return kVResultNotImplemented; }
    // JPEG is not claimed, so a search for that type still finds the real encoder first.
    bool supportsType(VImageEncoderType type) override { return type == kVImageEncoderTypePNG; }
    VResult setType(VImageEncoderType) override { return kVResultOK; }
    void setQuality(float) override { }
    VResult encodeCGImage(const std::shared_ptr<VHostQuartzImage>&, VMutableData*) override
    {
        return kVResultNotImplemented;
    }
};

}

// The last argument sets the place in the search, lower numbers first. Registration takes effect
// for the whole program, so other tests that search for a codec meet these classes too.
V_REGISTER_IMPLEMENTATION(FailingDecoder, VImageDecoder, 0)
V_REGISTER_IMPLEMENTATION(LateDecoder, VImageDecoder, 2)
V_REGISTER_IMPLEMENTATION(FailingEncoder, VImageEncoder, 0)

namespace {

// Callers pass temporary vectors and keep the result, as with readFile below, so this relies on
// dataWithBytes making its own copy.
VSmartPtr<VData> dataOf(const std::vector<uint8_t>& bytes)
{
    return VData::dataWithBytes(bytes.data(), bytes.size());
}

// Builds the encoder without a search, because a search for PNG would return FailingEncoder.
VSmartPtr<VImageEncoderQuartz> realEncoder(VImageEncoderType type, float quality = 0.7f)
{
    VSmartPtr<VImageEncoderQuartz> encoder = new VImageEncoderQuartz;
    EXPECT_EQ(encoder->setType(type), 0);
    encoder->setQuality(quality);
    return encoder;
}

// The bitmap's pixels as R, G, B, A whatever its 32-bit format.
std::vector<uint8_t> rgbaOf(VBitmap* bitmap)
{
    // Rows are reached through rowAddress because they may be padded, while the output is packed.
    // For BGRA, bytes 0 and 2 change places; green and alpha stay. Two-byte formats must not be
    // passed in, as the step is four bytes.
    VIntSize size = bitmap->size();
    std::vector<uint8_t> out(size_t(size.width * size.height * 4));
    for (int64_t y = 0; y < size.height; ++y)
        for (int64_t x = 0; x < size.width; ++x) {
            const uint8_t* p = bitmap->rowAddress(y) + 4 * x;
            uint8_t* o = out.data() + (y * size.width + x) * 4;
            bool bgra = bitmap->format() == kVBitmapFormatBGRA32;
            o[0] = p[bgra ? 2 : 0], o[1] = p[1], o[2] = p[bgra ? 0 : 2], o[3] = p[3];
        }
    return out;
}

// PIL's reading of bytes we wrote.
Picture readBack(const std::string& folder, const std::string& name, const VMutableData* data, std::string* format)
{
    // Writes the bytes to a file, has the script decode them into a raw picture beside it, and
    // loads that. The script's printed output, which begins with the file type and pixel mode,
    // goes to format if that is not null. A failed decode is reported here, but the picture is
    // still returned, so callers check its size or pixels.
    std::string path = folder + "/" + name;
    writeFile(path, std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()));
    Outcome decoded = runChecks({ "decode", path, path + ".rgba" });
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    if (format)
        *format = decoded.output;
    return readPicture(path + ".rgba");
}

TEST(VImageCodingTest, DecodersAreTriedPrimaryFirstThenTheRest)
{
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    // A missing source or a missing target is refused with -1, which differs from the code
    // LateDecoder would have returned.
    EXPECT_EQ(VImageDecoder::decodeImage(nullptr, bitmap.get()), -1);
    EXPECT_EQ(VImageDecoder::decodeImage(dataOf({ 1, 2, 3, 4 }).get(), nullptr), -1);
    // The late decoder's own failure is the last one tried.
    EXPECT_EQ(VImageDecoder::decodeImage(dataOf({ 1, 2, 3, 4 }).get(), bitmap.get()), kVResultIncomplete);
    // Both decoders ahead of LateDecoder refuse this data, yet the overall result is success: one
    // decoder that accepts is enough.
    EXPECT_EQ(VImageDecoder::decodeImage(dataOf({ 'T', 'E', 'S', 'T' }).get(), bitmap.get()), 0);
    EXPECT_EQ(bitmap->size(), (VIntSize { 1, 1 }));
}

TEST(VImageCodingTest, TheDecoderRefusesWhatItDoesNotKnow)
{
    std::string folder = temporaryFolder("refusals");
    ASSERT_EQ(runChecks({ "pngs", folder }).status, 0);
    std::vector<uint8_t> png = readFile(folder + "/rgba.png");
    VSmartPtr<VImageDecoderQuartz> decoder = new VImageDecoderQuartz;
    EXPECT_TRUE(decoder->isPrimary());
    // Three bytes of a signature are not enough; the bitmap stays untouched.
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    EXPECT_EQ(decoder->decode(dataOf({ 0x89, 0x50, 0x4E }).get(), bitmap.get()), -1);
    // A byte count of -1 means that setSize was never called, so refusal came before the target
    // was touched.
    EXPECT_EQ(bitmap->byteCount(), -1);
    EXPECT_EQ(decoder->decode(dataOf({ 0xFF, 0xD8, 0xFF, 0xE1, 0, 0x10 }).get(), bitmap.get()), -1);
    EXPECT_EQ(decoder->decode(nullptr, bitmap.get()), -1);
    VSmartPtr<VBitmapGeneric> words = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGB565);
    // The picture is valid, so the refusal is due to the 565 target. The 555 format is accepted,
    // as the next test shows.
    EXPECT_EQ(decoder->decode(dataOf(png).get(), words.get()), -1);
    EXPECT_EQ(words->byteCount(), -1);
    VSmartPtr<VBitmapGeneric> unset = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatUnset);
    EXPECT_EQ(decoder->decode(dataOf(png).get(), unset.get()), -1);
    // A 13 x 10 picture sizes an empty bitmap as setSize does.
    ASSERT_EQ(decoder->decode(dataOf(png).get(), bitmap.get()), 0);
    EXPECT_EQ(bitmap->size(), (VIntSize { 13, 10 }));
    EXPECT_EQ(bitmap->bytesPerRow(), 64);
    // Corrupt data gives -1.
    std::vector<uint8_t> damaged = png;
    // The exclusive or with a non-zero value is bound to change the byte. The work is done on a
    // copy, since the intact data is needed again for the shortened one.
    damaged[damaged.size() / 2] ^= 0x5A;
    EXPECT_EQ(decoder->decode(dataOf(damaged).get(), bitmap.get()), -1);
    // A PNG ends with a 12-byte IEND chunk, so dropping 16 bytes also cuts the checksum of the
    // chunk before it.
    std::vector<uint8_t> truncated(png.begin(), png.begin() + long(png.size() - 16));
    EXPECT_EQ(decoder->decode(dataOf(truncated).get(), bitmap.get()), -1);
}

TEST(VImageCodingTest, PicturesFromPILDecodeToItsPixelsPremultiplied)
{
    std::string folder = temporaryFolder("from-pil");
    Outcome made = runChecks({ "pngs", folder });
    ASSERT_EQ(made.status, 0) << made.output;
    made = runChecks({ "jpegs", folder });
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* name : { "rgba.png", "grey.png", "palette.png", "grey16.png", "interlaced.png", "baseline.jpg",
             "progressive.jpg" }) {
        // The script leaves the expected pixels under the same stem: "grey16.png" is compared with
        // "grey16.rgba".
        std::string stem = std::string(name).substr(0, std::string(name).find('.'));
        Picture expected = readPicture(folder + "/" + stem + ".rgba");
        // Without this check a missing file would give a picture of 0 x 0, and the pixel loops
        // would compare nothing.
        ASSERT_TRUE(expected.valid()) << name;
        VSmartPtr<VData> data = dataOf(readFile(folder + "/" + name));
        for (VBitmapFormat format : { kVBitmapFormatBGRA32, kVBitmapFormatRGBA32, kVBitmapFormatRGB555 }) {
            VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(format);
            ASSERT_EQ(VImageDecoder::decodeImage(data.get(), bitmap.get()), 0) << name;
            ASSERT_EQ(bitmap->size(), (VIntSize { expected.width, expected.height })) << name;
            for (int64_t y = 0; y < expected.height; ++y)
                for (int64_t x = 0; x < expected.width; ++x) {
                    const uint8_t* e = expected.rgba.data() + (y * expected.width + x) * 4;
                    // The script's pixels have straight alpha and the decoder stores premultiplied
                    // ones, so the expected colour is scaled first. A component of 200 at alpha
                    // 128 becomes (25600 + 127) / 255 = 100.
                    uint8_t r = premultiplied(e[0], e[3]), g = premultiplied(e[1], e[3]), b = premultiplied(e[2], e[3]);
                    const uint8_t* p = bitmap->rowAddress(y) + x * bitmap->bytesPerPixel();
                    if (format == kVBitmapFormatRGB555) {
                        // The 16-bit pixel is read low byte first. Its channels are the
                        // premultiplied ones cut to five bits, so 100 becomes 12, and alpha is
                        // dropped.
                        uint32_t word = uint32_t(p[0] | p[1] << 8);
                        ASSERT_EQ(word, uint32_t((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))) << name << " " << x << "," << y;
                    } else {
                        std::vector<uint8_t> got(p, p + 4);
                        std::vector<uint8_t> want = format == kVBitmapFormatBGRA32
                            ? std::vector<uint8_t> { b, g, r, e[3] }
                            : std::vector<uint8_t> { r, g, b, e[3] };
                        ASSERT_EQ(got, want) << name << " " << x << "," << y;
                    }
                }
        }
    }
}

TEST(VImageCodingTest, EncodersAreFoundByTypeAndFailuresAppendNothing)
{
    // 0 for PNG and 1 for JPEG are the types in use; numbers on either side find no encoder.
    EXPECT_FALSE(VImageEncoder::encoderForType(2));
    EXPECT_FALSE(VImageEncoder::encoderForType(-1));
    VSmartPtr<VImageEncoder> jpeg = VImageEncoder::encoderForType(1);
    ASSERT_TRUE(jpeg);
    VImageEncoderQuartz* quartz = vCast<VImageEncoderQuartz>(jpeg.get());
    ASSERT_TRUE(quartz);
    EXPECT_EQ(quartz->type(), kVImageEncoderTypeJPEG);
    EXPECT_FLOAT_EQ(quartz->quality(), 0.7f);
    // A refused type must leave the earlier one in place.
    EXPECT_EQ(quartz->setType(-1), -1);
    EXPECT_EQ(quartz->setType(2), -1);
    EXPECT_EQ(quartz->type(), kVImageEncoderTypeJPEG);
    EXPECT_TRUE(vCast<MImageEncoderQuality>(jpeg.get()));
    EXPECT_TRUE(vCast<MImageEncoderQuartz>(jpeg.get()));
    EXPECT_TRUE(vCast<VImageEncoder>(jpeg.get()));
    // A quality above 1 is stored as given; it takes effect as 100 when encoding, as the cjpeg
    // comparison below shows.
    vCast<MImageEncoderQuality>(jpeg.get())->setQuality(1.5f);
    EXPECT_FLOAT_EQ(quartz->quality(), 1.5f);
    EXPECT_FALSE(jpeg->castTo(VImageDecoder::kClassName));
    // The failing encoder of PNG stands first: encodeImage goes past it.
    VSmartPtr<VImageEncoder> png = VImageEncoder::encoderForType(0);
    EXPECT_STREQ(png->className(), "FailingEncoder");
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
    bitmap->setSize(4, 4);
    memset(bitmap->pixels(), 0x80, size_t(bitmap->byteCount()));
    VSmartPtr<VMutableData> out = VMutableData::data();
    // encodeImage tries the next encoder after a failure, while encoderForType returns the first
    // that claims the type, whether or not it can encode.
    EXPECT_EQ(VImageEncoder::encodeImage(bitmap.get(), out.get(), 0), 0);
    // The PNG signature alone is 8 bytes, so more than that means that chunks followed.
    EXPECT_GT(out->length(), 8u);
    EXPECT_EQ(VImageEncoder::encodeImage(bitmap.get(), out.get(), 7), -1);
    // A bitmap that makes no image: every encoder fails, the last failure
    // stands, nothing is appended.
    uint64_t before = out->length();
    // Without a usable format createCGImage returns nothing, which makes the real encoder fail as
    // well.
    bitmap->setFormat(kVBitmapFormatUnset);
    EXPECT_EQ(VImageEncoder::encodeImage(bitmap.get(), out.get(), 0), -1);
    EXPECT_EQ(realEncoder(1)->encodeBitmap(bitmap.get(), out.get()), -1);
    EXPECT_EQ(realEncoder(1)->encodeCGImage(nullptr, out.get()), -1);
    EXPECT_EQ(out->length(), before);
}

TEST(VImageCodingTest, OurFilesAreReadByTheirTools)
{
    std::string folder = temporaryFolder("ours");
    // 37 pixels take 148 bytes, which is no multiple of 32, so the bitmap's rows carry padding and
    // an encoder that ignores the row length would be caught. Values wrap at 256, and alpha varies
    // too.
    Picture picture { 37, 23, {} };
    for (int64_t y = 0; y < picture.height; ++y)
        for (int64_t x = 0; x < picture.width; ++x)
            picture.rgba.insert(picture.rgba.end(), { uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * y), uint8_t(x * 9 + y) });
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
    bitmap->setSize(picture.width, picture.height);
    VBitmapCanvas::canvasWithBitmap(bitmap.get())
        ->drawPixelsRGBA32(picture.rgba.data(), picture.width, picture.height, picture.width * 4, 0, 0);
    for (VBitmapFormat format : { kVBitmapFormatRGBA32, kVBitmapFormatBGRA32, kVBitmapFormatRGB565 }) {
        VSmartPtr<VBitmapGeneric> converted = VBitmapGeneric::bitmapWithFormat(format);
        converted->setSize(picture.width, picture.height);
        VBitmapCanvas::canvasWithBitmap(converted.get())->drawBitmap(bitmap.get(), 0, 0);
        VSmartPtr<VMutableData> png = VMutableData::data();
        ASSERT_EQ(realEncoder(0)->encodeBitmap(converted.get(), png.get()), 0);
        std::string name = "ours" + std::to_string(format) + ".png";
        std::string kind;
        Picture back = readBack(folder, name, png.get(), &kind);
        ASSERT_TRUE(back.valid());
        // 565 cannot hold the source exactly, so the file is compared with the bitmap's own
        // expansion to 32 bits. The file still has an alpha channel.
        if (format == kVBitmapFormatRGB565) {
            EXPECT_EQ(kind.substr(0, 8), "PNG RGBA");
            auto expanded = converted->createCGImage();
            std::vector<uint8_t> want(back.rgba.size());
            ASSERT_EQ(expanded->readPixels(want.data(), size_t(picture.width) * 4, false), 0);
            EXPECT_EQ(back.rgba, want);
        } else {
            // The colour bytes must return unchanged even where alpha is low, so drawing and
            // encoding may not scale them by alpha on the way.
            EXPECT_EQ(back.rgba, picture.rgba) << format;
        }
        // pngcheck tests the file's structure and checksums, which a lenient reader could let
        // pass.
        Outcome checked = run({ "pngcheck", folder + "/" + name });
        EXPECT_EQ(checked.status, 0) << checked.output;
    }
    // JPEG: djpeg reads it, and its pixels are ours within the coding loss.
    VSmartPtr<VMutableData> jpeg = VMutableData::data();
    ASSERT_EQ(realEncoder(1, 0.9f)->encodeBitmap(bitmap.get(), jpeg.get()), 0);
    std::string jpegPath = folder + "/ours.jpg";
    writeFile(jpegPath, std::vector<uint8_t>(jpeg->bytes(), jpeg->bytes() + jpeg->length()));
    Outcome djpeg = run({ "djpeg", "-outfile", folder + "/djpeg.ppm", jpegPath });
    EXPECT_EQ(djpeg.status, 0) << djpeg.output;
    std::vector<uint8_t> ppm = readFile(folder + "/djpeg.ppm");
    std::string header = "P6\n37 23\n255\n";
    ASSERT_GT(ppm.size(), header.size());
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + long(header.size())), header);
    // The size must be exact, 37 x 23 x 3 = 2553 bytes after the header, because the loop below
    // indexes without further checks.
    ASSERT_EQ(ppm.size(), header.size() + size_t(37 * 23 * 3));
    double error = 0;
    // JPEG is lossy, so the mean difference over the three colour channels is limited instead of
    // single pixels. The source has four bytes a pixel and the PPM three, hence the two strides;
    // alpha is left out.
    for (size_t i = 0; i < size_t(37 * 23); ++i)
        for (int c = 0; c < 3; ++c)
            error += std::fabs(double(ppm[header.size() + i * 3 + size_t(c)]) - double(picture.rgba[i * 4 + size_t(c)]));
    EXPECT_LT(error / (37 * 23 * 3), 8.0);
}

TEST(VImageCodingTest, JPEGQualityGivesTheTablesOfCjpeg)
{
    std::string folder = temporaryFolder("tables");
    Picture picture { 32, 16, std::vector<uint8_t>(32 * 16 * 4) };
    for (size_t i = 0; i < picture.rgba.size(); ++i)
        picture.rgba[i] = uint8_t(i * 13);
    writePicture(folder + "/source.rgba", picture);
    ASSERT_EQ(runChecks({ "ppm", folder + "/source.rgba", folder + "/source.ppm" }).status, 0);
    // A row is 32 x 4 = 128 bytes. The same pixels go to cjpeg through the PPM file, although the
    // tables depend on the quality and not on the picture.
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, 32, 16, 128, false,
        picture.rgba.data(), true);
    struct Case {
        float quality;
        std::vector<std::string> cjpeg;
    };
    // Quality is scaled to 100, rounded and capped: 0.555 gives 56 and 1.5 gives 100. At quality
    // 10 the standard tables are multiplied by 5, so an entry of 99 would become 495; -baseline
    // holds entries to 255, and our encoder must do the same.
    const Case cases[] = {
        { 0.7f, { "-quality", "70" } },
        { 0.3f, { "-quality", "30" } },
        { 1.0f, { "-quality", "100" } },
        { 1.5f, { "-quality", "100" } },
        { 0.555f, { "-quality", "56" } },
        { 0.1f, { "-quality", "10", "-baseline" } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableData> jpeg = VMutableData::data();
        ASSERT_EQ(realEncoder(1, c.quality)->encodeBitmap(bitmap.get(), jpeg.get()), 0);
        writeFile(folder + "/ours.jpg", std::vector<uint8_t>(jpeg->bytes(), jpeg->bytes() + jpeg->length()));
        std::vector<std::string> command { "cjpeg" };
        command.insert(command.end(), c.cjpeg.begin(), c.cjpeg.end());
        // The input file comes last, after the options.
        command.insert(command.end(), { "-outfile", folder + "/theirs.jpg", folder + "/source.ppm" });
        Outcome cjpeg = run(command);
        ASSERT_EQ(cjpeg.status, 0) << cjpeg.output;
        Outcome ours = runChecks({ "qtables", folder + "/ours.jpg" });
        Outcome theirs = runChecks({ "qtables", folder + "/theirs.jpg" });
        ASSERT_EQ(ours.status, 0) << ours.output;
        // The script's listings are compared as text, so one differing entry in a table is enough
        // to fail.
        EXPECT_EQ(ours.output, theirs.output) << c.quality;
    }
}

TEST(VImageCodingTest, ADecodedPictureDrawnOnThumbnailedAndEncoded)
{
    std::string folder = temporaryFolder("road");
    // The first eight columns have alpha 128 and the rest 255, so both the scaled and the unscaled
    // path of the decoder are used.
    Picture source { 64, 48, {} };
    for (int64_t y = 0; y < source.height; ++y)
        for (int64_t x = 0; x < source.width; ++x)
            source.rgba.insert(source.rgba.end(), { uint8_t(x * 4), uint8_t(y * 5), uint8_t(255 - x * 2), uint8_t(x < 8 ? 128 : 255) });
    writePicture(folder + "/source.rgba", source);
    VSmartPtr<VMutableData> sourcePNG = VMutableData::data();
    {
        VSmartPtr<VBitmapGeneric> plain = VBitmapGeneric::bitmapWithBytes(kVBitmapFormatRGBA32, 64, 48, 256, false,
            source.rgba.data(), true);
        ASSERT_EQ(realEncoder(0)->encodeBitmap(plain.get(), sourcePNG.get()), 0);
    }
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    ASSERT_EQ(VImageDecoder::decodeImage(sourcePNG.get(), bitmap.get()), 0);
    // Premultiplied where alpha is 128.
    EXPECT_EQ(bitmap->rowAddress(0)[4 * 2 + 2], premultiplied(8, 128));

    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    canvas->fillRect(0xFF00FF00u, VIntRect { 40, 4, 10, 6 });
    const uint8_t red[4 * 4] = { 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255 };
    canvas->drawPixelsRGBA32(red, 2, 2, 8, 60, 44);
    // Copies part of the green rectangle to (20, 30), where pixel (22, 32) is looked at later.
    canvas->copyRect(VIntRect { 40, 4, 4, 4 }, 20, 30);
    // One byte a row, highest bit leftmost: the left four pixels are white and the right four
    // black, since clear bits are painted too.
    const uint8_t mask[] = { 0xF0, 0xF0 };
    canvas->drawMask(mask, 8, 2, 1, 10, 40, 0xFFFFFFFFu, 0xFF000000u, true);
    VSmartPtr<VBitmapGeneric> half = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    half->setSize(2, 2);
    memset(half->pixels(), 0, size_t(half->byteCount()));
    for (int64_t y = 0; y < 2; ++y)
        for (int64_t x = 0; x < 2; ++x) {
            uint8_t* p = half->rowAddress(y) + 4 * x;
            // Already premultiplied: blue 100 with alpha 128.
            p[0] = 100, p[1] = 0, p[2] = 0, p[3] = 128;
        }
    // Saved before blending, which overwrites the pixel.
    std::vector<uint8_t> under(bitmap->rowAddress(10) + 4 * 30, bitmap->rowAddress(10) + 4 * 31);
    canvas->blendBitmap(half.get(), 30, 10, true);
    for (int b = 0; b < 4; ++b) {
        double a = 128 / 255.0;
        uint8_t above = b == 0 ? 100 : (b == 3 ? 128 : 0);
        // Premultiplied source-over: the upper value is added whole, the lower is weighted by 1 -
        // alpha, and the sum is truncated. Blue below is 255 - 30 x 2 = 195, so the result is 195
        // x 127 / 255 + 100 = 197.
        EXPECT_EQ(bitmap->rowAddress(10)[4 * 30 + b], uint8_t(under[size_t(b)] * (1 - a) + above)) << b;
    }
    // The scaled drawing lands on the bitmap it is taken from, so it reads from a copy; otherwise
    // it could pick up pixels already replaced.
    VSmartPtr<VBitmapGeneric> copy = bitmap->copyAs<VBitmapGeneric>();
    // The whole picture is shrunk into the top left 32 x 24. The spots checked below, other than
    // the corner itself, lie outside that area and keep what was drawn earlier.
    canvas->drawBitmapScaled(copy.get(), VIntRect { 0, 0, 64, 48 }, VIntRect { 0, 0, 32, 24 });

    Picture expected { 64, 48, rgbaOf(bitmap.get()) };
    VSmartPtr<VMutableData> drawnPNG = VMutableData::data();
    ASSERT_EQ(realEncoder(0)->encodeBitmap(bitmap.get(), drawnPNG.get()), 0);
    Picture drawn = readBack(folder, "drawn.png", drawnPNG.get(), nullptr);
    // The PNG holds the bitmap's stored bytes, so premultiplied colours come back as they are and
    // are not divided by alpha.
    EXPECT_EQ(drawn.rgba, expected.rgba);
    auto at = [&](int64_t x, int64_t y) {
        const uint8_t* p = drawn.rgba.data() + (y * 64 + x) * 4;
        return std::vector<uint8_t> { p[0], p[1], p[2], p[3] };
    };
    EXPECT_EQ(at(45, 8), (std::vector<uint8_t> { 0, 255, 0, 255 }));
    EXPECT_EQ(at(61, 45), (std::vector<uint8_t> { 255, 0, 0, 255 }));
    EXPECT_EQ(at(22, 32), (std::vector<uint8_t> { 0, 255, 0, 255 }));
    EXPECT_EQ(at(10, 40), (std::vector<uint8_t> { 255, 255, 255, 255 }));
    EXPECT_EQ(at(17, 41), (std::vector<uint8_t> { 0, 0, 0, 255 }));
    // The scaled copy's corner is the source's corner.
    const uint8_t* corner = copy->pixels();
    // The copy is BGRA and the file RGBA, hence the swapped indices.
    EXPECT_EQ(at(0, 0), (std::vector<uint8_t> { corner[2], corner[1], corner[0], corner[3] }));

    // A banded copy over a second canvas.
    VSmartPtr<VBitmapGeneric> banded = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    banded->setSize(100, 60);
    VBitmapCanvas::canvasWithBitmap(banded.get())->drawBitmapBanded(bitmap.get(), 16, 12, 16, 12);
    VSmartPtr<VMutableData> bandedPNG = VMutableData::data();
    ASSERT_EQ(realEncoder(0)->encodeBitmap(banded.get(), bandedPNG.get()), 0);
    Picture bandedBack = readBack(folder, "banded.png", bandedPNG.get(), nullptr);
    EXPECT_EQ(bandedBack.rgba, rgbaOf(banded.get()));
    // The last pixel of the 100 x 60 target must be the last pixel of the 64 x 48 source, which
    // shows that the far corner is carried across.
    EXPECT_EQ(std::vector<uint8_t>(bandedBack.rgba.end() - 4, bandedBack.rgba.end()),
        std::vector<uint8_t>(expected.rgba.end() - 4, expected.rgba.end()));

    // Thumbnails in the four modes.
    struct Mode {
        int32_t mode;
        int64_t width, height;
    };
    // Mode 3 shrinks the output to the picture's shape: 64 x 48 times 40 / 64 is 40 x 30. The
    // others fill the full 40 x 40.
    const Mode modes[] = { { 0, 40, 40 }, { 1, 40, 40 }, { 2, 40, 40 }, { 3, 40, 30 } };
    // The encoder's smart pointer ends with this statement, so the thumbnailer has to hold a
    // reference of its own.
    VSmartPtr<VThumbnailer> thumbnailer = VThumbnailer::thumbnailerWithSize(40, 40, realEncoder(0).get());
    for (const Mode& m : modes) {
        VSmartPtr<VMutableData> thumbnail = thumbnailer->makeThumbnail(bitmap.get(), m.mode, 0xFF0000FFu);
        ASSERT_TRUE(thumbnail) << m.mode;
        Picture back = readBack(folder, "thumbnail" + std::to_string(m.mode) + ".png", thumbnail.get(), nullptr);
        EXPECT_EQ(back.width, m.width) << m.mode;
        EXPECT_EQ(back.height, m.height) << m.mode;
        // result is the bitmap behind the latest thumbnail, so it is read before the next
        // makeThumbnail call.
        EXPECT_EQ(back.rgba, rgbaOf(thumbnailer->result())) << m.mode;
        if (m.mode == 1) {
            // Bars of the colour above and below the fitted 40 x 30.
            EXPECT_EQ(std::vector<uint8_t>(back.rgba.begin(), back.rgba.begin() + 4),
                (std::vector<uint8_t> { 255, 0, 0, 255 }));
            EXPECT_EQ(std::vector<uint8_t>(back.rgba.end() - 4, back.rgba.end()),
                (std::vector<uint8_t> { 255, 0, 0, 255 }));
        }
    }
    // An empty source gives no thumbnail.
    VSmartPtr<VBitmapGeneric> empty = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    // Both kinds of emptiness are tried: a bitmap that never had a size, and one with a buffer but
    // zero width.
    EXPECT_FALSE(thumbnailer->makeThumbnail(empty.get(), 2, 0));
    empty->setSize(0, 10);
    EXPECT_FALSE(thumbnailer->makeThumbnail(empty.get(), 2, 0));

    // As JPEG: PIL reads it, close to the pixels.
    VSmartPtr<VThumbnailer> jpegThumbnailer = VThumbnailer::thumbnailerWithSize(32, 24, realEncoder(1, 0.9f).get());
    // 32 x 24 is half the source in both directions, so its shape is kept.
    VSmartPtr<VMutableData> jpeg = jpegThumbnailer->makeThumbnail(bitmap.get(), 2, 0);
    ASSERT_TRUE(jpeg);
    std::string kind;
    Picture jpegBack = readBack(folder, "thumbnail.jpg", jpeg.get(), &kind);
    EXPECT_EQ(kind.substr(0, 8), "JPEG RGB");
    ASSERT_EQ(jpegBack.width, 32);
    ASSERT_EQ(jpegBack.height, 24);
    std::vector<uint8_t> want = rgbaOf(jpegThumbnailer->result());
    double error = 0;
    // Every fourth byte is alpha, which JPEG does not store, so it is skipped and the mean is
    // taken over three channels.
    for (size_t i = 0; i < want.size(); ++i)
        if (i % 4 != 3)
            error += std::fabs(double(want[i]) - double(jpegBack.rgba[i]));
    EXPECT_LT(error / (32 * 24 * 3), 16.0);
    // And PIL reads exactly what our decoder reads.
    VSmartPtr<VBitmapGeneric> decoded = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
    ASSERT_EQ(VImageDecoder::decodeImage(jpeg.get(), decoded.get()), 0);
    // The thumbnail's loss is already in the file, so two readers of the same bytes can be held to
    // exact equality, alpha included.
    EXPECT_EQ(rgbaOf(decoded.get()), jpegBack.rgba);
}

}

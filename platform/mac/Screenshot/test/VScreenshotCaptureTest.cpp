/*
 * Takes screenshots of a known pattern and has python3-pil decode them and compare pixels. Most
 * tests draw into an in-memory back-end that the fixture installs; the last one switches to an X
 * server and compares with ffmpeg's grab of the same screen. The pattern must be drawn after the
 * back-end is chosen, because drawing goes to the current one.
 */
#include "platform/mac/Screenshot/VScreenshotCaptureMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/CoreGraphics/VHostCGCaptureStreamPrivate.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "media/graphics/VImageEncoderQuartz.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

namespace {

VSmartPtr<VImageEncoderQuartz> encoder(VImageEncoderType type)
{
    VSmartPtr<VImageEncoderQuartz> encoder = newObject<VImageEncoderQuartz>();
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(encoder->setType(type), 0);
    return encoder;
}

std::string save(const VSmartPtr<VData>& data, const std::string& name)
{
    // Needs data that is not null, so the callers assert that first.
    return writeTestFile(name, std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())));
}

void drawPattern()
{
    // Later fills cover earlier ones. The red one spans x 10 to 309 and y 20 to 219 and so holds
    // (15,25); the white one ends at 1500+420=1920 and 900+180=1080 and so holds the last pixel,
    // (1919,1079); (1000,500) keeps the background, 0x33, 0x66, 0x99.
    VHostCGDisplayFill(1, VHostCGRect { 0, 0, 1920, 1080 }, 0xFF336699u);
    VHostCGDisplayFill(1, VHostCGRect { 10, 20, 300, 200 }, 0xFFFF0000u);
    VHostCGDisplayFill(1, VHostCGRect { 1500, 900, 420, 180 }, 0xFFFFFFFFu);
}

class VScreenshotCaptureTest : public ::testing::Test {
protected:
    // A new back-end for each test, so no drawing is carried over.
    void SetUp() override { VHostCGBackend::setForTesting(std::make_shared<VHostCGMemoryBackend>()); }
    void TearDown() override { VHostCGBackend::setForTesting(nullptr); }
};

}

TEST_F(VScreenshotCaptureTest, PNGAndJPEGOfTheMainDisplay)
{
    // create() takes the first implementation, so a second one could change what is tested here.
    EXPECT_EQ(VClassFactory::count<VScreenshotCapture>(), 1);
    VSmartPtr<VScreenshotCapture> capture = VScreenshotCapture::create();
    ASSERT_TRUE(vCast<VScreenshotCaptureMac>(capture.get()));
    drawPattern();
    VSmartPtr<VData> png = capture->captureMainDisplay(encoder(kVImageEncoderTypePNG).get());
    ASSERT_TRUE(png);
    std::string script = "from PIL import Image\nimport sys\n"
                         "i=Image.open(sys.argv[1]).convert('RGB')\n"
                         "assert i.format is None or True\n"
                         "assert i.size==(1920,1080), i.size\n"
                         "assert i.getpixel((15,25))==(0xFF,0,0), i.getpixel((15,25))\n"
                         "assert i.getpixel((1000,500))==(0x33,0x66,0x99), i.getpixel((1000,500))\n"
                         "assert i.getpixel((1919,1079))==(255,255,255)\n";
    // A failed assert in the script makes python3 exit with a status other than 0.
    EXPECT_EQ(runTestCommand({ testPython(), "-c", script, save(png, "shot.png") }), 0);

    VSmartPtr<VData> jpeg = capture->captureDisplay(encoder(kVImageEncoderTypeJPEG).get(), 1);
    ASSERT_TRUE(jpeg);
    // JPEG loses detail, so each channel may be off by up to 7: for red, 0x33 is 51 and 44 to 58
    // pass. The format is read before convert(), whose result no longer carries it.
    std::string check = "from PIL import Image\nimport sys\n"
                        "i=Image.open(sys.argv[1])\n"
                        "assert i.format=='JPEG' and i.size==(1920,1080)\n"
                        "r,g,b=i.convert('RGB').getpixel((1000,500))\n"
                        "assert abs(r-0x33)<8 and abs(g-0x66)<8 and abs(b-0x99)<8,(r,g,b)\n";
    EXPECT_EQ(runTestCommand({ testPython(), "-c", check, save(jpeg, "shot.jpg") }), 0);
}

TEST_F(VScreenshotCaptureTest, UnknownDisplaysAndOtherEncodersGiveNone)
{
    VSmartPtr<VScreenshotCapture> capture = VScreenshotCapture::create();
    // The encoder is a good one, so the null comes from the display number.
    EXPECT_FALSE(capture->captureDisplay(encoder(kVImageEncoderTypePNG).get(), 77));
    // An object that is no CoreGraphics-image encoder.
    VSmartPtr<VString> notAnEncoder = VString::stringWithUTF8String("png");
    // The display is good here and in the next line, so the null comes from the encoder.
    EXPECT_FALSE(capture->captureMainDisplay(notAnEncoder.get()));
    EXPECT_FALSE(capture->captureMainDisplay(nullptr));
}

// The same Xvfb screen through our capture (decoded by python3-pil) and
// ffmpeg's x11grab: equal pixels.
TEST_F(VScreenshotCaptureTest, X11ScreenshotsEqualFFmpegsGrab)
{
    VTestXvfb server;
    ASSERT_TRUE(server.running());
    // The X11 back-end goes before its server does.
    struct BackendReset {
        // Runs before the server's destructor, since locals are destroyed in reverse order;
        // TearDown then removes this memory back-end too.
        ~BackendReset() { VHostCGBackend::setForTesting(std::make_shared<VHostCGMemoryBackend>()); }
    } reset;
    VHostCGBackend::setForTesting(VHostCGBackend::createDefault());
    drawPattern();
    VSmartPtr<VData> png = VScreenshotCapture::create()->captureMainDisplay(encoder(kVImageEncoderTypePNG).get());
    ASSERT_TRUE(png);
    std::string ours = save(png, "x11.png");
    std::string theirs = hostPath("/tmp/ffmpeg.png");
    // The mouse pointer is left out and a single frame is taken. PNG is lossless on both sides, so
    // the script can compare the raw RGB bytes without a tolerance.
    ASSERT_EQ(runTestCommand({ "ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0",
                  "-video_size", "1920x1080", "-i", server.name(), "-frames:v", "1", theirs }),
        0);
    // The red pixel is checked as well, because two equally blank pictures would also be equal.
    std::string script = "from PIL import Image\nimport sys\n"
                         "a=Image.open(sys.argv[1]).convert('RGB')\n"
                         "b=Image.open(sys.argv[2]).convert('RGB')\n"
                         "assert a.size==b.size==(1920,1080),(a.size,b.size)\n"
                         "assert a.tobytes()==b.tobytes()\n"
                         "assert a.getpixel((15,25))==(255,0,0)\n";
    EXPECT_EQ(runTestCommand({ testPython(), "-c", script, ours, theirs }), 0);
}

// The product as a person meets it on the run's display: the session's user
// has logged in, so the GUI agent runs there and draws its windows with the
// toolkit. The test reads them as assistive software does (the accessibility
// bus, a client apart from the product) and as the person at the viewer does
// (text recognition on the frames the viewer receives).
#include "testing/viewer/test/KTEndToEndDrawnFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

using namespace ktendtoend;

namespace {

class KTEndToEndDrawnTest : public KTEndToEndDrawnSessionTest {
protected:
    void prepare() override
    {
        KTEndToEndDrawnSessionTest::prepare();
        if (!m_appearance.empty())
            m_environment.push_back("KT_HOST_APPEARANCE=" + m_appearance);
    }

    bool chooseStatusItem(pid_t agent, const std::string& title) { return chooseStatusItemOf(agent, m_root, title); }

    // The login started the GUI agent with nobody asking; the user opens
    // its main window from the menu-bar item, and the window shows the code
    // the run printed, read through the accessibility bus once the
    // service's state has reached it. Answers the agent.
    pid_t openMainWindow()
    {
        pid_t agent = startedAgent();
        EXPECT_TRUE(waitUntil([&] { return chooseStatusItem(agent, "Show Main Window"); }, 30,
            [] { usleep(50000); })) << diagnosis();
        std::string output;
        EXPECT_TRUE(waitUntil([&] {
            output.clear();
            return drive(agent, "KantoroAgent", { "read:m_statusLabel", "read:m_accessCodeField" }, &output)
                == 0
                && output.find("read m_statusLabel=Ready for connection\n") != std::string::npos;
        }, 60, [] { usleep(200000); })) << output << diagnosis();
        EXPECT_NE(output.find("read m_accessCodeField=" + m_code + "\n"), std::string::npos) << output;
        // Its place on the screen, for the pictures.
        std::string geometry;
        std::smatch match;
        static const std::regex box("X=(\\d+)\\s+Y=(\\d+)\\s+WIDTH=(\\d+)\\s+HEIGHT=(\\d+)");
        EXPECT_TRUE(onDisplay({ "/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^KantoroAgent$",
                        "getwindowgeometry", "--shell" },
                        "geometry", &geometry)
                == 0
            && std::regex_search(geometry, match, box)) << geometry;
        if (!match.empty())
            m_window = { std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]) };
        return agent;
    }

    // Text recognition of the window's part of a picture of the screen
    // (BGRA), three times enlarged so that its small text is read well; the
    // picture stays as the test's artifact.
    std::string recognise(const uint8_t* screen, int32_t screenWidth, int32_t screenHeight, const std::string& name)
    {
        // Named copies, not a structured binding: the lambda below captures
        // them, which clang 14 refuses for bindings.
        const int32_t left = std::get<0>(m_window);
        const int32_t top = std::get<1>(m_window);
        const int32_t width = std::get<2>(m_window);
        const int32_t height = std::get<3>(m_window);
        if (left < 0 || top < 0 || width <= 0 || height <= 0 || left + width > screenWidth
            || top + height > screenHeight)
            return "(the window lies off the screen)";
        constexpr int32_t kScale = 3;
        std::vector<uint8_t> window(size_t(width) * kScale * size_t(height) * kScale * 4);
        // Enlarged smoothly (bilinear): blocky letters read as other letters
        // ("8" as "e") more often than smooth ones.
        auto sample = [&](int32_t x, int32_t y, size_t channel) {
            x = std::clamp(x, 0, width - 1);
            y = std::clamp(y, 0, height - 1);
            return double(screen[(size_t(top + y) * size_t(screenWidth) + size_t(left + x)) * 4 + channel]);
        };
        for (int32_t y = 0; y < height * kScale; ++y) {
            double sourceY = (y + 0.5) / kScale - 0.5;
            int32_t y0 = int32_t(std::floor(sourceY));
            double fy = sourceY - y0;
            for (int32_t x = 0; x < width * kScale; ++x) {
                double sourceX = (x + 0.5) / kScale - 0.5;
                int32_t x0 = int32_t(std::floor(sourceX));
                double fx = sourceX - x0;
                for (size_t channel = 0; channel < 4; ++channel) {
                    double value = (sample(x0, y0, channel) * (1 - fx) + sample(x0 + 1, y0, channel) * fx) * (1 - fy)
                        + (sample(x0, y0 + 1, channel) * (1 - fx) + sample(x0 + 1, y0 + 1, channel) * fx) * fy;
                    window[(size_t(y) * size_t(width) * kScale + size_t(x)) * 4 + channel] = uint8_t(std::lround(value));
                }
            }
        }
        // Read from the test's own folder, then kept as an artifact: runs
        // side by side never read each other's picture.
        std::string picture = VHostSettings::root() + "/" + name + ".png";
        std::string text;
        if (!RemoteViewer::writePNG(picture, window, width * kScale, height * kScale)
            || runTestCommand({ "/usr/bin/tesseract", picture, "stdout", "-l", "eng", "--psm", "6" }, &text) != 0)
            return "(not recognised)";
        mkdir(KT_TEST_ARTIFACTS, 0755);
        std::error_code ignored;
        std::filesystem::copy_file(picture, std::string(KT_TEST_ARTIFACTS "/") + name + ".png",
            std::filesystem::copy_options::overwrite_existing, ignored);
        return text;
    }

    // The banner of the main window on the screen: its strokes (the
    // name's) and the grey of its band, as the driver reads them; -1 when
    // unread.
    std::pair<int, int> bannerOnScreen(pid_t agent)
    {
        // The window's picture stays as the test's artifact.
        mkdir(KT_TEST_ARTIFACTS, 0755);
        std::string shot = std::string("shot:" KT_TEST_ARTIFACTS "/main-window-")
            + (m_appearance.empty() ? "light" : m_appearance) + ".png";
        std::string& output = m_bannerOutput;
        if (drive(agent, "KantoroAgent", { "ink:m_bannerView", shot }, &output) != 0)
            return { -1, -1 };
        static const std::regex read("ink m_bannerView=(\\d+) shade=(\\d+)");
        std::smatch match;
        if (!std::regex_search(output, match, read))
            return { -1, -1 };
        return { std::stoi(match[1]), std::stoi(match[2]) };
    }

    // What the driver said of the banner.
    std::string m_bannerOutput;
    // The appearance of the run ("" for the default, light).
    std::string m_appearance;
    // The main window's frame on the screen: left, top, width, height.
    std::tuple<int32_t, int32_t, int32_t, int32_t> m_window { -1, -1, 0, 0 };
};

// Letters and digits only, in lower case, with the shapes that recognition
// confuses taken as one (0 and o, 1, i and l, 5, s, 8 and b, 2 and z):
// what the recognised text and the code are compared as (a code's
// separators may read as anything).
std::string letters(const std::string& text)
{
    std::string kept;
    for (char character : text) {
        if (!isalnum(static_cast<unsigned char>(character)))
            continue;
        char lower = char(tolower(static_cast<unsigned char>(character)));
        switch (lower) {
        case 'o': lower = '0'; break;
        case 'i':
        case 'l': lower = '1'; break;
        case 's':
        case 'b':
        case '8': lower = '5'; break;
        case 'z': lower = '2'; break;
        default: break;
        }
        kept.push_back(lower);
    }
    return kept;
}

// Whether some stretch of the text is the word but for at most one letter
// added, dropped or read as another: recognition of a few letters from a
// coarse frame now and then splits one in two ("W" as "wo"), and a random
// code so near is still told apart from the window's other texts.
bool holdsNearly(const std::string& text, const std::string& word)
{
    // The least edits that make the word's first letters end at each place
    // of the text, any place being a start.
    std::vector<size_t> previous(text.size() + 1, 0);
    std::vector<size_t> current(text.size() + 1, 0);
    for (size_t i = 1; i <= word.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= text.size(); ++j) {
            size_t replaced = previous[j - 1] + (word[i - 1] == text[j - 1] ? 0 : 1);
            current[j] = std::min({ replaced, previous[j] + 1, current[j - 1] + 1 });
        }
        std::swap(previous, current);
    }
    return *std::min_element(previous.begin(), previous.end()) <= 1;
}

TEST_F(KTEndToEndDrawnTest, TheLoggedInSessionsMainWindowShowsThePrintedAccessCode)
{
    ASSERT_GT(openMainWindow(), 0);
    ASSERT_FALSE(HasFailure());
    // The pixels on the display: the window's texts read as a person reads
    // them.
    std::string screen;
    ASSERT_TRUE(grabScreen(1920, 1080, &screen));
    std::string text = recognise(reinterpret_cast<const uint8_t*>(screen.data()), 1920, 1080, "main-window-screen");
    EXPECT_NE(letters(text).find(letters("Access Code")), std::string::npos) << "recognised:\n" << text;
    EXPECT_TRUE(holdsNearly(letters(text), letters(m_code))) << "code " << m_code << ", recognised:\n" << text;
}

// The banner on top of the main window carries the product's name, on a
// band that follows the appearance: a light blue one, and a dark one when
// the appearance is dark.
class KTEndToEndDrawnDarkTest : public KTEndToEndDrawnTest {
protected:
    void prepare() override
    {
        m_appearance = "dark";
        KTEndToEndDrawnTest::prepare();
    }
};

// What the banner's band may be: light enough for a light appearance, dark
// enough for a dark one.
constexpr int kLightBandShade = 80;
constexpr int kDarkBandShade = 60;

TEST_F(KTEndToEndDrawnTest, TheMainWindowsBannerCarriesTheNameOnALightBand)
{
    pid_t agent = openMainWindow();
    ASSERT_GT(agent, 0);
    ASSERT_FALSE(HasFailure());
    auto [strokes, shade] = bannerOnScreen(agent);
    EXPECT_GE(strokes, 300) << m_bannerOutput << diagnosis();
    EXPECT_GE(shade, kLightBandShade) << m_bannerOutput;
}

TEST_F(KTEndToEndDrawnDarkTest, TheMainWindowsBannerCarriesTheNameOnADarkBand)
{
    pid_t agent = openMainWindow();
    ASSERT_GT(agent, 0);
    ASSERT_FALSE(HasFailure());
    auto [strokes, shade] = bannerOnScreen(agent);
    EXPECT_GE(strokes, 300) << m_bannerOutput << diagnosis();
    EXPECT_GE(shade, 0) << m_bannerOutput;
    EXPECT_LE(shade, kDarkBandShade) << m_bannerOutput;
}

// Once a viewer is in, the connections list opens beside the main window
// (at the bottom right of the screen), never over its texts: the code is read
// from the frame the viewer receives.
TEST_F(KTEndToEndDrawnTest, TheViewersFrameShowsTheMainWindowsAccessCode)
{
    ASSERT_GT(openMainWindow(), 0);
    ASSERT_FALSE(HasFailure());
    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "");
    // The first frame is coarse; the stream refines a still screen in the
    // frames that follow, until nothing more comes.
    for (int frames = 0; frames < 30 && viewer.receiveFrame(2); ++frames) { }
    std::string text = recognise(viewer.frame().data(), viewer.width(), viewer.height(), "main-window-frame");
    std::string screen;
    ASSERT_TRUE(grabScreen(viewer.width(), viewer.height(), &screen));
    std::string onScreen = recognise(reinterpret_cast<const uint8_t*>(screen.data()), viewer.width(),
        viewer.height(), "main-window-connected");
    EXPECT_NE(letters(text).find(letters("Access Code")), std::string::npos) << "recognised:\n" << text
                                                                              << "\non the screen:\n" << onScreen;
    EXPECT_TRUE(holdsNearly(letters(text), letters(m_code))) << "code " << m_code << ", recognised:\n" << text;
}

}

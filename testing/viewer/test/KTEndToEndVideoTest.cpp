// The video of the programs as scripts/run starts them, in VVS and in H.264:
// the viewer's frames match a grab of the Xvfb screen, and the time from a
// change drawn on the screen by an X client of the test until the viewer's
// decoded frame shows it (glass to viewer) is measured and reported.
#include "testing/viewer/VTestViewerH264.h"
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sys/stat.h>

using namespace ktendtoend;
using ktptest::RemoteViewer;
using ktptest::ViewerH264;

namespace {

// The painted window, away from the desktop's own window in the middle.
constexpr int kWindowX = 100;
constexpr int kWindowY = 100;
constexpr int kWindowSide = 200;
constexpr int kSamples = 5;
// A decoded pixel shows a painted colour when every channel is this close.
constexpr int kColourTolerance = 40;

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string tail(const std::string& text, size_t length = 6000)
{
    return text.size() > length ? text.substr(text.size() - length) : text;
}

// An X client of the test on the display: a window that takes a colour on
// command and says when the server has drawn it.
class Painter {
public:
    Painter(const std::string& display, const std::string& folder)
        : m_commands(folder + "/paint.fifo")
    {
        mkfifo(m_commands.c_str(), 0600);
        m_process = std::make_unique<VTestChildProcess>(
            std::vector<std::string> { testPython(), KT_SOURCE_DIR "/testing/viewer/test/paint_window.py", m_commands,
                std::to_string(kWindowX), std::to_string(kWindowY), std::to_string(kWindowSide),
                std::to_string(kWindowSide) },
            std::vector<std::string> { "DISPLAY=" + display }, folder + "/painter.log");
    }
    ~Painter()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    bool ready()
    {
        if (!waitUntil([&] { return output().find("ready\n") != std::string::npos || m_process->exited(); }, 60,
                [] { usleep(20000); })
            || output().find("ready\n") == std::string::npos)
            return false;
        m_fd = open(m_commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return m_fd >= 0;
    }

    // Paints the colour (RRGGBB); the monotonic time at which it was on the
    // screen.
    bool paint(const std::string& colour, double* painted)
    {
        std::string line = colour + "\n";
        int before = occurrences(output(), "painted ");
        if (m_fd < 0 || write(m_fd, line.data(), line.size()) != ssize_t(line.size()))
            return false;
        std::string seen;
        if (!waitUntil([&] {
                seen = output();
                return occurrences(seen, "painted ") > before && seen.back() == '\n';
            }, 30, [] { usleep(1000); }))
            return false;
        size_t at = seen.rfind("painted " + colour + " ");
        if (at == std::string::npos)
            return false;
        *painted = std::stod(seen.substr(at + 15));
        return true;
    }

    std::string output() const { return m_process->output(); }

private:
    std::string m_commands;
    std::unique_ptr<VTestChildProcess> m_process;
    int m_fd = -1;
};

bool shows(const std::vector<uint8_t>& frame, int32_t width, const std::string& colour)
{
    size_t at = (size_t(kWindowY + kWindowSide / 2) * size_t(width) + size_t(kWindowX + kWindowSide / 2)) * 4;
    if (frame.size() < at + 4)
        return false;
    unsigned value = unsigned(std::stoul(colour, nullptr, 16));
    int expected[3] = { int(value & 0xff), int((value >> 8) & 0xff), int((value >> 16) & 0xff) };
    for (int channel = 0; channel < 3; ++channel) {
        if (std::abs(int(frame[at + size_t(channel)]) - expected[channel]) > kColourTolerance)
            return false;
    }
    return true;
}

struct Latency {
    std::vector<double> milliseconds;
    double median() const
    {
        std::vector<double> sorted = milliseconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    std::string samples() const
    {
        std::string text;
        for (double value : milliseconds) {
            char number[32];
            snprintf(number, sizeof number, "%s%.1f", text.empty() ? "" : " ", value);
            text += number;
        }
        return text;
    }
};

// Glass to viewer for each colour: painted, then frames until one shows it.
std::string measure(Painter& painter, const std::vector<std::string>& colours, int32_t width,
    const std::function<bool(double)>& receive, const std::function<const std::vector<uint8_t>&()>& frame,
    Latency* latency)
{
    for (const std::string& colour : colours) {
        double painted = 0;
        if (!painter.paint(colour, &painted))
            return "the painter did not paint " + colour + ": " + painter.output();
        double deadline = monotonicSeconds() + 60;
        while (true) {
            double left = deadline - monotonicSeconds();
            if (left <= 0)
                return "no frame shows " + colour;
            if (!receive(left))
                return "no frame while waiting for " + colour;
            if (shows(frame(), width, colour))
                break;
        }
        latency->milliseconds.push_back((monotonicSeconds() - painted) * 1000);
    }
    return "";
}

class KTEndToEndVideoTest : public KTEndToEndTest {
protected:
    std::string diagnostics()
    {
        return "\n--- run\n" + tail(m_run->output()) + "\n--- agent\n"
            + tail(readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentRC.log")) + "\n--- daemon\n"
            + tail(daemonLog());
    }

    void report(const char* codec, double quality, const Latency& latency)
    {
        std::string prefix = std::string(codec) + "_";
        RecordProperty(prefix + "psnr_db", std::to_string(quality));
        RecordProperty(prefix + "glass_to_viewer_median_ms", std::to_string(latency.median()));
        RecordProperty(prefix + "glass_to_viewer_samples_ms", latency.samples());
        printf("%s: PSNR %.1f dB against the screen; glass to viewer median %.1f ms (samples %s)\n", codec, quality,
            latency.median(), latency.samples().c_str());
    }
};

TEST_F(KTEndToEndVideoTest, VVSAndH264FramesMatchTheScreenAndTheGlassToViewerLatencyIsReported)
{
    Painter painter(m_display, VHostSettings::root());
    ASSERT_TRUE(painter.ready()) << painter.output();
    double painted = 0;
    ASSERT_TRUE(painter.paint("3366cc", &painted)) << painter.output();

    // VVS, the video as the viewer opens it.
    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "") << diagnostics();
    ASSERT_EQ(viewer.width(), 1920);
    ASSERT_EQ(viewer.height(), 1080);
    EXPECT_TRUE(shows(viewer.frame(), viewer.width(), "3366cc"));
    std::string screen;
    ASSERT_TRUE(grabScreen(viewer.width(), viewer.height(), &screen));
    double vvsQuality = psnr(viewer.frame(), screen);
    EXPECT_GE(vvsQuality, kPSNRFloor);
    Latency vvs;
    std::string failure = measure(painter, { "e02020", "20c040", "2040e0", "e0c020", "c020c0" }, viewer.width(),
        [&](double seconds) { return viewer.receiveFrame(seconds); }, [&]() -> const std::vector<uint8_t>& {
            return viewer.frame();
        }, &vvs);
    ASSERT_EQ(failure, "") << viewer.failure() << diagnostics();
    ASSERT_EQ(vvs.milliseconds.size(), size_t(kSamples));
    report("vvs", vvsQuality, vvs);

    // H.264 in the same session: the viewer says it decodes it, and the
    // video starts again in it.
    ViewerH264 h264(viewer);
    ASSERT_TRUE(h264.start()) << viewer.failure() << diagnostics();
    ASSERT_TRUE(h264.receiveFrame(60)) << viewer.failure() << diagnostics();
    EXPECT_EQ(h264.codedWidth(), 1920);
    EXPECT_EQ(h264.codedHeight(), 1080);
    EXPECT_TRUE(shows(h264.frame(), viewer.width(), "c020c0"));
    screen.clear();
    ASSERT_TRUE(grabScreen(viewer.width(), viewer.height(), &screen));
    double h264Quality = psnr(h264.frame(), screen);
    EXPECT_GE(h264Quality, kPSNRFloor);
    Latency smooth;
    failure = measure(painter, { "20c0c0", "e02020", "20c040", "2040e0", "e0c020" }, viewer.width(),
        [&](double seconds) { return h264.receiveFrame(seconds); }, [&]() -> const std::vector<uint8_t>& {
            return h264.frame();
        }, &smooth);
    ASSERT_EQ(failure, "") << viewer.failure() << diagnostics();
    ASSERT_EQ(smooth.milliseconds.size(), size_t(kSamples));
    report("h264", h264Quality, smooth);
    EXPECT_NE(readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentRC.log").find("Using H.264"),
        std::string::npos);
}

}

// The sound of the programs as scripts/run starts them: a PulseAudio server of
// the test's own with the built-in speaker and a loopback device, told to the
// programs through the environment; sox makes a tone, paplay plays it to the
// default output the agent switched to the loopback device, and the test
// viewer decodes the Opus it receives. When the viewer leaves, the built-in
// speaker is the default output again.
#include "testing/viewer/VTestViewerSound.h"
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <cstdlib>

using namespace ktendtoend;
using ktptest::RemoteViewer;
using ktptest::ViewerSound;

namespace {

constexpr double kToneFrequency = 1000;
// A sine at half of full scale is 9.03 dB below it (RMS).
const double kToneLevel = 20 * std::log10(0.5 / std::sqrt(2.0));
// The loud part of the recording that is measured.
constexpr double kMeasuredSeconds = 2;

// The JSON number named key in the object named within (or at the top).
double number(const std::string& json, const std::string& within, const std::string& key)
{
    size_t at = within.empty() ? 0 : json.find("\"" + within + "\"");
    if (at == std::string::npos)
        return NAN;
    at = json.find("\"" + key + "\": ", at);
    return at == std::string::npos ? NAN : std::atof(json.c_str() + at + key.size() + 4);
}

class KTEndToEndSoundTest : public KTEndToEndTest {
protected:
    void prepare() override
    {
        // A short folder: the server's socket path must fit a Unix address.
        char pattern[] = "/tmp/kt-e2e-sound-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        m_pulse = pattern;
        std::ofstream(m_pulse + "/server.pa")
            << "load-module module-native-protocol-unix socket=" << m_pulse << "/native auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=BuiltInSpeakerDevice rate=48000 channels=2\n"
            << "load-module module-null-sink sink_name=BlackHole2ch_UID rate=48000 channels=2\n"
            << "set-default-sink BuiltInSpeakerDevice\n";
        std::ofstream(m_pulse + "/client.conf") << "autospawn = no\n";
        m_pulseEnvironment = { "PULSE_SERVER=unix:" + m_pulse + "/native",
            "PULSE_CLIENTCONFIG=" + m_pulse + "/client.conf" };
        // pactl of the test, too.
        setenv("PULSE_SERVER", ("unix:" + m_pulse + "/native").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (m_pulse + "/client.conf").c_str(), 1);
        m_server = std::make_unique<VTestChildProcess>(
            std::vector<std::string> { "/usr/bin/pulseaudio", "-n", "--file=" + m_pulse + "/server.pa",
                "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--disallow-exit=no",
                "--log-target=stderr", "--log-level=error", "--disable-shm=yes" },
            std::vector<std::string> { "HOME=" + m_pulse, "XDG_RUNTIME_DIR=" + m_pulse,
                "PULSE_RUNTIME_PATH=" + m_pulse + "/runtime", "PULSE_STATE_PATH=" + m_pulse + "/state" },
            m_pulse + "/server.log");
        ASSERT_TRUE(m_server->started());
        ASSERT_TRUE(waitUntil([] { return runTestCommand({ "pactl", "info" }) == 0; }, 60, [] { usleep(50000); }))
            << m_server->output();
        ASSERT_EQ(defaultSink(), "BuiltInSpeakerDevice");
        m_environment.insert(m_environment.end(), m_pulseEnvironment.begin(), m_pulseEnvironment.end());
    }

    void TearDown() override
    {
        m_player.reset();
        KTEndToEndTest::TearDown();
        if (m_server) {
            m_server->signal(SIGTERM);
            int status = 0;
            EXPECT_TRUE(m_server->waitForExit(60, &status));
            m_server.reset();
        }
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
        if (!m_pulse.empty())
            runTestCommand({ "rm", "-rf", m_pulse });
    }

    static std::string defaultSink()
    {
        std::string output;
        if (runTestCommand({ "pactl", "get-default-sink" }, &output) != 0)
            return "(no answer)";
        while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
            output.pop_back();
        return output;
    }

    // What the programs said, for a failure.
    std::string logs()
    {
        std::string text = "run:\n" + m_run->output() + "\nsound server:\n" + m_server->output();
        for (const char* agent : { "agentGUI.log", "agentRC.log" })
            text += std::string("\n") + agent + ":\n"
                + readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/" + agent);
        if (m_player)
            text += "\npaplay:\n" + m_player->output();
        return text;
    }

    // Seconds of loud sound (above a tenth of full scale) from its first
    // loud sample to the end of the recording.
    static double loudSeconds(const std::vector<int16_t>& pcm)
    {
        for (size_t index = 0; index < pcm.size(); ++index) {
            if (std::abs(int(pcm[index])) > 3277)
                return double(pcm.size() - index) / (ViewerSound::kSampleRate * ViewerSound::kChannels);
        }
        return 0;
    }

    std::string m_pulse;
    std::vector<std::string> m_pulseEnvironment;
    std::unique_ptr<VTestChildProcess> m_server;
    std::unique_ptr<VTestChildProcess> m_player;
};

TEST_F(KTEndToEndSoundTest, AToneOnTheLoopbackDeviceArrivesAsOpusAtItsFrequency)
{
    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "") << logs();
    ViewerSound sound(viewer);
    ASSERT_TRUE(sound.open(60)) << viewer.failure() << "\n" << logs();
    // The agent made the loopback device the default output before it
    // offered its formats.
    ASSERT_TRUE(waitUntil([] { return defaultSink() == "BlackHole2ch_UID"; }, 60, [] { usleep(20000); }))
        << defaultSink() << "\n" << logs();

    std::string tone = VHostSettings::root() + "/tone.wav";
    ASSERT_EQ(runTestCommand({ "sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "8", "sine",
                  std::to_string(int(kToneFrequency)), "vol", "0.5" }),
        0);
    // Played as an application plays: to the default output.
    m_player = std::make_unique<VTestChildProcess>(std::vector<std::string> { "/usr/bin/paplay", tone },
        m_pulseEnvironment, VHostSettings::root() + "/paplay.log");
    ASSERT_TRUE(m_player->started());

    // The silence before the tone is heard too; the recording goes on until
    // the tone has lasted long enough.
    auto start = std::chrono::steady_clock::now();
    while (loudSeconds(sound.pcm()) < kMeasuredSeconds + 0.5) {
        double left = 90 - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(left > 0 && sound.receive(sound.seconds() + 0.25, left))
            << viewer.failure() << "; " << sound.seconds() << " s, " << loudSeconds(sound.pcm()) << " s loud\n"
            << logs();
    }
    EXPECT_GT(sound.packets(), 0);

    std::string recording = VHostSettings::root() + "/received.wav";
    ASSERT_TRUE(ViewerSound::writeWAV(recording, sound.pcm(), ViewerSound::kSampleRate, ViewerSound::kChannels));
    std::string result;
    ASSERT_EQ(runTestCommand({ testPython(), KT_SOURCE_DIR "/testing/viewer/test/sound_tone.py", "tone", recording },
                  &result),
        0);
    SCOPED_TRACE(result);
    EXPECT_NE(result.find("\"riff\": true"), std::string::npos);
    EXPECT_EQ(number(result, "", "channels"), 2);
    EXPECT_EQ(number(result, "", "rate"), 48000);
    EXPECT_EQ(number(result, "", "frames"), double(sound.pcm().size() / 2));
    EXPECT_GE(number(result, "", "loud_seconds"), kMeasuredSeconds - 0.01);
    for (const char* channel : { "channel0", "channel1" }) {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(number(result, channel, "fft"), kToneFrequency, kToneFrequency * 0.01);
        EXPECT_NEAR(number(result, channel, "crossings"), kToneFrequency, kToneFrequency * 0.01);
        EXPECT_NEAR(number(result, channel, "dbfs"), kToneLevel, 1.5);
    }

    // The last listener gone, the agent puts the built-in speaker back.
    viewer.close();
    EXPECT_TRUE(waitUntil([] { return defaultSink() == "BuiltInSpeakerDevice"; }, 60, [] { usleep(20000); }))
        << defaultSink() << "\n" << logs();
}

}

/*
 * Runs the audio input against a real PulseAudio server started for the suite. The suite setup
 * writes the server's script, points the client environment at its socket, forks the server, waits
 * until it answers and then installs the Pulse backend; the teardown undoes this in reverse. One
 * test checks how the sink and its monitor appear as devices. The other plays a tone into the null
 * sink, captures it from the monitor, and passes it through the Opus encoder and decoder before
 * measuring its pitch.
 */
#include "VAudioTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/CoreAudio/VHostCoreAudioPrivate.h"
#include "media/audio/VAUAudioIn.h"
#include "media/audio/VCoreAudioDevice.h"
#include "media/audio/VOpusDecoder.h"
#include "media/audio/VOpusEncoder.h"
#include "media/core/VMediaType.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

// A private PulseAudio server with a null sink, in a folder of its own. The
// suite stops it; should the test process die first, the server leaves by
// itself once it has had no client for ten seconds.
class PulseAudioCaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/kt-pulse-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
        std::ofstream(folder + "/server.pa") << "load-module module-native-protocol-unix socket=" << folder
                                             << "/native auth-anonymous=1\n"
                                             << "load-module module-null-sink sink_name=kttest rate=48000 channels=2 "
                                                "sink_properties=device.description=KantoroTestSink\n"
                                             << "set-default-sink kttest\nset-default-source kttest.monitor\n";
        // Without this a client that finds no server may start one of its own, and the tests would
        // run against that.
        std::ofstream(folder + "/client.conf") << "autospawn = no\n";
        std::ofstream(folder + "/daemon.conf") << "flat-volumes = no\n";
        // Set in the parent before the fork, so that the backend in this process and the commands
        // it runs, pactl and paplay, reach the same server.
        setenv("PULSE_SERVER", ("unix:" + folder + "/native").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (folder + "/client.conf").c_str(), 1);
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            // These are set in the child alone: the server keeps its files inside the folder while
            // the test process keeps its own home.
            setenv("HOME", folder.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            setenv("PULSE_RUNTIME_PATH", (folder + "/runtime").c_str(), 1);
            setenv("PULSE_STATE_PATH", (folder + "/state").c_str(), 1);
            std::string script = "--file=" + folder + "/server.pa";
            // Through setpriv, so that the server ends with the test binary
            // however that ends.
            execlp("setpriv", "setpriv", "--pdeathsig", "KILL", "--", "pulseaudio", "-n", script.c_str(),
                "--daemonize=no", "--exit-idle-time=10", "--use-pid-file=no", "--system=no", "--disallow-exit=no",
                "--log-target=stderr", "--log-level=error", "--disable-shm=yes", static_cast<char*>(nullptr));
            // Reached only if execlp failed. _exit leaves without running the exit handlers and
            // flushing the buffers copied from the test process.
            _exit(127);
        }
        // The socket exists only after the server has loaded its modules, so pactl is retried
        // until it succeeds. The backend is installed after that.
        ASSERT_TRUE(waitUntil([] { return runTestCommand({ "pactl", "info" }) == 0; }, 20, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }));
        vHostAudioSetBackend(vHostAudioMakePulseBackend());
    }

    static void TearDownTestSuite()
    {
        // The backend goes first, while the server it talks to is still running.
        vHostAudioSetBackend(nullptr);
        // The guard matters after a failed setup: kill with 0 would signal the test's own process
        // group, and with -1 every process it may signal.
        if (server > 0) {
            kill(server, SIGTERM);
            int status = 0;
            // Reaps the child and makes sure it is gone before its folder is removed.
            waitpid(server, &status, 0);
            server = 0;
        }
        runTestCommand({ "rm", "-rf", folder });
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
    }

    static pid_t server;
    static std::string folder;
};

pid_t PulseAudioCaptureTest::server = 0;
std::string PulseAudioCaptureTest::folder;

TEST_F(PulseAudioCaptureTest, SinksAndMonitorsAreTheDevices)
{
    VSmartPtr<VAudioDevices> devices = VAudioDevices::create();
    VSmartPtr<VArray> all = devices->devices();
    ASSERT_TRUE(all);
    bool sink = false;
    for (int64_t i = 0; i < all->count(); ++i) {
        auto* device = vCast<VCoreAudioDevice>(all->rawObjectAtIndex(i));
        // The description set for the sink in the server script is what comes back as the device
        // name, while the uid is the sink's own name.
        if (device->name()->isEqual(VSTR("KantoroTestSink"))) {
            sink = true;
            // The sink and its monitor answer as one device with both sides.
            EXPECT_TRUE(device->isOutput());
            EXPECT_TRUE(device->isInput());
            EXPECT_TRUE(device->uid()->isEqual(VSTR("kttest")));
        }
    }
    EXPECT_TRUE(sink);
    VSmartPtr<VAudioDevice> monitor = devices->defaultInputDevice();
    ASSERT_TRUE(monitor);
    // The default input is the monitor because the script makes it the default source, and here it
    // keeps its own uid.
    EXPECT_TRUE(monitor->uid()->isEqual(VSTR("kttest.monitor")));
    EXPECT_TRUE(monitor->isInput());
    VSmartPtr<VArray> types = monitor->inputTypes();
    ASSERT_TRUE(types && types->count() >= 1);
    EXPECT_EQ(vCast<VMediaType>(types->rawObjectAtIndex(0))->intForProperty(kVMediaTypeSampleRate), 48000);
    VSmartPtr<VAudioDevice> output = devices->defaultOutputDevice();
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->uid()->isEqual(VSTR("kttest")));
    EXPECT_EQ(output->setAsDefaultOutput(), kVResultOK);
}

TEST_F(PulseAudioCaptureTest, ToneFromPaplayIsCapturedFromTheMonitorAndEncodes)
{
    std::string wave = writeTestFile("pulse-tone.wav", testWave(testTone(1000, 48000, 2, 48000 * 2, 0.5), 2, 48000));
    VSmartPtr<VAudioIn> input = VClassFactory::create<VAudioIn>();
    VSmartPtr<VTestAudioCollector> collector = newObject<VTestAudioCollector>();
    input->samples.addMemberListener(collector.get(), &VTestAudioCollector::onSample);
    VSmartPtr<VMediaType> format = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(input->setup(format.get()), kVResultOK);
    ASSERT_EQ(input->setState(1), kVResultOK);
    // The command blocks until paplay has finished, so it runs on a thread of its own while the
    // test polls the collector.
    std::thread player([&] { EXPECT_EQ(runTestCommand({ "paplay", "--device=kttest", wave }), 0); });
    // Wait until the tone has been heard for a while.
    auto loudBuffers = [&] {
        VMutexLocker locker(collector->mutex);
        size_t loud = 0;
        for (size_t i = 0; i < collector->lengths.size(); ++i) {
            // Assumes buffers of 512 frames: 512 * 2 channels * 2 bytes = 2048 bytes, or 1024
            // values.
            std::vector<double> left = testChannel<int16_t>(collector->bytes.data() + i * 2048, 1024, 2, 0);
            // The tone's RMS is about 11585, so 5000 separates it clearly from the silence
            // captured before and after it.
            loud += testRMS(left) > 5000;
        }
        return loud;
    };
    // Sixty buffers are 0.64 s of the two-second tone, about a third of the 187 it fills.
    EXPECT_TRUE(waitUntil([&] { return loudBuffers() >= 60; }, 20));
    player.join();
    ASSERT_EQ(input->setState(0), kVResultOK);
    input->samples.removeTarget(collector.get());

    // Taken only after capture has stopped and the listener is removed, since onSample() needs the
    // same mutex.
    VMutexLocker locker(collector->mutex);
    for (size_t i = 1; i < collector->times.size(); ++i)
        EXPECT_NEAR(collector->times[i] - collector->times[i - 1], 512.0 / 48000, 1e-9);
    // The loud part, through Opus and back.
    size_t first = 0;
    while (first < collector->lengths.size()
        && testRMS(testChannel<int16_t>(collector->bytes.data() + first * 2048, 1024, 2, 0)) < 5000)
        ++first;
    // Fifty buffers, 25600 frames, are needed from the first loud one on.
    ASSERT_LT(first + 50, collector->lengths.size());
    VSmartPtr<VOpusEncoder> encoder = newObject<VOpusEncoder>();
    ASSERT_EQ(encoder->setInputType(format.get()), kVResultOK);
    VSmartPtr<VOpusDecoder> decoder = newObject<VOpusDecoder>();
    ASSERT_EQ(decoder->setInputType(encoder->outputType().get()), kVResultOK);
    std::vector<int16_t> decoded;
    for (size_t i = first; i < first + 50; ++i) {
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(format.get(), collector->bytes.data() + i * 2048,
            2048, 0, nullptr, collector->times[i]);
        ASSERT_EQ(encoder->pushSample(sample.get(), 0), kVResultOK);
        // 512 frames is not an Opus frame length, so a push may complete no packet or more than
        // one; the loop drains whatever is ready.
        while (VSmartPtr<VMediaSample> packet = encoder->pullSample()) {
            ASSERT_EQ(decoder->pushSample(packet.get(), 0), kVResultOK);
            VSmartPtr<VMediaSample> pcm = decoder->pullSample();
            const int16_t* data = reinterpret_cast<const int16_t*>(pcm->buffer()->bytes());
            decoded.insert(decoded.end(), data, data + pcm->buffer()->length() / 2);
        }
    }
    // Skips the first 2000 frames, about 42 ms, where the codec is still settling.
    std::vector<double> left = testChannel<int16_t>(decoded.data(), decoded.size(), 2, 0, 2000);
    ASSERT_GT(left.size(), 10000u);
    EXPECT_NEAR(testPeakFrequency(left, 48000, 900, 1100, 5), 1000, 5);
}

}

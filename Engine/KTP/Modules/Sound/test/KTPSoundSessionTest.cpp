/*
 * Checks the sound module end to end: a tone played into a private PulseAudio server has to reach
 * two viewers, one in Opus and one in PCM, with its pitch and level intact. Each session runs a
 * real server over a loopback TCP pair, opens the sound channel and exchanges length-prefixed
 * messages on it. Collected payloads are written to files and measured by outside programs. The
 * audio server must answer before the backend is installed, and the sessions must be closed before
 * it is shut down.
 */
#include "KTPSoundTestSupport.h"

#include "Engine/KTP/Modules/Sound/KTPAudioInSplitter.h"
#include "Engine/KTP/Modules/Sound/KTPSoundSwitcher.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "foundation/containers/VArray.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/CoreAudio/VHostCoreAudioPrivate.h"
#include "host/Foundation/VHostMainThread.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace ktptest;

namespace {

// The channel is a plain byte stream, so each message is preceded by its length for the reader to
// find where it ends.
Bytes frame(const Bytes& message)
{
    return concat({ varint(int64_t(message.size())), message });
}

// The bytes are copied out because they belong to the encoder, which is gone when this returns. A
// failed encoding is recorded, but the function still returns what was written.
Bytes encodeMessage(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()).m_code, 0);
    return Bytes(encoder->bytes(), encoder->bytes() + encoder->length());
}

VSmartPtr<VMediaType> opusType()
{
    VSmartPtr<VMutableMediaType> type = VMediaType::pcmType(2, 48000, 16)->mutableMediaType();
    type->setSubtype(kVMediaTypeOpus);
    return VSmartPtr<VMediaType>(type.get());
}

std::string defaultSink()
{
    std::string output;
    runTestCommand({ "pactl", "get-default-sink" }, &output);
    // The command ends its output with a newline, which would make the comparisons with bare sink
    // names fail.
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

// A 1 kHz tone at half of full scale, 16-bit stereo at 48,000 per second.
std::string toneWave(double seconds)
{
    // A frame is 2 channels of 2 bytes. Three seconds give 144,000 frames and 576,000 data bytes.
    int64_t frames = int64_t(48000 * seconds);
    std::string out = "RIFF";
    // These append the number in the machine's own byte order. WAV is little-endian, so the result
    // is right on little-endian machines.
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    uint32_t dataBytes = uint32_t(frames * 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes for the form name, 24 for the format
    // chunk and 8 for the data chunk's header make 36, plus the data.
    put32(36 + dataBytes);
    out += "WAVEfmt ";
    // The format chunk is 16 bytes long: PCM, 2 channels, the rate, 192,000 bytes per second, 4
    // bytes per frame and 16 bits per sample.
    put32(16);
    put16(1);
    put16(2);
    put32(48000);
    put32(48000 * 4);
    put16(4);
    put16(16);
    out += "data";
    put32(dataBytes);
    for (int64_t f = 0; f < frames; ++f) {
        // One cycle takes 48 frames, with peaks close to 16,384. Both channels get the same value.
        int16_t v = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * 1000 * double(f) / 48000)));
        put16(uint16_t(v));
        put16(uint16_t(v));
    }
    return out;
}

// One viewer session with the sound module on channel 3.
class SoundSession {
public:
    // Takes the viewer through the whole opening, so a finished session can send sound messages at
    // once. Failures are only recorded, since fatal checks cannot be used in a constructor.
    explicit SoundSession(VTestLoopThread& loop)
    {
        m_sockets = makeLoopbackTCPPair();
        m_server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, newObject<KTPServerParams>(),
            KTPServer::kModeUserServer);
        m_server->start();
        viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        EXPECT_TRUE(viewer->hello(1, 4, 0));
        EXPECT_TRUE(viewer->sendRecord(10, {}));
        // Has to come before the next record, because everything after record 10 is sent in
        // multiplexed form.
        viewer->setMultiplexed(true);
        EXPECT_TRUE(viewer->sendRecord(40,
            concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
                Viewer::numberList({ 62 }) })));
        expectRecord(41);
        EXPECT_TRUE(viewer->sendRecord(50, concat({ varint(3), varint(5), text("SOUND") })));
        Bytes body = expectRecord(51);
        size_t position = 0;
        int64_t channel = -1, error = -1;
        // The channel number comes first in the reply and has to be read to reach the error code,
        // which is 0 when the module accepted the channel.
        EXPECT_TRUE(readVarint(body, &position, &channel) && readVarint(body, &position, &error));
        EXPECT_EQ(error, 0);
    }

    ~SoundSession() { close(); }

    // Dropping the server makes a second call harmless, so a test may close a session early to
    // watch the default sink and the destructor can still call this.
    void close()
    {
        if (m_server)
            m_server->stop();
        m_server = nullptr;
    }

    // Records of type 60 may come in between and are passed over; the first of another type ends
    // the wait, whether or not it is the wanted one. After a failed receive the returned body is
    // not meaningful.
    Bytes expectRecord(int64_t type)
    {
        Record record;
        for (;;) {
            bool received = viewer->receiveRecord(&record);
            EXPECT_TRUE(received) << "no record " << type;
            if (!received || record.type != 60)
                break;
        }
        EXPECT_EQ(record.type, type);
        return record.body;
    }

    void send(MDataCoding* message) { EXPECT_TRUE(viewer->sendPacket(0, 3, frame(encodeMessage(message)))); }

    // Reads one message by first reading its length a byte at a time, as the length's own size is
    // not known beforehand. The time limit applies to each read and not to the whole message.
    bool receive(Bytes* message, double seconds = 20)
    {
        Bytes header;
        uint64_t value = 0;
        // Seven bits per byte, lowest first, with the high bit set while more follow. Bytes 0x90
        // 0x03 give 16 + 3 * 128 = 400. A tenth byte is still read at shift 63, and a longer
        // number is refused.
        for (int shift = 0;; shift += 7) {
            Bytes byte;
            if (shift > 63 || !viewer->receiveChannelBytes(3, 1, &byte, seconds))
                return false;
            value |= uint64_t(byte[0] & 0x7f) << shift;
            if (!(byte[0] & 0x80))
                break;
        }
        // Lengths are signed, with the sign in the lowest bit: 400 stands for 200, while 9 stands
        // for -5 and is refused below.
        int64_t length = int64_t(value >> 1) ^ -int64_t(value & 1);
        return length >= 0 && viewer->receiveChannelBytes(3, size_t(length), message, seconds);
    }

    // The next message of the type, passing over others.
    bool receiveType(int64_t type, Bytes* message, double seconds = 20)
    {
        // The time limit starts again for each message, so a steady flow of other types would
        // never run into it. The count ends the search in that case.
        for (int i = 0; i < 100000; ++i) {
            if (!receive(message, seconds))
                return false;
            if (soundMessageType(*message) == type)
                return true;
        }
        return false;
    }

    std::unique_ptr<Viewer> viewer;

private:
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
};

// A private PulseAudio server whose two null sinks stand for the built-in
// speaker (the default) and the loopback device.
class KTPSoundSessionTest : public ::testing::Test {
protected:
    // Starts the audio server once for all tests of the suite. Its configuration and the
    // environment have to be complete before the fork, and the backend is installed only when the
    // server answers.
    static void SetUpTestSuite()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
        char pattern[] = "/tmp/kt-sound-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before the server reads it.
        std::ofstream(folder + "/server.pa")
            << "load-module module-native-protocol-unix socket=" << folder << "/native auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=BuiltInSpeakerDevice rate=48000 channels=2\n"
            << "load-module module-null-sink sink_name=BlackHole2ch_UID rate=48000 channels=2\n"
            << "set-default-sink BuiltInSpeakerDevice\n";
        // Keeps client programs from starting a PulseAudio server of their own when they cannot
        // connect.
        std::ofstream(folder + "/client.conf") << "autospawn = no\n";
        // Set in the test process itself, so that the backend and the pactl and paplay commands
        // all find the private server and not the user's.
        setenv("PULSE_SERVER", ("unix:" + folder + "/native").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (folder + "/client.conf").c_str(), 1);
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            // These are set only in the child, which keeps the server's runtime and state files in
            // the test folder without changing them for the test process.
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
            // Reached only when the program could not be started. The child leaves without running
            // the exit handlers it shares with the test binary, and the wait below then runs out.
            _exit(127);
        }
        // The socket appears some time after the fork, so the server is asked every 50
        // milliseconds for up to 20 seconds.
        ASSERT_TRUE(waitUntil([] { return runTestCommand({ "pactl", "info" }) == 0; }, 20,
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }));
        vHostAudioSetBackend(vHostAudioMakePulseBackend());
    }

    // Undoes the setup in reverse: the input and the backend go while the server still runs, then
    // the server, and last the folder it was using.
    static void TearDownTestSuite()
    {
        // The splitter is shared by the sessions and outlives them, so closing the sessions alone
        // does not end its life.
        KTPAudioInSplitter::sharedInstance()->releaseIdleInput();
        vHostAudioSetBackend(nullptr);
        // Guards the kill below, where 0 would signal the whole process group and the -1 of a
        // failed fork every process within reach.
        if (server > 0) {
            kill(server, SIGTERM);
            int status = 0;
            // Waits for the server to be gone before its folder is removed, and leaves no zombie
            // behind.
            waitpid(server, &status, 0);
            server = 0;
        }
        runTestCommand({ "rm", "-rf", folder });
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_CLIENTCONFIG");
    }

    void TearDown() override
    {
        // Runs the main-thread tasks that are already due, so they do not spill into the next
        // test. Tasks set for later are left alone, and the limit of 100 stops tasks that keep
        // adding new ones.
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
    }

    // A failing script is recorded together with its output, and the output is returned all the
    // same for the caller to search.
    static std::string python(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = { testPython(), std::string(KTP_SOUND_TEST_DIR) + "/sound_check.py" };
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string output;
        EXPECT_EQ(runTestCommand(command, &output), 0) << output;
        return output;
    }

    // A small search in place of a JSON parser; it needs exactly one space after the colon. A
    // missing field gives NAN, which fails the near comparisons.
    static double field(const std::string& json, const std::string& name)
    {
        size_t at = json.find("\"" + name + "\": ");
        // The 4 covers two quotes, the colon and the space: for "frequency" the number starts 13
        // characters after the match.
        return at == std::string::npos ? NAN : std::atof(json.c_str() + at + name.size() + 4);
    }

    static pid_t server;
    static std::string folder;
    // The sessions are locals of the test body, so they are gone before this loop is destroyed.
    VTestLoopThread m_loop;
};

pid_t KTPSoundSessionTest::server = 0;
std::string KTPSoundSessionTest::folder;

TEST_F(KTPSoundSessionTest, ViewersHearTheToneInOpusAndPCM)
{
    ASSERT_EQ(defaultSink(), "BuiltInSpeakerDevice");
    SoundSession opusSession(m_loop);
    VSmartPtr<KTPSoundMessageClientHello> hello = newObject<KTPSoundMessageClientHello>();
    hello->version = 2;
    opusSession.send(hello.get());
    Bytes bytes;
    ASSERT_TRUE(opusSession.receiveType(kKTPSoundMessageServerFormats, &bytes));
    VSmartPtr<KTPSoundMessageServerFormats> offer = decodeSoundMessage<KTPSoundMessageServerFormats>(bytes);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, 2);
    EXPECT_EQ(offer->values, std::vector<int64_t>({ 8 }));
    ASSERT_GE(offer->formats->count(), 3);
    EXPECT_EQ(vCast<VMediaType>(offer->formats->rawObjectAtIndex(0))->subtype(), kVMediaTypeMP4A);
    EXPECT_TRUE(offer->formats->rawObjectAtIndex(1)->isEqual(opusType().get()));
    EXPECT_TRUE(offer->formats->rawObjectAtIndex(2)->isEqual(VMediaType::pcmType(2, 48000, 16).get()));
    // The switch is already made when the offer arrives, so the tone started later plays into the
    // loopback sink.
    EXPECT_EQ(defaultSink(), "BlackHole2ch_UID");

    VSmartPtr<KTPSoundMessageClientFormats> choice = newObject<KTPSoundMessageClientFormats>();
    choice->formats->addObject(opusType());
    choice->formats->addObject(VMediaType::pcmType(2, 48000, 16));
    opusSession.send(choice.get());

    // A second viewer listens in PCM; the default output stays switched.
    SoundSession pcmSession(m_loop);
    pcmSession.send(hello.get());
    ASSERT_TRUE(pcmSession.receiveType(kKTPSoundMessageServerFormats, &bytes));
    VSmartPtr<KTPSoundMessageClientFormats> pcmChoice = newObject<KTPSoundMessageClientFormats>();
    pcmChoice->formats->addObject(VMediaType::pcmType(2, 48000, 16));
    pcmSession.send(pcmChoice.get());
    EXPECT_EQ(defaultSink(), "BlackHole2ch_UID");

    std::string wave = writeTestFile("sound-tone.wav", toneWave(3));
    // The player blocks until the tone has ended, so it runs on its own thread while both viewers
    // are read here.
    std::thread player([&] { EXPECT_EQ(runTestCommand({ "paplay", wave }), 0); });
    // Collect a second of sound once the tone is heard, from both viewers.
    std::string packets;
    size_t opusPackets = 0;
    bool loud = false;
    for (int i = 0; i < 2000 && opusPackets < 60; ++i) {
        ASSERT_TRUE(opusSession.receiveType(kKTPSoundMessageSample, &bytes));
        VSmartPtr<KTPSoundMessageSample> sample = decodeSoundMessage<KTPSoundMessageSample>(bytes);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->formatIndex, 0);
        ASSERT_TRUE(sample->codecName);
        EXPECT_STREQ(sample->codecName->UTF8String(), "opus");
        uint32_t length = uint32_t(sample->sample->buffer()->length());
        // Opus packets of silence are a few bytes; the tone's are larger.
        loud = loud || length > 40;
        // Nothing is kept before the first large packet, but after it small packets are kept too,
        // so the stream has no gaps.
        if (!loud)
            continue;
        // Opus packets differ in size and do not mark their own end, so each is stored behind a
        // 4-byte length for the mux step.
        packets.append(reinterpret_cast<const char*>(&length), 4);
        packets.append(reinterpret_cast<const char*>(sample->sample->buffer()->bytes()), length);
        ++opusPackets;
    }
    std::string pcm;
    // One second is 48,000 frames of 4 bytes, 192,000 bytes. Samples that arrived while the Opus
    // viewer was read are still waiting, so this loop starts before the tone.
    for (int i = 0; i < 4000 && pcm.size() < 48000 * 4; ++i) {
        ASSERT_TRUE(pcmSession.receiveType(kKTPSoundMessageSample, &bytes));
        VSmartPtr<KTPSoundMessageSample> sample = decodeSoundMessage<KTPSoundMessageSample>(bytes);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->formatIndex, 0);
        EXPECT_FALSE(sample->codecName);
        const uint8_t* payload = sample->sample->buffer()->bytes();
        size_t length = sample->sample->buffer()->length();
        bool silent = true;
        for (size_t k = 0; k < length && silent; ++k)
            silent = payload[k] == 0;
        // Only silence at the front is dropped. A silent sample in the middle is kept, so that a
        // gap in the sound would show in the measurement.
        if (pcm.empty() && silent)
            continue;
        pcm.append(reinterpret_cast<const char*>(payload), length);
    }
    player.join();
    EXPECT_EQ(defaultSink(), "BlackHole2ch_UID");
    // The default sink belongs to both sessions together: closing the first leaves it switched,
    // and only the last one puts the speaker back.
    pcmSession.close();
    EXPECT_EQ(defaultSink(), "BlackHole2ch_UID");
    opusSession.close();
    EXPECT_EQ(defaultSink(), "BuiltInSpeakerDevice");

    // The Opus packets in Ogg, through ffmpeg and opusdec.
    std::string packetFile = writeTestFile("sound.packets", packets);
    std::string ogg = packetFile + ".opus";
    python({ "mux", packetFile, ogg });
    std::string ffmpegRaw = ogg + ".raw";
    ASSERT_EQ(runTestCommand({ "ffmpeg", "-v", "error", "-y", "-i", ogg, "-f", "s16le", "-ac", "2", "-ar", "48000",
                  ffmpegRaw }),
        0);
    std::string opusdecWave = ogg + ".wav";
    ASSERT_EQ(runTestCommand({ "opusdec", "--quiet", "--rate", "48000", ogg, opusdecWave }), 0);
    // Half of full scale is -9.03 dB RMS.
    const double expected = 20 * std::log10(0.5 * 32767 / std::sqrt(2.0) / 32768);
    // Two separate decoders read the same file, so a stream that only one of them tolerates does
    // not pass. The level may be off by 1 dB, from about -10.03 to -8.03.
    for (const std::string& decoded : { ffmpegRaw, opusdecWave }) {
        SCOPED_TRACE(decoded);
        std::string result = python({ "tone", decoded, "2" });
        EXPECT_NEAR(field(result, "frequency"), 1000, 5) << result;
        EXPECT_NEAR(field(result, "dbfs"), expected, 1.0) << result;
    }

    // The PCM samples, read by sox and by the check.
    std::string raw = writeTestFile("sound.raw", pcm);
    // The estimate from sox is given a wider margin, 20 Hz against the 5 Hz allowed for the tone
    // check on the same data.
    EXPECT_NEAR(field(python({ "sox", raw, "2" }), "frequency"), 1000, 20);
    std::string result = python({ "tone", raw, "2" });
    EXPECT_NEAR(field(result, "frequency"), 1000, 5) << result;
    EXPECT_NEAR(field(result, "dbfs"), expected, 1.0) << result;
}

}

/*
 * Sends ten minutes of a tone through the sound module and through the opusenc program, then
 * compares the cost of encoding sample messages here and in protobuf. In the module's run a
 * capture thread produces samples, a server subclass is fed the client's messages by direct calls,
 * and a stream that only counts takes the output. The main thread polls how many packets have gone
 * out and stores the number where the capture thread reads it, which paces the capture. The
 * pointer to that number is set before the server is created and cleared before the number goes
 * out of scope.
 */
#include "Engine/KTP/Modules/Sound/KTPAudioInSplitter.h"
#include "Engine/KTP/Modules/Sound/KTPSoundMessages.h"
#include "Engine/KTP/Modules/Sound/KTPSoundServer.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "host/CoreAudio/fake/VHostAudioFake.h"
#include "media/core/VMediaSample.h"
#include "media/core/VAudioIn.h"
#include "media/core/VMediaType.h"
#include "foundation/base/VClassFactory.h"

#include "kt_bench_messages.pb.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; opusenc passes it on so that the child gets this
// process's environment.
extern char** environ;

// The sound module's sample path beside its peers: ten minutes of 48 kHz
// stereo in 512-frame samples through the shared capture, the module's queue
// and sample thread, Opus and the Sample coding, beside opusenc on the same
// sound; and the coding
// of PCM Sample messages beside protobuf's generated code for the same shape.
namespace {

// Sets the length of the tone for both encoders. At 50 packets a second it gives 600 * 50 = 30000
// packets, the count oursSoundPath waits for, less one.
constexpr int kSeconds = 600;
// Opus packets of 20 ms.
constexpr int64_t kPackets = kSeconds * 50;

// Counts the frames the module writes.
class CountingStream : public VOutputStream {
    V_OBJECT(CountingStream, VOutputStream)
public:
    VResult write(const void*, uint64_t length) override
    {
        // The data itself is dropped, so no disk or socket cost enters the time.
        bytes += length;
        return kVResultOK;
    }
    std::atomic<uint64_t> bytes { 0 };
};

// Lets the benchmark play the client: attach supplies the output, and feed delivers a message as
// if it had arrived on the channel.
class BenchSoundServer : public KTPSoundServer {
    V_OBJECT(BenchSoundServer, KTPSoundServer)
public:
    void attach(const VSmartPtr<VOutputStream>& stream) { setChannelStream(stream); }
    void feed(MDataCoding* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        (void)message->encode(encoder.get());
        // The one-byte prefix holds twice the message's length, so a message may have at most 127
        // bytes: 127 gives 254, while 128 would give 256 and wrap to 0.
        uint8_t length = uint8_t(encoder->length() * 2);
        std::vector<uint8_t> framed = { length };
        framed.insert(framed.end(), encoder->bytes(), encoder->bytes() + encoder->length());
        onData(channel(), framed.data(), framed.size());
    }
};

// Keeps logging out of the measured time. Nothing here puts the settings back, so they also hold
// for benchmarks that run later in the process.
void quiet()
{
    consoleVerbosity.store(0);
    for (const char* module : { "KTPSoundServer", "KTPSoundSwitcher", "KTPAudioInSplitter", "VAUAudioIn" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
}

// The capture of the benchmark: ten minutes of a 440 Hz tone in 512-frame
// samples from a thread of its own, registered ahead of the system's capture.
// It keeps at most a second ahead of the module, so nothing is dropped.
class BenchAudioIn : public VAudioIn {
    V_OBJECT(BenchAudioIn, VAudioIn)
public:
    ~BenchAudioIn() override { stopThread(); }
    VResult setDevice(VAudioDevice*) override { return kVResultOK; }
    VSmartPtr<VArray> inputTypes() override { return VArray::arrayWithObject(VMediaType::pcmType(2, 48000, 16).get()); }
    VResult setup(VMediaType*) override { return kVResultOK; }
    // State 1 starts the thread unless one is already joinable; other values stop it. A thread
    // can't join itself, so a stop from the capture thread only raises the flag, and the join is
    // left to a later stop from another thread.
    VResult setState(int32_t state) override
    {
        if (state == 1 && !m_thread.joinable()) {
            m_stop = false;
            m_thread = std::thread([this] { run(); });
        } else if (state != 1 && std::this_thread::get_id() != m_thread.get_id()) {
            stopThread();
        } else if (state != 1) {
            m_stop = true;
        }
        return kVResultOK;
    }

    // Points at the count of packets sent, or is null when the capture should run unpaced.
    static std::atomic<const std::atomic<int64_t>*> consumed;

private:
    void stopThread()
    {
        // The flag must be raised before the join: run tests it in both of its loops, and without
        // it the join could wait for the whole tone.
        m_stop = true;
        if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id())
            m_thread.join();
    }
    void run()
    {
        // 440 cycles fill one second exactly, so one second repeats.
        std::vector<int16_t> second(48000 * 2);
        for (size_t f = 0; f < 48000; ++f)
            second[2 * f] = second[2 * f + 1] = int16_t(std::lround(0.4 * 32767 * std::sin(2 * M_PI * 440 * double(f) / 48000)));
        VSmartPtr<VMediaType> type = VMediaType::pcmType(2, 48000, 16);
        std::vector<int16_t> block(512 * 2);
        // 600 * 48000 / 512 gives 56250 samples. A packet holds 960 frames, so 100 packets sent
        // count as 187 samples and the thread waits from i = 278 on. The lead of 90 samples is
        // 46080 frames, or 0.96 seconds.
        for (int64_t i = 0; i < int64_t(kSeconds) * 48000 / 512 && !m_stop; ++i) {
            // Opus packets sent so far, in 512-frame samples.
            while (!m_stop && consumed.load() && i - consumed.load()->load() * 960 / 512 > 90)
                std::this_thread::yield();
            for (size_t k = 0; k < 512; ++k) {
                // A sample may run across the end of the stored second: for i = 93 the first frame
                // is 47616, and from k = 384 on the index starts again at 0.
                size_t frame = size_t((i * 512 + int64_t(k)) % 48000);
                block[2 * k] = second[2 * frame];
                block[2 * k + 1] = second[2 * frame + 1];
            }
            // The size is in bytes, 1024 values of two bytes each, and the time is in seconds:
            // sample 375 starts at 375 * 512 / 48000 = 4.0.
            VSmartPtr<VMediaSample> sample
                = VMediaSample::sampleWithType(type.get(), block.data(), block.size() * 2, 0, nullptr, double(i) * 512 / 48000);
            samples.invoke(this, sample.get());
        }
    }

    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

std::atomic<const std::atomic<int64_t>*> BenchAudioIn::consumed { nullptr };

void oursSoundPath(benchmark::State& state)
{
    quiet();
    VHostAudioFake::install();
    // The fake devices are set up ahead of the timed loop, so their cost is not measured.
    VHostAudioFake::Device speaker;
    speaker.uid = "BuiltInSpeakerDevice";
    speaker.inputChannels = 0;
    speaker.outputChannels = 2;
    VHostAudioFake::setDefaultOutput(VHostAudioFake::addDevice(speaker));
    VHostAudioFake::Device loopback;
    loopback.uid = "BlackHole2ch_UID";
    loopback.outputChannels = 2;
    loopback.formats = { { 48000, 2, 16 } };
    VHostAudioFake::addDevice(loopback);
    // The wait loop below refreshes this from samplesSent on every turn, and the capture thread
    // reads it through consumed. If it stayed at 0, the capture would halt after 91 samples, at i
    // = 91.
    std::atomic<int64_t> sent { 0 };
    BenchAudioIn::consumed = &sent;
    for (auto _ : state) {
        VSmartPtr<CountingStream> stream = newObject<CountingStream>();
        VSmartPtr<BenchSoundServer> server = newObject<BenchSoundServer>();
        (void)server->accept(3, reinterpret_cast<const uint8_t*>("SOUND"), 5);
        // Attached before the first message is fed, so that anything the server writes in answer
        // is counted too.
        server->attach(stream);
        VSmartPtr<KTPSoundMessageClientHello> hello = newObject<KTPSoundMessageClientHello>();
        hello->version = 2;
        server->feed(hello.get());
        VSmartPtr<KTPSoundMessageClientFormats> formats = newObject<KTPSoundMessageClientFormats>();
        // The Opus type is the PCM type with its subtype changed, so rate and channels match what
        // the capture delivers.
        VSmartPtr<VMutableMediaType> opus = VMediaType::pcmType(2, 48000, 16)->mutableMediaType();
        opus->setSubtype(kVMediaTypeOpus);
        formats->formats->addObject(opus);
        server->feed(formats.get());
        // Opus packets of 20 ms, less the part of one still in the encoder.
        while ((sent = server->samplesSent()) < kPackets - 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        server->stop();
        benchmark::DoNotOptimize(stream->bytes.load());
    }
    // The counter is a local variable, so the static pointer must not outlive this call.
    BenchAudioIn::consumed = nullptr;
    KTPAudioInSplitter::sharedInstance()->releaseIdleInput();
    VHostAudioFake::uninstall();
}

// Writes the same tone as a WAV file and returns its path; the caller deletes the file. The
// numbers go out in the host's byte order, which must be little-endian to suit the format.
std::string waveFile()
{
    std::string path = std::string(getenv("KT_HOST_ROOT") ? getenv("KT_HOST_ROOT") : "/tmp") + "/bench-sound.wav";
    FILE* file = fopen(path.c_str(), "wb");
    uint32_t frames = 48000 * kSeconds;
    uint32_t data = frames * 4;
    auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, file); };
    auto put16 = [&](uint16_t v) { fwrite(&v, 2, 1, file); };
    fwrite("RIFF", 1, 4, file);
    // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header plus 115200000
    // of sound.
    put32(36 + data);
    fwrite("WAVEfmt ", 1, 8, file);
    // The format chunk has 16 bytes: PCM, two channels, the rate, 192000 bytes a second, 4 bytes a
    // frame and 16 bits a value.
    put32(16);
    put16(1);
    put16(2);
    put32(48000);
    put32(48000 * 4);
    put16(4);
    put16(16);
    fwrite("data", 1, 4, file);
    put32(data);
    std::vector<int16_t> block(48000 * 2);
    for (uint32_t second = 0; second < uint32_t(kSeconds); ++second) {
        for (uint32_t f = 0; f < 48000; ++f) {
            int16_t v = int16_t(std::lround(0.4 * 32767 * std::sin(2 * M_PI * 440 * double(second * 48000 + f) / 48000)));
            block[2 * f] = v;
            block[2 * f + 1] = v;
        }
        fwrite(block.data(), 2, block.size(), file);
    }
    fclose(file);
    return path;
}

// The input is written before the loop, so the time covers the child's start, its reading and
// encoding, and the writing of its output.
void opusenc(benchmark::State& state)
{
    std::string input = waveFile();
    std::string output = input + ".opus";
    for (auto _ : state) {
        const char* argv[] = { "opusenc", "--quiet", input.c_str(), output.c_str(), nullptr };
        pid_t child = 0;
        if (posix_spawnp(&child, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            state.SkipWithError("no opusenc");
            // Leaves the loop rather than the function, so that the files are still removed below.
            break;
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    unlink(output.c_str());
    unlink(input.c_str());
}

// The PCM path's message: a 512-frame stereo sample with its time.
constexpr size_t kPayload = 512 * 4;
// The reported time is for this many messages: 1 ms means 100 ns for each.
constexpr int kMessages = 10000;

void oursSampleCoding(benchmark::State& state)
{
    std::vector<uint8_t> payload(kPayload, 0x5a);
    VSmartPtr<VMediaType> type = VMediaType::pcmType(2, 48000, 16);
    // As the module codes a captured sample: one reserved buffer; the samples
    // come from the capture.
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>(VMutableData::dataWithCapacity(16384));
    // Building the samples is not timed. The loop goes round these 64, so message 64 takes sample
    // 0 again.
    std::vector<VSmartPtr<VMediaSample>> captured;
    for (int i = 0; i < 64; ++i)
        captured.push_back(VMediaSample::sampleWithType(type.get(), payload.data(), payload.size(), 0, nullptr,
            double(i) * 512 / 48000));
    // The module refills one message for every packet.
    VSmartPtr<KTPSoundMessageSample> message = newObject<KTPSoundMessageSample>();
    for (auto _ : state) {
        uint64_t total = 0;
        for (int i = 0; i < kMessages; ++i) {
            message->formatIndex = 2;
            message->sample = captured[size_t(i) % captured.size()];
            // Without the reset each message would be added to the ones before it, and length
            // would no longer be that of one message.
            encoder->reset();
            (void)message->encode(encoder.get());
            total += encoder->length();
        }
        benchmark::DoNotOptimize(total);
    }
}

void protobufSampleCoding(benchmark::State& state)
{
    std::string payload(kPayload, char(0x5a));
    std::string out;
    for (auto _ : state) {
        uint64_t total = 0;
        for (int i = 0; i < kMessages; ++i) {
            ktbench::SoundSample message;
            message.set_type(3);
            message.set_format_index(2);
            ktbench::SoundMediaSample* sample = message.mutable_sample();
            sample->set_flags(8);
            sample->set_time(double(i) * 512 / 48000);
            // Copies the 2048 bytes into the message, a cost that is part of this side's time.
            sample->set_payload(payload);
            message.set_encoding_time(0);
            out.clear();
            message.SerializeToString(&out);
            total += out.size();
        }
        benchmark::DoNotOptimize(total);
    }
}

}

// Real time is used because the work happens on other threads here and in a child process for
// opusenc, where this thread's CPU time would miss it.
BENCHMARK(oursSoundPath)->Name("SoundPath600s:KTPSoundServer")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(opusenc)->Name("SoundPath600s:opusenc")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(oursSampleCoding)->Name("SoundSampleCoding:KTPSoundMessageSample")->Unit(benchmark::kMillisecond);
BENCHMARK(protobufSampleCoding)->Name("SoundSampleCoding:protobuf")->Unit(benchmark::kMillisecond);

// Nothing above creates a BenchAudioIn. This registration is its tie to the sound path, which is
// why the pacing pointer is static and not set on an instance.
V_REGISTER_IMPLEMENTATION(BenchAudioIn, VAudioIn, 0)

// A viewer of the programs as scripts/run starts them that stops reading: it
// watches the whole screen in VVS's quality mode, listens to a sound that
// plays on, and asks for a folder holding one file far larger than every
// buffer between the host and it, then reads nothing for a minute. The
// resident memory of the service and of the agent that serves the session
// stays within 64 MiB of what they held before, and once the viewer reads
// again the file arrives whole, the video and the sound go on and the
// programs end as they should. The viewer still acknowledges a frame now and
// then, as the session drops a peer not heard from for a minute. The programs run with a small quarantine of
// the address sanitizer, so that freed memory counts as a plain allocator's
// would and what stays resident is what the programs hold.
#include "testing/viewer/VTestViewerFiles.h"
#include "testing/viewer/VTestViewerSound.h"
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <chrono>
#include <climits>
#include <random>

using namespace ktendtoend;
using ktptest::RemoteViewer;
using ktptest::ViewerFiles;
using ktptest::ViewerSound;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// What each program may hold beyond its start while the viewer reads nothing.
constexpr int64_t kResidentAllowance = 64 * kMiB;
// Larger than the session's channel buffers in the service and the agent and
// the sockets' buffers together, so the host must wait for the viewer.
constexpr int64_t kLargeFileSize = 160 * kMiB;
// Short of the streams' 60 s write time-out: a write that waits that long
// for a viewer that reads nothing ends its session, as it should, and a
// stall of exactly that long races it.
constexpr double kStallSeconds = 55;
// The session's "VIDEO" channel, as the viewer opens it.
constexpr int64_t kVideoChannel = 3;

// The resident set of the process in bytes, or -1 once it is gone.
int64_t residentBytes(pid_t pid)
{
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmRSS:");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 7) * 1024;
}

class KTEndToEndStalledViewerTest : public KTEndToEndTest {
protected:
    void prepare() override { m_sanitizerOptions = "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"; }

    void TearDown() override
    {
        if (m_player)
            m_player->signal(SIGTERM);
        m_player.reset();
        KTEndToEndTest::TearDown();
    }

    std::string logs(const RemoteViewer& viewer)
    {
        auto tail = [](const std::string& text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; };
        return viewer.failure() + "\n--- run\n" + m_run->output() + "\n--- daemon log\n" + tail(daemonLog())
            + "\n--- agent log (RC)\n" + tail(readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentRC.log"));
    }

    // A sound as long as the test into the run's loopback device, which the
    // agent captures while a viewer listens.
    void playSound()
    {
        static const std::regex server("run: sound server (\\S+) ");
        std::smatch match;
        std::string output = m_run->output();
        ASSERT_TRUE(std::regex_search(output, match, server)) << output;
        std::string sound = VHostSettings::root() + "/noise.wav";
        ASSERT_EQ(runTestCommand({ "sox", "-n", "-r", "48000", "-c", "2", "-b", "16", sound, "synth", "240",
                      "pinknoise", "vol", "0.5" }),
            0);
        m_player = std::make_unique<VTestChildProcess>(
            std::vector<std::string> { "/usr/bin/paplay", "--device=BlackHole2ch_UID", sound },
            std::vector<std::string> { "PULSE_SERVER=" + match[1].str() }, VHostSettings::root() + "/paplay.log");
        ASSERT_TRUE(m_player->started());
    }

    // The viewer's name for a place under the run's host root.
    std::string viewerPath(const std::string& path)
    {
        char real[PATH_MAX];
        std::string resolved = realpath(path.c_str(), real) ? std::string(real) : path;
        std::string root = realpath(m_root.c_str(), real) ? std::string(real) : m_root;
        EXPECT_EQ(resolved.compare(0, root.size() + 1, root + "/"), 0) << resolved << " outside " << root;
        return resolved.substr(root.size());
    }

    std::unique_ptr<VTestChildProcess> m_player;
};

TEST_F(KTEndToEndStalledViewerTest, AViewerThatStopsReadingCostsTheHostABoundedAmountAndGoesOnAfter)
{
    // The folder: one large file of random bytes (which no compression
    // shrinks) and a few small ones.
    std::string folder = m_home + "/large";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    {
        std::mt19937_64 generator(std::random_device {}());
        std::ofstream large(folder + "/large.bin", std::ios::binary);
        std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
        for (int64_t written = 0; written < kLargeFileSize; written += kMiB) {
            for (uint64_t& word : block)
                word = generator();
            large.write(reinterpret_cast<const char*>(block.data()), kMiB);
        }
        ASSERT_TRUE(large.good());
        for (int index = 0; index < 8; ++index)
            std::ofstream(folder + "/small" + std::to_string(index) + ".txt") << "small file " << index << "\n";
    }

    RemoteViewer viewer;
    viewer.setVideoMode(2);
    ASSERT_EQ(viewFrame(viewer, m_code), "") << logs(viewer);
    ViewerSound sound(viewer);
    ASSERT_TRUE(sound.open(60)) << logs(viewer);
    playSound();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(sound.receive(1, 60)) << logs(viewer);
    ViewerFiles files(viewer);
    ASSERT_TRUE(files.open()) << logs(viewer);

    std::vector<pid_t> services = processesOf(KT_BUILD_DIR "/service/KantoroAgentService", m_root);
    std::vector<pid_t> agents = processesOf(agentProgram(), m_root, kRemoteControlRole);
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(agents.size(), 1u);
    struct Watched {
        const char* name;
        pid_t pid;
        int64_t start;
        int64_t most;
    } watched[] = {
        { "service", services[0], residentBytes(services[0]), 0 },
        { "agent", agents[0], residentBytes(agents[0]), 0 },
    };
    for (Watched& program : watched) {
        ASSERT_GT(program.start, 0) << program.name;
        program.most = program.start;
    }

    std::string local = VHostSettings::root() + "/fetched";
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    bool acknowledged = true;
    auto stall = [&] {
        auto start = std::chrono::steady_clock::now();
        double lastAcknowledgement = 0;
        // Sampled until the minute is over, or at once when a program is
        // gone or past its allowance. The viewer reads nothing, but it
        // acknowledges a frame now and then: the session's peer is heard
        // from, as its ping rules ask within their 30 seconds, and the
        // video goes on producing.
        waitUntil([&] {
            if (ktptest::secondsSince(start) - lastAcknowledgement >= 10) {
                lastAcknowledgement = ktptest::secondsSince(start);
                acknowledged = acknowledged && viewer.sendMessage(kVideoChannel, ktptest::videomessages::frameAck());
            }
            for (Watched& program : watched) {
                int64_t resident = residentBytes(program.pid);
                if (resident < 0 || resident >= program.start + kResidentAllowance) {
                    program.most = resident;
                    return true;
                }
                program.most = std::max(program.most, resident);
            }
            return ktptest::secondsSince(start) >= kStallSeconds;
        }, kStallSeconds + 30, [] { usleep(100000); });
    };
    auto fetchStart = std::chrono::steady_clock::now();
    bool fetched = files.fetch(viewerPath(folder), local, 600, stall);
    for (const Watched& program : watched) {
        SCOPED_TRACE(program.name);
        EXPECT_GT(program.most, 0) << "the program is gone";
        EXPECT_LT(program.most, program.start + kResidentAllowance)
            << "started at " << program.start / kMiB << " MiB, held " << program.most / kMiB << " MiB";
        RecordProperty(std::string(program.name) + "_resident_growth_mib",
            std::to_string((program.most - program.start) / kMiB));
        printf("%s: %lld MiB resident at the start, at most %lld MiB more\n", program.name,
            (long long)(program.start / kMiB), (long long)((program.most - program.start) / kMiB));
    }
    EXPECT_TRUE(acknowledged) << viewer.failure();
    ASSERT_TRUE(fetched) << logs(viewer);
    EXPECT_GE(ktptest::secondsSince(fetchStart), kStallSeconds);

    // Read again, the viewer has the folder whole, and the video and the
    // sound go on.
    std::string differences;
    EXPECT_EQ(runTestCommand({ "diff", "-r", folder, local + "/large" }, &differences), 0) << differences;
    EXPECT_EQ(files.totals().bytes, kLargeFileSize + 8 * 13);
    ASSERT_TRUE(viewer.refreshFrame(60)) << logs(viewer);
    double heard = sound.seconds();
    ASSERT_TRUE(sound.receive(heard + 1, 60)) << logs(viewer);
    ASSERT_TRUE(viewer.roundTrip()) << logs(viewer);
    viewer.close();

    // The same programs served it all, and they stop as they should.
    EXPECT_EQ(processesOf(KT_BUILD_DIR "/service/KantoroAgentService", m_root), services);
    EXPECT_EQ(processesOf(agentProgram(), m_root, kRemoteControlRole), agents);
    m_player->signal(SIGTERM);
    m_run->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(m_run->waitForExit(60, &status));
    EXPECT_EQ(status, 0) << m_run->output();
}

}

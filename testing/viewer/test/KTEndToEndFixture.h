#pragma once

// The programs as scripts/run starts them, for the end-to-end tests: the
// fixture that starts the run command on a state folder and a direct port
// of the test root, and the helpers the tests share.
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/peers/VTestPeerProcess.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

using ktptest::RemoteViewer;

namespace ktendtoend {

// Frames of the screen must come this close to a grab of it.
constexpr double kPSNRFloor = 30.0;

inline int freePort() { return freeLoopbackPort(); }

inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The processes of the program running under the host root; with an
// argument, only those started with it.
inline std::vector<pid_t> processesOf(const std::string& program, const std::string& root,
    const std::string& argument = "")
{
    std::vector<pid_t> found;
    DIR* folder = opendir("/proc");
    if (!folder)
        return found;
    while (dirent* entry = readdir(folder)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        char target[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0 || std::string(target, size_t(length)) != program)
            continue;
        std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
        if (environment.find(std::string("KT_HOST_ROOT=") + root + '\0') == std::string::npos)
            continue;
        std::string arguments = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (argument.empty() || arguments.find('\0' + argument + '\0') != std::string::npos)
            found.push_back(pid);
    }
    closedir(folder);
    return found;
}

// The product as scripts/run starts it, for one test.
class KTEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The agent applications admit only root's service, as on the Mac.
        if (geteuid() != 0)
            GTEST_SKIP() << "the product's service runs as root";
        // Each test has a host root of its own inside the binary's: its state
        // folder (and with it the settings, the port and the identity a run
        // keeps) and every file it writes are its alone, also when the binary
        // runs its tests one after another in one process.
        static int tests = 0;
        std::string own = VHostSettings::root() + "/" + std::to_string(++tests);
        ASSERT_EQ(mkdir(own.c_str(), 0755), 0) << own;
        VHostSettings::setRootForTesting(own);
        m_ownRoot = own;
        prepare();
        if (HasFatalFailure() || IsSkipped())
            return;
        // A short name: the agents' socket paths in the home under it fit
        // without the run command's short link.
        m_state = VHostSettings::root() + "/s";
        m_root = m_state + "/root";
        m_port = freePort();
        ASSERT_GT(m_port, 0);
        prepareRoot();
        if (HasFatalFailure())
            return;
        start();
    }


    // What a test sets up before the first start (m_environment for it).
    virtual void prepare() { }
    // What a test puts in the run's host root (m_root) before the first start.
    virtual void prepareRoot() { }

    // The run command as it is printed: the access code and the port once it
    // has printed them, and its display.
    struct Run {
        std::unique_ptr<VTestChildProcess> process;
        std::string code;
        int port = 0;
        std::string display;
        // The home of the session's user, which the run command makes under
        // its host root (or a short link to it): the agents' own folders
        // (their sockets and logs) lie there.
        std::string home;
    };

    // Starts the run command on a state folder and a direct port, with the
    // fixture's environment and launcher, and waits until it prints the
    // access code (the code stays empty when it ends first).
    Run startRun(const std::string& state, int port, const std::string& log)
    {
        Run run;
        std::vector<std::string> environment { "KT_RUN_BUILD=" KT_BUILD_DIR, "KT_RUN_STATE=" + state,
            "KT_RUN_PORT=" + std::to_string(port), "DISPLAY=", std::string("KT_RUN_LOGIN=") + (m_login ? "1" : "0") };
        // NOTE: the OpenCL compiler gives a thread that builds kernels (the
        // video encoder's) a signal stack of its own from the heap, which the
        // address sanitizer tries to unmap when that thread ends: the agent
        // died at the end of every session with video. The programs go
        // without the sanitizer's signal stack.
        const char* sanitizer = getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=")
            + (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : std::string()) + "use_sigaltstack=0"
            + (m_sanitizerOptions.empty() ? std::string() : ":" + m_sanitizerOptions));
        environment.insert(environment.end(), m_environment.begin(), m_environment.end());
        std::vector<std::string> command = m_launcher;
        command.push_back(KT_SOURCE_DIR "/scripts/run");
        run.process = std::make_unique<VTestChildProcess>(command, environment, log);
        if (!run.process->started())
            return run;
        std::smatch match;
        static const std::regex printed("run: access code (\\S+), port (\\d+) \\(only 127\\.0\\.0\\.1 is admitted\\)");
        waitUntil([&] {
            std::string output = run.process->output();
            if (!std::regex_search(output, match, printed))
                return run.process->exited();
            run.code = match[1];
            run.port = std::stoi(match[2]);
            return true;
        }, 120, [] { usleep(20000); });
        static const std::regex display("run: display (:\\d+) \\(Xvfb");
        std::string output = run.process->output();
        if (std::regex_search(output, match, display))
            run.display = match[1];
        static const std::regex home("run: state folder .*, home ([^\\n]*)\\)\\n");
        if (std::regex_search(output, match, home))
            run.home = match[1];
        return run;
    }

    void start()
    {
        Run run = startRun(m_state, m_port, VHostSettings::root() + "/run" + std::to_string(++m_starts) + ".log");
        m_run = std::move(run.process);
        m_code = run.code;
        m_printedPort = run.port;
        m_display = run.display;
        m_home = run.home;
        ASSERT_TRUE(m_run && m_run->started());
        ASSERT_FALSE(m_code.empty()) << m_run->output();
        if (m_starts == 1) {
            EXPECT_EQ(m_printedPort, m_port);
        }
        ASSERT_FALSE(m_display.empty()) << m_run->output();
        ASSERT_FALSE(m_home.empty()) << m_run->output();
    }

    void TearDown() override
    {
        if (m_run && !m_run->exited()) {
            m_run->signal(SIGTERM);
            int status = 0;
            EXPECT_TRUE(m_run->waitForExit(60, &status));
        }
        // A race the thread checker met in one of the programs (a build with
        // it) fails the test: the programs' output lies in the state folder.
        for (const char* name : { "/service.log", "/launcher.log" }) {
            std::ifstream file(m_state + name);
            std::stringstream text;
            text << file.rdbuf();
            const std::string output = text.str();
            size_t report = output.find("WARNING: ThreadSanitizer");
            EXPECT_EQ(report, std::string::npos)
                << name << ":\n" << output.substr(report == std::string::npos ? 0 : report, 6000);
        }
        m_run.reset();
        if (!m_ownRoot.empty()) {
            // The binary's root is the one of the next test; what this test
            // left (a run's state, fetched files) goes now, not at the end.
            VHostSettings::setRootForTesting(std::string());
            std::error_code error;
            std::filesystem::remove_all(m_ownRoot, error);
        }
    }

    // A viewer in front of the first whole frame; empty on success, else why not.
    std::string viewFrame(RemoteViewer& viewer, const std::string& code)
    {
        if (!viewer.connect("127.0.0.1", m_port) || !viewer.authenticate(code) || !viewer.openVideo(90)
            || !viewer.receiveFrame(60))
            return viewer.failure();
        return "";
    }

    // The screen now, grabbed by ffmpeg from the display, as BGRA.
    bool grabScreen(int32_t width, int32_t height, std::string* pixels)
    {
        return runTestCommand({ "/usr/bin/ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                   "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i", m_display, "-frames:v",
                   "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-" },
                   pixels)
            == 0
            && pixels->size() == size_t(width) * size_t(height) * 4;
    }

    std::string daemonLog() { return readFile(m_root + "/Library/Logs/com.velmor.ktagentmac/daemon.log"); }

    // Every log of the run: the service's and the agents' under the user's
    // home.
    std::vector<std::string> runLogs()
    {
        std::vector<std::string> logs;
        std::string found;
        if (runTestCommand({ "/usr/bin/find", m_root + "/Library/Logs", m_home + "/Library/Logs", "-type", "f" }, &found)
            != 0)
            return logs;
        for (size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1)
            logs.push_back(found.substr(start, end - start));
        return logs;
    }

    // A secret as the logs could show it: whole, and (for the long ones, as
    // hexadecimal text) every run long enough to guess the rest.
    static std::vector<std::string> secretForms(const std::string& secret, bool hexadecimal)
    {
        std::vector<std::string> forms = { secret };
        for (size_t at = 0; hexadecimal && at + 16 <= secret.size(); at += 8)
            forms.push_back(secret.substr(at, 16));
        return forms;
    }

    // More entries of the run command's environment.
    std::vector<std::string> m_environment;
    // More options of the address sanitizer in the programs, after the
    // test's own.
    std::string m_sanitizerOptions;
    // Whether the session's user logs in as the run starts (its GUI agent
    // then runs from the start); else the session waits for the service to
    // wake an agent.
    bool m_login = false;
    // What the run command is started through ("ip netns exec NAME", say).
    std::vector<std::string> m_launcher;
    // The test's own host root, inside the binary's.
    std::string m_ownRoot;
    std::string m_state;
    std::string m_root;
    std::string m_home;
    int m_port = 0;
    std::string m_code;
    std::string m_display;
    std::unique_ptr<VTestChildProcess> m_run;
    int m_starts = 0;
    int m_printedPort = 0;
};

inline double psnr(const std::vector<uint8_t>& frame, const std::string& screen)
{
    double squares = 0;
    size_t samples = 0;
    for (size_t index = 0; index + 3 < frame.size() && index + 3 < screen.size(); index += 4) {
        for (size_t channel = 0; channel < 3; ++channel) {
            double difference = double(frame[index + channel]) - double(uint8_t(screen[index + channel]));
            squares += difference * difference;
            ++samples;
        }
    }
    if (!samples)
        return 0;
    double mean = squares / double(samples);
    return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

inline std::string agentProgram() { return KT_BUILD_DIR "/app/KantoroAgent.app/Contents/MacOS/KantoroAgent"; }

// The agent's argument in its remote-control role, the one that serves the
// viewers (the GUI agent of the session may run beside it).
constexpr char kRemoteControlRole[] = "--rc";

}

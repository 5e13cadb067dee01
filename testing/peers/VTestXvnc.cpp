#include "testing/peers/VTestXvnc.h"

#include "host/base/VHostSettings.h"

#include <sys/stat.h>
#include <unistd.h>

VTestXvnc::VTestXvnc(int width, int height)
    : m_width(width)
    , m_height(height)
{
    std::string folder = hostPath("/tmp/xvnc");
    mkdir(hostPath("/tmp").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    for (int attempt = 0; attempt < 20 && !m_process; ++attempt) {
        // Numbers apart from the private Xvfb servers' range, so that the two
        // never race for one.
        int number = 1000 + int((getpid() * 11 + attempt * 17) % 900);
        struct stat info;
        if (stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) == 0
            || stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) == 0)
            continue;
        int port = freeLoopbackPort();
        std::string logPath = folder + "/Xvnc-" + std::to_string(number) + ".log";
        auto process = std::make_unique<VTestPeerProcess>(
            std::vector<std::string> { "Xvnc", ":" + std::to_string(number), "-rfbport", std::to_string(port),
                "-localhost", "-interface", "127.0.0.1", "-SecurityTypes", "None", "-geometry",
                std::to_string(width) + "x" + std::to_string(height), "-depth", "24", "-nolisten", "tcp",
                "-AlwaysShared", "-MaxDisconnectionTime", std::to_string(kIdleSeconds) },
            logPath);
        if (!process->started() || !process->waitForPort(port, 20.0)) {
            m_lastLog = process->log();
            continue;
        }
        m_port = port;
        m_process = std::move(process);
    }
}

VTestXvnc::~VTestXvnc() = default;

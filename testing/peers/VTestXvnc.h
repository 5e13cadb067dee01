#pragma once

#include "testing/peers/VTestPeerProcess.h"

#include <memory>
#include <string>

// A real VNC server for a test: TigerVNC's Xvnc on a display number nobody
// uses, with no security (-SecurityTypes None), RFB on a free loopback port
// only, no X11 over TCP, and its log in a private folder of the test's host
// root. The object stops it when it goes; a server whose test ended without
// stopping it ends itself once no client was connected for kIdleSeconds.
class VTestXvnc {
public:
    static constexpr int kIdleSeconds = 60;

    VTestXvnc(int width = 800, int height = 600);
    ~VTestXvnc();
    VTestXvnc(const VTestXvnc&) = delete;
    VTestXvnc& operator=(const VTestXvnc&) = delete;

    // Whether the server came up and accepts RFB connections.
    bool started() const { return m_process != nullptr; }
    int port() const { return m_port; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    std::string log() const { return m_process ? m_process->log() : m_lastLog; }

private:
    std::unique_ptr<VTestPeerProcess> m_process;
    int m_port = 0;
    int m_width;
    int m_height;
    std::string m_lastLog;
};

#pragma once

#include "testing/peers/VTestPeerProcess.h"

#include <memory>
#include <string>

// A real VNC server for a test: TigerVNC's Xvnc on a display number nobody
// uses, with no security (-SecurityTypes None), RFB on a free loopback port
// only, no X11 over TCP, and its log in a private folder of the test's host
// root. With a password it offers VNC authentication before None, the
// password in a password file of that folder. The object stops it when it
// goes; a server whose test ended without stopping it ends itself once no
// client was connected for kIdleSeconds.
class VTestXvnc {
public:
    static constexpr int kIdleSeconds = 60;

    // The desktop's name is what ServerInit carries (Xvnc's own when empty).
    VTestXvnc(int width = 800, int height = 600, const std::string& desktop = "", const std::string& password = "");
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

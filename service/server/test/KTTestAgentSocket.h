#pragma once

#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <string>
#include <unistd.h>

// A listening socket under the test's host root standing for an agent's user
// server, so that the agent server finds the agent that checks in with its
// "unix://" URL alive. Nothing is accepted: the agent server only connects.
class KTTestAgentSocket {
public:
    explicit KTTestAgentSocket(const std::string& name) : m_path(VHostSettings::root() + "/" + name)
    {
        unlink(m_path.c_str());
        m_listener = VServerSocket::createBound(VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str())),
            false);
        if (m_listener)
            (void)m_listener->listen(128);
    }
    ~KTTestAgentSocket()
    {
        if (m_listener)
            m_listener->cancel();
        unlink(m_path.c_str());
    }
    KTTestAgentSocket(const KTTestAgentSocket&) = delete;
    KTTestAgentSocket& operator=(const KTTestAgentSocket&) = delete;

    std::string url() const { return "unix://" + m_path; }
    // The URL of an agent whose socket is gone (it ended).
    static std::string endedURL(const std::string& name) { return "unix://" + VHostSettings::root() + "/" + name; }

private:
    std::string m_path;
    VSmartPtr<VServerSocket> m_listener;
};

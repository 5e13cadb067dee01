// The relay to a local service of the programs as scripts/run starts them: a
// real VNC server (Xvnc) on a loopback port is the machine's configured VNC
// service, and the test viewer asks its session to relay it there, then
// speaks RFB through the session up to the ServerInit.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include "testing/peers/VTestPeerProcess.h"
#include "testing/peers/VTestXvnc.h"
#include "testing/viewer/VTestViewerRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

using namespace ktendtoend;
using ktptest::RFBServerInit;
using ktptest::ViewerRelay;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr const char* kDesktop = "relay test desktop";
constexpr const char* kPassword = "t3st-pw";
// The session's refusal of a relay it may not make.
constexpr int32_t kRefused = -10102;

// A loopback listener of the test's own that no setting names: a relay
// there must not even connect.
class Listener {
public:
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && listen(m_fd, 4) == 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int port() const { return m_port; }
    bool connectionWaiting() const
    {
        pollfd entry = { m_fd, POLLIN, 0 };
        return poll(&entry, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

class KTEndToEndRelayTest : public KTEndToEndTest {
protected:
    void prepare() override
    {
        m_vnc = std::make_unique<VTestXvnc>(kWidth, kHeight, kDesktop, kPassword);
        ASSERT_TRUE(m_vnc->started()) << m_vnc->log();
        // The machine's VNC service is the Xvnc, as a settings file the
        // service imports on its first start.
        std::string settings = VHostSettings::root() + "/relay.ktasettings";
        std::ofstream(settings) << "enable_vnc=true\n"
                                << "vnc_port=" << m_vnc->port() << "\n";
        m_environment = { "KT_RUN_SETTINGS=" + settings };
    }

    void TearDown() override
    {
        KTEndToEndTest::TearDown();
        m_vnc.reset();
    }

    std::string diagnosis()
    {
        return "\n--- run:\n" + m_run->output() + "\n--- daemon log (tail):\n" + tail(daemonLog()) + "\n--- Xvnc:\n"
            + tail(m_vnc->log());
    }

    static std::string tail(const std::string& text)
    {
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    // An authenticated connection whose session relays it to the port;
    // empty on success, else why not. The service learns its local services
    // shortly after it listens: until then it refuses, and a new connection
    // asks again.
    std::string relayTo(ViewerRelay& relay, int port)
    {
        std::string why;
        bool relayed = waitUntil([&] {
            relay.close();
            if (!relay.connect("127.0.0.1", m_port) || !relay.authenticate(m_code)
                || !relay.requestRelay(uint16_t(port))) {
                why = relay.failure();
                return true;
            }
            why = "the relay was refused: " + std::to_string(relay.relayResult());
            return relay.relayResult() == 0;
        }, 60, [] { usleep(100000); });
        return relayed && relay.relayResult() == 0 ? "" : why;
    }

    std::unique_ptr<VTestXvnc> m_vnc;
};

TEST_F(KTEndToEndRelayTest, TheSessionRelaysTheViewerToTheLocalVNCServerAndNowhereElse)
{
    // Through the relay, both security types the Xvnc offers, and a wrong
    // password refused by the Xvnc itself.
    const struct {
        const char* name;
        std::string password;
        bool accepted;
    } cases[] = { { "None", "", true }, { "VncAuth", kPassword, true }, { "wrong password", "not-it", false } };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ViewerRelay relay;
        std::string failed = relayTo(relay, m_vnc->port());
        ASSERT_EQ(failed, "") << diagnosis();
        EXPECT_FALSE(relay.relayEncrypted());
        RFBServerInit init;
        bool shook = relay.rfbHandshake(entry.password, &init);
        EXPECT_EQ(shook, entry.accepted) << relay.failure() << diagnosis();
        if (entry.accepted) {
            EXPECT_EQ(init.width, kWidth);
            EXPECT_EQ(init.height, kHeight);
            EXPECT_EQ(init.name, kDesktop);
        } else {
            EXPECT_NE(relay.failure().find("SecurityResult 00000001"), std::string::npos) << relay.failure();
        }
        // The viewer leaves: the relay and its session end.
        relay.close();
    }
    std::string log = daemonLog();
    EXPECT_NE(log.find("Got client start relay to :" + std::to_string(m_vnc->port()) + ", in place 1, encryption 0"),
        std::string::npos)
        << diagnosis();
    EXPECT_NE(log.find("starting relay to"), std::string::npos) << diagnosis();

    // A port no setting names is refused before anything connects to it,
    // and so is a relay before the access code.
    Listener other;
    ASSERT_GT(other.port(), 0);
    {
        ViewerRelay relay;
        ASSERT_TRUE(relay.connect("127.0.0.1", m_port) && relay.authenticate(m_code)) << relay.failure();
        ASSERT_TRUE(relay.requestRelay(uint16_t(other.port()))) << relay.failure();
        EXPECT_EQ(relay.relayResult(), kRefused);
        EXPECT_FALSE(other.connectionWaiting());
    }
    {
        ViewerRelay relay;
        ASSERT_TRUE(relay.connect("127.0.0.1", m_port) && relay.hello()) << relay.failure();
        EXPECT_FALSE(relay.requestRelay(uint16_t(m_vnc->port())));
        EXPECT_EQ(relay.errorCode(), kRefused) << relay.failure();
        EXPECT_EQ(relay.errorText(), "Authentication required");
    }
    EXPECT_FALSE(other.connectionWaiting());

    // The viewer's command line, as a person runs it.
    std::string output;
    EXPECT_EQ(runTestCommand({ KT_BUILD_DIR "/testing/viewer/ktviewer", "127.0.0.1:" + std::to_string(m_port), m_code,
                  "--timeout", "90", "--relay-vnc", std::to_string(m_vnc->port()) },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("viewer: relayed VNC server \"" + std::string(kDesktop) + "\" " + std::to_string(kWidth)
                  + " x " + std::to_string(kHeight) + "\n"),
        std::string::npos)
        << output;
}

}

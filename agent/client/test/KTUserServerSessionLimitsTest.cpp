// A virtual session as the service runs it, whose link to this user server
// breaks and is made again: the channels the viewer reopens run the agent's
// own modules (input on a private X server through XTest, files on a home
// under the host root) and keep the limits the service gave the session.
#include "agent/client/KTUserServer.h"

#include "Engine/KTP/FT/test/KTPFileTestSupport.h"
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"
#include "Engine/KTP/Modules/Video/KTPVideoMessages.h"
#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "Engine/KTP/Server/test/KTPServerTestViewer.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "testing/input/VTestXInput.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ktptest;
using fttest::Builder;
using fttest::Reader;

namespace {

class SocketEndpoint : public KTUserServerEndpoint {
    V_OBJECT(SocketEndpoint, KTUserServerEndpoint)
public:
    explicit SocketEndpoint(const std::string& path)
        : KTUserServerEndpoint("unused", VSTR("com.velmor.ktagentmac"))
        , m_path(path)
    {
    }
    VSmartPtr<VSocketEndpoint> endpoint() override
    {
        return VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
    }

private:
    std::string m_path;
};

std::string fileContents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The pointer as another X client sees it.
std::string pointerPosition()
{
    std::string output;
    if (runTestCommand({ "xdotool", "getmouselocation" }, &output) != 0)
        return "no pointer";
    size_t screen = output.find(" screen:");
    return screen == std::string::npos ? output : output.substr(0, screen);
}

class KTUserServerSessionLimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.running());
        // One display over the X server's whole screen.
        m_input.emplace(VTestXPoster::kOneFakedDisplay);

        // The session's user has a home under the host root, which the file
        // module shares; the viewer names it by its place below "/".
        char real[PATH_MAX];
        ASSERT_TRUE(realpath(VHostSettings::root().c_str(), real));
        m_root = real;
        std::error_code error;
        std::filesystem::create_directories(m_root + "/Users", error);
        std::string home = m_root + "/Users/ann-XXXXXX";
        ASSERT_TRUE(mkdtemp(home.data()));
        m_home = home;
        const char* previous = getenv("HOME");
        m_hadHome = previous != nullptr;
        if (previous)
            m_oldHome = previous;
        setenv("HOME", m_home.c_str(), 1);

        m_agent = newObject<KTUserServer>(newObject<SocketEndpoint>(m_root + "/limits-agent.sock"));
        // The test stands in for the service, which is root in the product.
        m_agent->setServiceUserForTesting(geteuid());
        ASSERT_EQ(m_agent->start().code(), 0);
    }

    void TearDown() override
    {
        stopSession();
        if (m_agent)
            m_agent->stop();
        m_agent = nullptr;
        pumpMainThreadUntil([] {
            return VHostMainThread::pendingCount() == 0 || VHostMainThread::secondsUntilNextTask() > 0;
        }, 5);
        m_recorder.reset();
        if (!m_home.empty()) {
            std::error_code error;
            std::filesystem::remove_all(m_home, error);
        }
        if (m_hadHome)
            setenv("HOME", m_oldHome.c_str(), 1);
        else
            unsetenv("HOME");
        m_input.reset();
    }

    // The session server of the service in front of the viewer, let in and
    // in a virtual session, whose agent is this process's user server.
    void startSession(const VSmartPtr<KTPServerParams>& params)
    {
        m_sockets = makeLoopbackTCPPair();
        ASSERT_TRUE(m_sockets);
        m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, params, KTPServer::kModeService);
        m_server->start();
        m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        ASSERT_NO_FATAL_FAILURE(viewerStartsSession(*m_viewer, m_server.get(), kWait));
        ASSERT_NO_FATAL_FAILURE(viewerSelectsNewSession(*m_viewer, *m_server, kWait));
        ASSERT_TRUE(m_server->isVirtualOrRDPSession());
        VSmartPtr<VSocketEndpoint> agent = VSocketEndpoint::createUnix(
            VString::stringWithUTF8String((m_root + "/limits-agent.sock").c_str()));
        m_server->setProxyEndpoint(agent);
    }

    void stopSession()
    {
        m_loop.runAndWait([&] {
            if (m_server)
                m_server->stop();
            m_server = nullptr;
        });
        m_viewer.reset();
        m_sockets = VTestSocketPair();
    }

    Bytes expectRecord(int64_t type) { return expectViewerRecord(*m_viewer, type, kWait); }

    int64_t open(int64_t channel, const std::string& parameters)
    {
        return viewerOpens(*m_viewer, channel, parameters, kWait);
    }

    void send(int64_t channel, const Bytes& message) { ASSERT_TRUE(m_viewer->sendPacket(0, channel, frame(message))); }

    bool receive(int64_t channel, Bytes* message) { return receiveChannelMessage(*m_viewer, channel, message); }

    // The file channel's answer to request number: its type and the fields
    // after the number.
    fttest::Message fileAnswer(int64_t channel, int64_t number)
    {
        fttest::Message answer;
        Bytes message;
        EXPECT_TRUE(receive(channel, &message)) << "no answer " << number;
        size_t at = 1;
        EXPECT_TRUE(!message.empty() && readVarint(message, &at, &answer.number)) << hex(message);
        if (message.empty())
            return answer;
        answer.type = message[0];
        answer.body.assign(message.begin() + long(at), message.end());
        EXPECT_EQ(answer.number, number);
        return answer;
    }

    // Opens the path: its status and handle.
    std::pair<int32_t, int32_t> openFile(int64_t channel, int64_t number, const std::string& path, uint8_t mode,
        uint8_t access)
    {
        send(channel, Builder(10, number).u8(mode).u8(access).str(path).bytes());
        fttest::Message reply = fileAnswer(channel, number);
        EXPECT_EQ(reply.type, 11);
        Reader reader(reply.body);
        int32_t status = 0;
        int32_t handle = 0;
        int64_t size = 0;
        EXPECT_TRUE(reader.i32(&status) && reader.i32(&handle) && reader.varint(&size) && reader.atEnd());
        return { status, handle };
    }

    int64_t fileStatus(int64_t channel, int64_t number)
    {
        fttest::Message reply = fileAnswer(channel, number);
        fttest::Status status;
        EXPECT_TRUE(fttest::parseStatus(reply, &status)) << int(reply.type) << " " << hex(reply.body);
        return status.status;
    }

    std::string viewerPath(const std::string& hostPath) { return hostPath.substr(m_root.size()); }

    // The agent's modules post and answer at the pace of a shared machine.
    inline static const RecordWait kWait { 20 };

    VTestXvfb m_xvfb;
    std::optional<VTestXPoster> m_input;
    std::string m_root;
    std::string m_home;
    bool m_hadHome = false;
    std::string m_oldHome;
    VSmartPtr<KTUserServer> m_agent;
    VTestLoopThread m_loop;
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
    std::unique_ptr<VTestInputRecorder> m_recorder;
};

}

// Full control is the yardstick: its input reaches the X server and its files
// change, before and after the link is made again. A view-only session
// injects nothing and changes no file, and one limited to file transfer opens
// neither input nor video, on the first link and on the one made after it.
TEST_F(KTUserServerSessionLimitsTest, AVirtualSessionKeepsItsLimitsOnTheAgentLinkMadeAgain)
{
    struct Case {
        const char* name;
        bool viewOnly;
        bool remoteControl;
        bool injects;
        bool writes;
        int64_t videoError;
        int64_t inputError;
    } cases[] = {
        { "full control", false, true, true, true, 0, 0 },
        { "view only", true, true, false, false, 0, 0 },
        { "file transfer only", false, false, false, true, KTPServer::kErrorAuthentication,
            KTPServer::kErrorAuthentication },
    };
    const Bytes observed
        = encodeMessage(newObject<KTPInputMessageError>(-8, VString::stringWithUTF8String("Observe mode")).get());
    int round = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ++round;
        // A window over most of the screen with the keyboard's focus, which
        // records what reaches it.
        std::string events = m_home + "/events" + std::to_string(round) + ".txt";
        m_recorder = std::make_unique<VTestInputRecorder>(events, 100, 50, 800, 600);
        ASSERT_TRUE(m_recorder->ready());
        std::string pointer = pointerPosition();
        std::string notes = m_home + "/notes" + std::to_string(round) + ".txt";
        std::ofstream(notes) << "the notes of round " << round;

        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setObserveMode(item.viewOnly);
        params->setRemoteControlAllowed(item.remoteControl);
        startSession(params);
        VSmartPtr<KTPServer> previousLink;

        int64_t channel = 3;
        for (int link = 0; link < 2; ++link) {
            SCOPED_TRACE(link == 0 ? "first link" : "link made again");
            const int64_t files = channel;
            const int64_t video = channel + 1;
            const int64_t input = channel + 2;
            std::string tag = std::to_string(round) + "-" + std::to_string(link);
            std::string sent = m_home + "/sent" + tag;
            std::string victim = m_home + "/victim" + tag;
            std::ofstream(victim) << "victim";

            // Files: a read works; a send and a delete only where the
            // session may write.
            ASSERT_EQ(open(files, "FILE"), 0);
            auto [readStatus, readHandle] = openFile(files, 1, viewerPath(notes), 0, 1);
            ASSERT_EQ(readStatus, 0);
            send(files, Builder(12, 2).i32(readHandle).varint(0).varint(100).bytes());
            fttest::Message read = fileAnswer(files, 2);
            EXPECT_EQ(read.type, 13);
            std::string contents = "the notes of round " + std::to_string(round);
            EXPECT_EQ(hex(read.body), hex(concat({ Bytes { 0, 0, 0, 0 }, varint(int64_t(contents.size())), text(contents) })));
            auto [sendStatus, sendHandle] = openFile(files, 3, viewerPath(sent), 0, 2);
            EXPECT_EQ(sendStatus, item.writes ? 0 : -4);
            if (sendStatus == 0) {
                send(files, Builder(14, 4).i32(sendHandle).varint(0).varint(4).raw(text("sent")).bytes());
                EXPECT_EQ(fileAnswer(files, 4).type, 15);
                send(files, Builder(18, 5).i32(sendHandle).bytes());
                EXPECT_EQ(fileStatus(files, 5), 0);
            }
            send(files, Builder(40, 6).str(viewerPath(victim)).bytes());
            EXPECT_EQ(fileStatus(files, 6), item.writes ? 0 : -4);
            EXPECT_EQ(fileContents(sent), item.writes ? "sent" : "");
            EXPECT_EQ(exists(victim), !item.writes);

            // The video channel makes the display list the input channel
            // maps the viewer's points onto.
            ASSERT_EQ(open(video, "VIDEO"), item.videoError);
            if (item.videoError == 0) {
                auto info = newObject<KTPVideoMessageClientInfo>();
                info->codecs = { kKTPVideoCodecVVS };
                send(video, encodeMessage(info.get()));
                Bytes message;
                uint8_t type = 0;
                do {
                    ASSERT_TRUE(receive(video, &message));
                    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
                    ASSERT_EQ(decoder->setData(message.data(), message.size()).m_code, 0);
                    ASSERT_EQ(decoder->readUInt8(&type, 0, 0).m_code, 0);
                } while (type != kKTPVideoDisplayInfo);
            }

            ASSERT_EQ(open(input, "INPUT"), item.inputError);
            if (item.inputError == 0) {
                auto display = newObject<KTPInputMessageSetDisplay>();
                display->displayID = 1;
                send(input, encodeMessage(display.get()));
                int x = 300 + 100 * round + 40 * link;
                for (int step = 0; step < 2; ++step) {
                    for (bool pressed : { true, false }) {
                        auto key = newObject<KTPInputMessageKeyboard>();
                        key->keysym = 'a' + link;
                        key->pressed = pressed;
                        send(input, encodeMessage(key.get()));
                    }
                    auto mouse = newObject<KTPInputMessageMouse>();
                    mouse->x = x + step;
                    mouse->y = 200;
                    mouse->time = step;
                    send(input, encodeMessage(mouse.get()));
                }
                if (item.injects) {
                    std::string moved = "motion " + std::to_string(x + 1) + " 200";
                    std::string typed = link == 0 ? "key 61" : "key 62";
                    EXPECT_TRUE(pumpMainThreadUntil(
                        [&] { return m_recorder->has(moved) && m_recorder->count(typed) == 2; }, 20))
                        << ::testing::PrintToString(m_recorder->lines());
                } else {
                    // Each pointer message is answered in turn, so every
                    // message was handled once the second answer is here.
                    for (int answer = 0; answer < 2; ++answer) {
                        Bytes message;
                        bool received = receive(input, &message);
                        EXPECT_TRUE(received) << answer;
                        if (!received)
                            break;
                        EXPECT_EQ(hex(message), hex(observed)) << answer;
                    }
                }
            }

            // Each link is a session of its own at the agent.
            VSmartPtr<VArray> sessions = m_agent->sessions();
            ASSERT_GT(sessions->count(), 0);
            VSmartPtr<KTPServer> agentSession(vCast<KTPServer>(sessions->rawObjectAtIndex(sessions->count() - 1)));
            ASSERT_TRUE(agentSession);
            EXPECT_NE(agentSession.get(), previousLink.get());
            previousLink = agentSession;
            if (link == 0) {
                // The agent's end of the link goes: the service tells the
                // viewer and keeps the session.
                agentSession->stop();
                Bytes error = expectRecord(101);
                int64_t code = 0;
                std::string reason;
                ASSERT_TRUE(Viewer::parseError(error, &code, &reason)) << hex(error);
                EXPECT_EQ(code, KTPServer::kErrorSessionFinished);
                EXPECT_EQ(reason, "Session finished");
                ASSERT_TRUE(waitUntil([&] { return !m_server->isProxyRunning(); }));
            }
            channel += 3;
        }

        if (!item.injects) {
            // Keys are posted from the main thread, whose tasks all ran once
            // none is due. Then another client moves the pointer into the
            // window: once the window has seen that, it would have seen
            // anything posted before.
            ASSERT_TRUE(pumpMainThreadUntil([] {
                return VHostMainThread::pendingCount() == 0 || VHostMainThread::secondsUntilNextTask() > 0;
            }, 20));
            EXPECT_EQ(pointerPosition(), pointer);
            ASSERT_EQ(runTestCommand({ "xdotool", "mousemove", "700", "500" }), 0);
            ASSERT_TRUE(pumpMainThreadUntil([&] { return m_recorder->has("motion 700 500"); }, 20));
            std::vector<std::string> lines = m_recorder->lines();
            EXPECT_EQ(lines, (std::vector<std::string> { "ready", "motion 700 500" }));
        }
        stopSession();
        m_recorder.reset();
    }
}

#include "Engine/KTP/Modules/Input/KTPInputMessages.h"

#include "Engine/KTP/Modules/Video/KTDisplayManager.h"
#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "host/CoreGraphics/fake/VHostCGEventFake.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

using namespace ktptest;

namespace {

using DisplayFake = VHostCGDisplayConfigFake;

Bytes frame(const Bytes& message)
{
    return concat({ varint(int64_t(message.size())), message });
}

Bytes encodeMessage(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()).m_code, 0);
    return Bytes(encoder->bytes(), encoder->bytes() + encoder->length());
}

// One viewer session with the input module on channel 3.
class InputSession {
public:
    InputSession(VTestLoopThread& loop, const VSmartPtr<KTPServerParams>& params)
    {
        m_sockets = makeLoopbackTCPPair();
        m_server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, params, KTPServer::kModeUserServer);
        m_server->start();
        viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        EXPECT_TRUE(viewer->hello(1, 4, 0));
        EXPECT_TRUE(viewer->sendRecord(10, {}));
        viewer->setMultiplexed(true);
        EXPECT_TRUE(viewer->sendRecord(40,
            concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
                Viewer::numberList({ 62 }) })));
        expectRecord(41);
        EXPECT_TRUE(viewer->sendRecord(50, concat({ varint(3), varint(5), text("INPUT") })));
        Bytes body = expectRecord(51);
        size_t position = 0;
        int64_t channel = -1, error = -1;
        EXPECT_TRUE(readVarint(body, &position, &channel) && readVarint(body, &position, &error));
        EXPECT_EQ(error, 0);
    }
    ~InputSession()
    {
        if (m_server)
            m_server->stop();
        m_server = nullptr;
    }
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
    bool receive(Bytes* message, double seconds = 20)
    {
        uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            Bytes byte;
            if (shift > 63 || !viewer->receiveChannelBytes(3, 1, &byte, seconds))
                return false;
            value |= uint64_t(byte[0] & 0x7f) << shift;
            if (!(byte[0] & 0x80))
                break;
        }
        int64_t length = int64_t(value >> 1) ^ -int64_t(value & 1);
        return length >= 0 && viewer->receiveChannelBytes(3, size_t(length), message, seconds);
    }

    std::unique_ptr<Viewer> viewer;

private:
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
};

DisplayFake::Display display(uint32_t identifier, double x, uint32_t modeID, int64_t width, int64_t height)
{
    DisplayFake::Display made;
    made.identifier = identifier;
    made.x = x;
    made.modes = { DisplayFake::mode(modeID, width, height) };
    made.currentModeID = modeID;
    return made;
}

}

TEST(KTPInputSessionTest, AViewerDrivesTheInjectorThroughTheChannel)
{
    auto displays = DisplayFake::install();
    displays->setDisplays({ display(1, 0, 1, 1440, 900), display(2, 1440, 7, 1920, 1080) });
    auto events = VHostCGEventFake::install();
    VHostCGEventSetRootModeForTesting(0);
    {
        VTestLoopThread loop;
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setSystemEventInjection(newObject<VSystemEventInjectionMac>());
        params->setDisplayManager(KTDisplayManager::create());
        InputSession session(loop, params);
        auto caps = newObject<KTPInputMessageClientCaps>();
        session.send(caps.get());
        session.send(caps.get());
        Bytes first;
        Bytes second;
        ASSERT_TRUE(session.receive(&first));
        ASSERT_TRUE(session.receive(&second));
        EXPECT_EQ(first, second);
        auto expected = newObject<KTPInputMessageServerCaps>(true,
            VArray::arrayWithSmartPtr(VString::stringWithUTF8String("minimize")),
            std::vector<int64_t> { 2, 3, 4, 5, 14, 7, 9, 12, 13 });
        EXPECT_EQ(first, encodeMessage(expected.get()));

        auto mouse = newObject<KTPInputMessageMouse>();
        mouse->x = 10;
        mouse->y = 20;
        // Before SetDisplay: dropped.
        session.send(mouse.get());
        auto select = newObject<KTPInputMessageSetDisplay>();
        select->displayID = 2;
        session.send(select.get());
        mouse->x = 11;
        session.send(mouse.get());
        ASSERT_TRUE(waitUntil([&] { return !events->events().empty(); }, 20));
        std::vector<VHostCGEvent> posted = events->events();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].x, 1451);
        EXPECT_EQ(posted[0].y, 20);
    }
    VHostCGEventFake::uninstall();
    VHostCGEventSetRootModeForTesting(-1);
    DisplayFake::uninstall();
}

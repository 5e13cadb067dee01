#pragma once

// One viewer session over a loopback connection with the input module on
// channel 3, shared by the input module's session tests.
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <memory>

namespace ktptest {

inline Bytes frame(const Bytes& message)
{
    return concat({ varint(int64_t(message.size())), message });
}

inline Bytes encodeMessage(MDataCoding* message)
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

    void mouse(double x, double y, uint32_t buttons, double time)
    {
        auto message = newObject<KTPInputMessageMouse>();
        message->x = x;
        message->y = y;
        message->buttons = buttons;
        message->time = time;
        send(message.get());
    }
    void key(int32_t keysym, bool pressed)
    {
        auto message = newObject<KTPInputMessageKeyboard>();
        message->keysym = keysym;
        message->pressed = pressed;
        send(message.get());
    }

    std::unique_ptr<Viewer> viewer;

private:
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
};

}

/*
 * Puts a server and a scripted viewer on the two ends of a socket pair and opens the input channel
 * between them, so a constructed session is ready for input messages. Tests then send through it
 * and read replies from the same channel. The loop is borrowed and has to outlive the session.
 */
#pragma once

// One viewer session over a loopback connection with the input module on
// channel 3, shared by the input module's session tests.
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "Engine/KTP/Server/test/KTPServerTestViewer.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <memory>

namespace ktptest {

// One viewer session with the input module on channel 3.
class InputSession {
public:
    InputSession(VTestLoopThread& loop, const VSmartPtr<KTPServerParams>& params)
    {
        m_sockets = makeLoopbackTCPPair();
        m_server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, params, KTPServer::kModeUserServer);
        // The server has to run before the viewer starts the session, which needs the server's
        // answers.
        m_server->start();
        viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        viewerStartsSession(*viewer);
        // EXPECT and not ASSERT: a fatal assertion returns from the function and cannot be used in
        // a constructor.
        EXPECT_EQ(viewerOpens(*viewer, 3, "INPUT"), 0);
    }
    ~InputSession()
    {
        // This runs before the members are destroyed, so the server stops while its sockets still
        // exist.
        if (m_server)
            m_server->stop();
        m_server = nullptr;
    }
    void send(MDataCoding* message) { EXPECT_TRUE(viewer->sendPacket(0, 3, frame(encodeMessage(message)))); }
    bool receive(Bytes* message, double seconds = 20) { return receiveChannelMessage(*viewer, 3, message, seconds); }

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

/*
 * Runs the input module inside a real server session over loopback: messages sent by a viewer
 * cross the connection, are handled by a server on its own loop thread and end as events in a fake
 * sink. The test thread can therefore only wait for results, either a reply read from the channel
 * or an event that shows up in the fake.
 */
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
#include "Engine/KTP/Modules/Input/test/KTPInputTestSession.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

using namespace ktptest;

namespace {

using DisplayFake = VHostCGDisplayConfigFake;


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
        // This block ends before the fakes are removed. Inside it the session is destroyed first,
        // which stops the server, and the loop last, as the server runs on it.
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
        // The two mouse messages differ in x, 10 and 11, so the event tells which one got through:
        // 1440 + 11 is 1451.
        mouse->x = 11;
        session.send(mouse.get());
        ASSERT_TRUE(waitUntil([&] { return !events->events().empty(); }, 20));
        std::vector<VHostCGEvent> posted = events->events();
        // Messages on the channel are handled in order, so once the second move is posted the
        // first has been dealt with, and a count of one proves that it was dropped.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].x, 1451);
        EXPECT_EQ(posted[0].y, 20);
    }
    VHostCGEventFake::uninstall();
    VHostCGEventSetRootModeForTesting(-1);
    DisplayFake::uninstall();
}

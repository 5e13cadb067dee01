/*
 * Checks that a window server port tells its owner about the server's death, once, and says
 * nothing when the owner itself invalidates it. A real Xvfb server is ended for the first and a
 * fake port killed for the same without X. The tests pump the main thread, both to let the
 * callback come and to show that none does.
 */
#include "host/CoreGraphics/VHostCGWindowServerPort.h"
#include "host/CoreGraphics/fake/VHostCGWindowServerPortFake.h"

#include "host/base/VHostSettings.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <memory>

TEST(VHostCGWindowServerPort, NoDisplayNoPort)
{
    VHostSettings::setDisplayForTesting("");
    std::string saved = VHostSettings::display();
    // Clearing the test setting can still leave a display from the environment, and then a port
    // could be made.
    if (!saved.empty())
        GTEST_SKIP() << "DISPLAY is set for the whole run";
    EXPECT_EQ(VHostCGWindowServerPort::create(), nullptr);
}

TEST(VHostCGWindowServerPort, TheServersDeathInvalidatesOnce)
{
    auto xvfb = std::make_unique<VTestXvfb>();
    ASSERT_TRUE(xvfb->running());
    std::shared_ptr<VHostCGWindowServerPort> port = VHostCGWindowServerPort::create();
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->isValid());
    int calls = 0;
    port->setInvalidationCallback([&](VHostCGWindowServerPort* dead) {
        EXPECT_EQ(dead, port.get());
        ++calls;
    });
    // Nothing may be reported while the server is alive.
    pumpMainThreadFor(0.05);
    EXPECT_EQ(calls, 0);
    xvfb.reset();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return calls > 0; }, 20.0));
    // Pumps on after the first call, so that a second one would be seen.
    pumpMainThreadFor(0.05);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(port->isValid());
    port.reset();
}

TEST(VHostCGWindowServerPort, ReleasedOrInvalidatedPortsStaySilent)
{
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    int calls = 0;
    std::shared_ptr<VHostCGWindowServerPort> port = VHostCGWindowServerPort::create();
    ASSERT_NE(port, nullptr);
    port->setInvalidationCallback([&](VHostCGWindowServerPort*) { ++calls; });
    port->invalidate();
    EXPECT_FALSE(port->isValid());
    port.reset();
    pumpMainThreadFor(0.05);
    EXPECT_EQ(calls, 0);
}

TEST(VHostCGWindowServerPort, TheFakeDiesWhenKilled)
{
    VHostCGWindowServerPortFake::install();
    std::shared_ptr<VHostCGWindowServerPort> port = VHostCGWindowServerPort::create();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(VHostCGWindowServerPortFake::created(), 1);
    int calls = 0;
    port->setInvalidationCallback([&](VHostCGWindowServerPort*) { ++calls; });
    // Both kills come before the main thread is pumped, and they must still give one call.
    VHostCGWindowServerPortFake::lastPort()->kill();
    VHostCGWindowServerPortFake::lastPort()->kill();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return calls > 0; }));
    pumpMainThreadFor(0.02);
    EXPECT_EQ(calls, 1);
    // With false the fake makes no ports, so creation gives null as it does without a display.
    VHostCGWindowServerPortFake::install(false);
    EXPECT_EQ(VHostCGWindowServerPort::create(), nullptr);
    VHostCGWindowServerPortFake::uninstall();
}

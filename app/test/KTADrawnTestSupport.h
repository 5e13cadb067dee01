#pragma once

#include "host/AppKit/VHostWindowBridge.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "testing/main/VTestDesktopSession.h"

#include <gtest/gtest.h>

// A suite of Base drawn on a display of the test's own: the window bridge
// runs for the whole suite once the desktop session is up, and each test
// measures text as it is drawn rather than by the fake measurer that Base
// installs. A test fails at its start without a bridge.
template <class Base>
class KTADrawnTest : public Base {
protected:
    static void SetUpTestSuite()
    {
        if (VTestDesktopSession::shared()->ready())
            (void)VHostWindowBridge::start();
    }

    static void TearDownTestSuite() { VHostWindowBridge::stop(); }

    void SetUp() override
    {
        Base::SetUp();
        VHostTextMeasurerFake::uninstall();
        bridge = VHostWindowBridge::active();
        ASSERT_TRUE(bridge);
    }

    VHostWindowBridge* bridge = nullptr;
};

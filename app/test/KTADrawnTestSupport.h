#pragma once

#include "host/AppKit/VHostWindowBridge.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestDesktopSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

    // Runs the outside driver's steps on the window of that title while the
    // display's loop runs (a minute at most); answers what it printed. Its
    // log goes to the host root's /tmp under that name.
    std::string driveWindow(const std::string& title, const std::vector<std::string>& steps, const std::string& log)
    {
        std::vector<std::string> arguments = { testPython(), KT_ATSPI_DRIVE, std::to_string(getpid()), title };
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        VTestChildProcess client(arguments, {}, hostPath("/tmp/" + log));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bridge->runUntil([&] { return client.exited() || std::chrono::steady_clock::now() > deadline; });
        return client.output();
    }

    // Runs the display's loop until done answers true, 20 s at most.
    void settle(const std::function<bool()>& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bridge->runUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    }

    VHostWindowBridge* bridge = nullptr;
};

#include "app/KTAAppMain.h"

#include "app/KTAAppDelegate.h"
#include "app/KTAMainMenu.h"
#include "foundation/net/VIOLoop.h"
#include "foundation/net/VMainThreadQueueDrain.h"
#include "foundation/runtime/app/VCommandLine.h"
#include "foundation/threads/VRunLoop.h"
#include "host/AppKit/NSApplication.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/Foundation/NSObject.h"

#include <csignal>
#include <cstdio>

namespace {
constexpr double kLoopSlice = 0.5;
// A time-out shorter than any pass: the loop runs what is ready, once.
constexpr double kOnePass = 0.000001;
}

int KTAAppMain(int argc, char** argv)
{
    // A write to a closed socket answers an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Told to show a display it cannot open, the agent ends rather than
    // serve the in-memory stand-in, a screen nobody sees.
    if (!VHostCGBackend::displayOpens()) {
        std::fprintf(stderr, "KantoroAgent: the display cannot be opened; ending\n");
        return 1;
    }
    int status = 0;
    {
        NSAutoreleasePool pool;
        if (VSmartPtr<VCommandLine> commandLine = VCommandLine::sharedInstance())
            (void)commandLine->setArguments(argc, argv);

        NSApplication* application = NSApplication::sharedApplication();
        VSmartPtr<VIOLoop> loop = VRunLoop::mainRunLoop().cast<VIOLoop>();
        VSmartPtr<VMainThreadQueueDrain> drain = loop ? VMainThreadQueueDrain::attach(loop) : nullptr;
        if (loop) {
            application->setMainLoopRunner(
                [loop, application] {
                    while (!application->isTerminating())
                        (void)loop->runWithTimeout(kLoopSlice);
                },
                [loop] { loop->stop(); });
            // Drawn on a display, the display's loop runs this one a pass
            // at a time.
            application->setMainLoopPass([loop] { (void)loop->runWithTimeout(kOnePass); });
        }
        application->setMainMenu(KTAMainMenuMake());
        KTAAppDelegate* delegate = new KTAAppDelegate;
        application->setDelegate(delegate);
        status = NSApplicationMain(argc, const_cast<const char**>(argv));
        application->setDelegate(nullptr);
        delegate->release();
        if (drain)
            drain->detach();
    }
    return status;
}

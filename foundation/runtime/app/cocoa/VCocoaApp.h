#pragma once

#include "foundation/runtime/app/VApp.h"

// The application object of the Cocoa application: its entry point hands
// control to the application run loop, so starting it does nothing.
// Registered for "VApp" in the programs that link it.
class VCocoaApp : public VApp {
    V_OBJECT(VCocoaApp, VApp)
public:
    VCocoaApp();
    ~VCocoaApp() override;

    [[nodiscard]] VResult start(void* argument) override;
};

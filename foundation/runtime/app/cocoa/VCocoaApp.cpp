/*
 * Registers a VApp implementation whose start returns kVResultOK at once, ignoring its argument.
 */
#include "foundation/runtime/app/cocoa/VCocoaApp.h"

#include "foundation/base/VClassFactory.h"

VCocoaApp::VCocoaApp() = default;

VCocoaApp::~VCocoaApp() = default;

VResult VCocoaApp::start(void*)
{
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VCocoaApp, VApp, 1)

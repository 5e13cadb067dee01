#pragma once

#include "host/AppKit/NSWindowController.h"

// The dialog that lists the privacy permissions the agent needs and opens the
// system's settings for them. The application delegate keeps the one last
// shown. Main thread only.
class KTAPermissionsDialog : public NSWindowController {
public:
    static constexpr const char* kNibName = "PermissionsDialog";

    KTAPermissionsDialog() : NSWindowController(kNibName) { }
};

#pragma once

#include "host/AppKit/NSWindowController.h"

// The window that shows the local user who is connected and offers each
// session's actions. Termination asks it whether it may close. Main thread
// only.
class KTAConnectionsInformer : public NSWindowController {
public:
    static constexpr const char* kNibName = "ConnectionsInformer";

    KTAConnectionsInformer() : NSWindowController(kNibName) { }
};

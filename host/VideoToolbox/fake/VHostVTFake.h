#pragma once

#include "host/VideoToolbox/VHostVideoToolbox.h"

#include <cstdint>

// The compression session of tests: x264 beneath, with the faults tests ask
// for. Process-wide; install before the session is made, uninstall after.
class VHostVTFake {
public:
    enum Action : int32_t {
        // Coded as usual.
        kPass,
        // Completes at once, on the calling thread, as dropped.
        kDropInCompletion,
        // Completes at once with an error status.
        kErrorInCompletion,
        // The call fails at once; no completion.
        kRefuse,
        // The call reports the drop, and the completion (at once) does too.
        kDropAtCall,
    };

    static void install();
    static void uninstall();
    // No hardware: a session that requires it is refused; the session reports
    // it does not use hardware.
    static void setHardwareAvailable(bool available);
    // What the next frames meet, in order; later frames pass.
    static void queueActions(std::initializer_list<Action> actions);
    // While held, completions of coded frames wait until released.
    static void holdCompletions(bool hold);
    // Runs the held completions; answers how many ran.
    static int32_t releaseCompletions();
    static int32_t heldCompletions();
    static int32_t liveSessions();
};

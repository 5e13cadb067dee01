#pragma once

#include <cstdint>
#include <initializer_list>

// The decompression session of tests: libavcodec beneath, with the faults
// tests ask for. Process-wide; install before the session is made, uninstall
// after.
class VHostVTDecoderFake {
public:
    enum Action : int32_t {
        // Decoded as usual.
        kPass,
        // The callback reports an error for the frame (-12909); the call
        // succeeds.
        kDecodeError,
        // The call fails as on an invalidated session (-12903).
        kInvalidSession,
    };

    static void install();
    static void uninstall();
    // What the next decode calls meet, in order; later calls pass.
    static void queueActions(std::initializer_list<Action> actions);
    // Sessions made, and those alive now.
    static int32_t createdSessions();
    static int32_t liveSessions();
    // Creation fails with this status while it is not 0.
    static void setCreateStatus(int32_t status);
};

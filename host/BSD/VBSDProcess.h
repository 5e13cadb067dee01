#pragma once

// The descriptor and signal calls of the BSD layer that a child process of
// the system actions needs. Async-signal-safe: callable between fork and exec.
class VBSDProcess {
public:
    // F_SETNOSIGPIPE: writes to the descriptor never raise SIGPIPE. Where the
    // system has no such flag the process's ignored SIGPIPE (set at start)
    // stands for it and the call answers 0; -1 with errno set on failure.
    static int setNoSigPipe(int descriptor);
    // Closes every descriptor from first upwards; 0, or -1 with errno set.
    static int closeDescriptorsFrom(int first);
    // Restores SIGPIPE's default action and empties the signal mask, for a
    // child that is about to run another program.
    static void resetSignalsForExec();
};

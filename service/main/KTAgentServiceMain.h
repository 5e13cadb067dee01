#pragma once

// The entry point of the service: it gives the program's arguments to the
// command line and its log options to the shared logger, starts the
// application object that the class registry holds for "VApp", installs the
// handlers of SIGINT, SIGTERM and SIGUSR1, turns the main run loop in slices
// of 0.5 s until a stop signal or a termination request, stops the
// application object and lets the registry and the logger go. Answers the
// exit status: the start's result (0 for the service), or -1 without an
// application object.
//
// SIGINT and SIGTERM end the loop within one slice; each SIGUSR1 posts one
// "printDebugInfo" notification on the main thread. The handlers only record
// the signal; the loop prints its name (when the console output shows debug
// lines) and posts. Runs once per process, on the main thread.
int KTAgentServiceMain(int argc, char** argv);

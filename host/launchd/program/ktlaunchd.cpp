// The launcher program: starts the agent application in the login sessions
// when the service asks for it.
//
//   ktlaunchd [--root-desktop] [--login] PROGRAM [BUNDLE_ID]
//
// With --root-desktop root's sessions are user sessions too (the GUI agent
// starts there). With --login the sessions of the table log in as the
// launcher starts: each user session's GUI agent starts then, as the
// session's launch job loads at a login on the Mac, before any wake-up.
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "host/launchd/VHostAgentLauncher.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }
}

int main(int argc, char** argv)
{
    bool rootDesktop = false;
    bool login = false;
    while (argc > 1 && (strcmp(argv[1], "--root-desktop") == 0 || strcmp(argv[1], "--login") == 0)) {
        (strcmp(argv[1], "--login") == 0 ? login : rootDesktop) = true;
        --argc;
        ++argv;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: %s [--root-desktop] [--login] PROGRAM [BUNDLE_ID]\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    VHostAgentLauncher launcher(argv[1], argc > 2 ? argv[2] : VHostSettings::bundleIdentifier());
    launcher.setRootDesktop(rootDesktop);
    if (!launcher.start()) {
        fprintf(stderr, "launcher: cannot observe the notifications\n");
        return 1;
    }
    if (login)
        (void)launcher.launch(VHostAgentLauncher::Role::GUI);
    printf("launcher ready\n");
    fflush(stdout);
    while (!gStop) {
        VHostMainThread::runFor(0.2);
        launcher.reap();
    }
    launcher.stop();
    return 0;
}

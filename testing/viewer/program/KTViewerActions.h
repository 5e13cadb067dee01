#pragma once

// The test viewer's command line is a list of actions, each in a file of its
// own: an option, what it takes, and what it does once the viewer shows the
// first frame. Actions run in the order the options stand.
#include "testing/viewer/VTestRemoteViewer.h"

#include <string>
#include <vector>

namespace ktviewer {

struct Action {
    // The option ("--png") and the name of its argument ("FILE"), empty for
    // an option without one.
    const char* option;
    const char* argument;
    // 0 on success; else the exit status, the failure on standard error.
    int (*run)(ktptest::RemoteViewer& viewer, const std::string& argument, double timeout);
};

// Registers an action for the command line; for a file's static
// initialiser.
bool addAction(const Action& action);
const std::vector<Action>& actions();

// Prints the viewer's failure and answers 1.
int failed(const ktptest::RemoteViewer& viewer);

}

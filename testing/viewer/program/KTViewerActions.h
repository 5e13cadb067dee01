#pragma once

// The test viewer's command line is a list of actions, each in a file of its
// own: an option, what it takes, and what it does once the viewer shows the
// first frame. Actions run in the order the options stand; --png saves the
// screen as it is when it runs.
#include "testing/viewer/VTestRemoteViewer.h"

#include <functional>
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
    // Whether the viewer's frame still shows the screen after the action:
    // false for one that may change the screen (a click, typed text), after
    // which --png takes a new frame first.
    bool keepsFrame = false;
};

// Registers an action for the command line; for a file's static
// initialiser.
bool addAction(const Action& action);
const std::vector<Action>& actions();

// Prints the viewer's failure and answers 1.
int failed(const ktptest::RemoteViewer& viewer);

// Whether the viewer's frame shows the screen as it is: true once a frame was
// taken, false after an action that may have changed the screen.
bool frameIsCurrent();
void setFrameCurrent(bool current);
// How a new frame of the screen is taken: the video started again in the
// codec it runs (VVS, until --h264 switches it).
using FrameTaker = std::function<bool(ktptest::RemoteViewer& viewer, double timeout)>;
void setFrameTaker(FrameTaker taker);
// Takes a new frame into the viewer; true on success.
bool takeFrame(ktptest::RemoteViewer& viewer, double timeout);

}

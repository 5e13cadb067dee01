// The test viewer's command line: connects to a running service by address
// and access code, opens the video channel and takes the first whole frame,
// then runs the actions of the options in their order. A frame to save is
// taken anew when an action since the last one may have changed the screen.
//
//   ktviewer ADDRESS:PORT ACCESS_CODE [--timeout SECONDS] [ACTION...]
//
// The actions are listed by the usage line; each lives in its own file.
#include "testing/viewer/program/KTViewerActions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ktviewer {

std::vector<Action>& registry()
{
    static std::vector<Action> list;
    return list;
}

bool addAction(const Action& action)
{
    registry().push_back(action);
    return true;
}

const std::vector<Action>& actions() { return registry(); }

int failed(const ktptest::RemoteViewer& viewer)
{
    fprintf(stderr, "viewer: %s\n", viewer.failure().c_str());
    return 1;
}

namespace {

bool frameCurrent = false;

FrameTaker& frameTaker()
{
    static FrameTaker taker = [](ktptest::RemoteViewer& viewer, double timeout) {
        return viewer.refreshFrame(timeout);
    };
    return taker;
}

}

bool frameIsCurrent() { return frameCurrent; }

void setFrameCurrent(bool current) { frameCurrent = current; }

void setFrameTaker(FrameTaker taker) { frameTaker() = std::move(taker); }

bool takeFrame(ktptest::RemoteViewer& viewer, double timeout)
{
    frameCurrent = frameTaker()(viewer, timeout);
    return frameCurrent;
}

}

namespace {

void usage(const char* program)
{
    std::string line = std::string("usage: ") + program + " ADDRESS:PORT ACCESS_CODE [--timeout SECONDS]";
    for (const ktviewer::Action& action : ktviewer::actions()) {
        line += std::string(" [") + action.option;
        if (action.argument && *action.argument)
            line += std::string(" ") + action.argument;
        line += "]";
    }
    fprintf(stderr, "%s\n", line.c_str());
}

const ktviewer::Action* findAction(const char* option)
{
    for (const ktviewer::Action& action : ktviewer::actions()) {
        if (!strcmp(action.option, option))
            return &action;
    }
    return nullptr;
}

}

int main(int argc, char** argv)
{
    double timeout = 60;
    std::string target;
    std::string code;
    std::vector<std::pair<const ktviewer::Action*, std::string>> steps;
    bool wrong = false;
    for (int index = 1; index < argc && !wrong; ++index) {
        const ktviewer::Action* action = argv[index][0] == '-' ? findAction(argv[index]) : nullptr;
        bool takesArgument = action && action->argument && *action->argument;
        if (!strcmp(argv[index], "--timeout") && index + 1 < argc) {
            timeout = atof(argv[++index]);
        } else if (action && (!takesArgument || index + 1 < argc)) {
            steps.emplace_back(action, takesArgument ? argv[++index] : "");
        } else if (argv[index][0] == '-' && (target.empty() || !code.empty())) {
            // An access code may begin with a dash: after the address, the
            // first word that is no option is the code.
            wrong = true;
        } else if (target.empty()) {
            target = argv[index];
        } else if (code.empty()) {
            code = argv[index];
        } else {
            wrong = true;
        }
    }
    size_t colon = target.rfind(':');
    if (wrong || target.empty() || code.empty() || colon == std::string::npos || timeout <= 0) {
        usage(argv[0]);
        return 2;
    }
    ktptest::RemoteViewer viewer;
    int port = atoi(target.c_str() + colon + 1);
    if (!viewer.connect(target.substr(0, colon), port, timeout) || !viewer.authenticate(code, timeout)) {
        fprintf(stderr, "viewer: %s\n", viewer.failure().c_str());
        return viewer.errorCode() ? 3 : 1;
    }
    printf("viewer: authenticated\n");
    fflush(stdout);
    if (!viewer.openVideo(timeout) || !viewer.receiveFrame(timeout))
        return ktviewer::failed(viewer);
    printf("viewer: frame %d x %d\n", viewer.width(), viewer.height());
    fflush(stdout);
    ktviewer::setFrameCurrent(true);
    for (auto& [action, argument] : steps) {
        if (int status = action->run(viewer, argument, timeout))
            return status;
        if (!action->keepsFrame)
            ktviewer::setFrameCurrent(false);
        fflush(stdout);
    }
    return 0;
}

// The test viewer's command line: connects to a running service by address
// and access code, opens the video channel and saves the first whole frame.
//
//   ktviewer ADDRESS:PORT ACCESS_CODE [--png FILE] [--click X,Y] [--text TEXT] [--timeout SECONDS]
//
// A click (at a point of the main display) and text go through the input
// channel after the frame.
#include "testing/viewer/VTestRemoteViewer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    std::string png;
    std::string clickAt;
    std::string typed;
    double timeout = 60;
    std::string target;
    std::string code;
    for (int index = 1; index < argc; ++index) {
        if (!strcmp(argv[index], "--png") && index + 1 < argc) {
            png = argv[++index];
        } else if (!strcmp(argv[index], "--click") && index + 1 < argc) {
            clickAt = argv[++index];
        } else if (!strcmp(argv[index], "--text") && index + 1 < argc) {
            typed = argv[++index];
        } else if (!strcmp(argv[index], "--timeout") && index + 1 < argc) {
            timeout = atof(argv[++index]);
        } else if (target.empty()) {
            target = argv[index];
        } else if (code.empty()) {
            code = argv[index];
        } else {
            target.clear();
            break;
        }
    }
    size_t colon = target.rfind(':');
    if (target.empty() || code.empty() || colon == std::string::npos || timeout <= 0) {
        fprintf(stderr, "usage: %s ADDRESS:PORT ACCESS_CODE [--png FILE] [--click X,Y] [--text TEXT] [--timeout SECONDS]\n",
            argv[0]);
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
    if (!viewer.openVideo(timeout) || !viewer.receiveFrame(timeout)) {
        fprintf(stderr, "viewer: %s\n", viewer.failure().c_str());
        return 1;
    }
    printf("viewer: frame %d x %d\n", viewer.width(), viewer.height());
    if (!png.empty()) {
        if (!ktptest::RemoteViewer::writePNG(png, viewer.frame(), viewer.width(), viewer.height())) {
            fprintf(stderr, "viewer: cannot write %s\n", png.c_str());
            return 1;
        }
        printf("viewer: saved %s\n", png.c_str());
    }
    if (clickAt.empty() && typed.empty())
        return 0;
    double x = 0;
    double y = 0;
    if (!clickAt.empty() && sscanf(clickAt.c_str(), "%lf,%lf", &x, &y) != 2) {
        fprintf(stderr, "viewer: --click takes X,Y\n");
        return 2;
    }
    if (!viewer.openInput(timeout) || (!clickAt.empty() && !viewer.click(x, y))
        || (!typed.empty() && !viewer.typeText(typed))) {
        fprintf(stderr, "viewer: %s\n", viewer.failure().c_str());
        return 1;
    }
    // The events are on their way once the session has answered a ping.
    if (!viewer.roundTrip(timeout)) {
        fprintf(stderr, "viewer: %s\n", viewer.failure().c_str());
        return 1;
    }
    printf("viewer: input sent\n");
    return 0;
}

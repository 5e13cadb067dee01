// The screen and input actions: the screen as a PNG file (a new frame when a
// click or text came since the last), a click and typed text through the
// input channel.
#include "testing/viewer/program/KTViewerActions.h"

#include <cstdio>

namespace {

using ktptest::RemoteViewer;

int savePNG(RemoteViewer& viewer, const std::string& path, double timeout)
{
    // The screen as it is after the actions before, not the first frame.
    if (!ktviewer::frameIsCurrent() && !ktviewer::takeFrame(viewer, timeout))
        return ktviewer::failed(viewer);
    if (!RemoteViewer::writePNG(path, viewer.frame(), viewer.width(), viewer.height())) {
        fprintf(stderr, "viewer: cannot write %s\n", path.c_str());
        return 1;
    }
    printf("viewer: saved %s\n", path.c_str());
    return 0;
}

// The input channel once, before the first click or text.
bool inputOpen(RemoteViewer& viewer, double timeout)
{
    static bool opened = false;
    if (!opened)
        opened = viewer.openInput(timeout);
    return opened;
}

// The events are on their way once the session has answered a ping.
int sent(RemoteViewer& viewer, double timeout)
{
    if (!viewer.roundTrip(timeout))
        return ktviewer::failed(viewer);
    printf("viewer: input sent\n");
    return 0;
}

int click(RemoteViewer& viewer, const std::string& point, double timeout)
{
    double x = 0;
    double y = 0;
    if (sscanf(point.c_str(), "%lf,%lf", &x, &y) != 2) {
        fprintf(stderr, "viewer: --click takes X,Y\n");
        return 2;
    }
    if (!inputOpen(viewer, timeout) || !viewer.click(x, y))
        return ktviewer::failed(viewer);
    return sent(viewer, timeout);
}

int type(RemoteViewer& viewer, const std::string& text, double timeout)
{
    if (!inputOpen(viewer, timeout) || !viewer.typeText(text))
        return ktviewer::failed(viewer);
    return sent(viewer, timeout);
}

const bool registered = ktviewer::addAction({ "--png", "FILE", savePNG, true })
    && ktviewer::addAction({ "--click", "X,Y", click }) && ktviewer::addAction({ "--text", "TEXT", type });

}

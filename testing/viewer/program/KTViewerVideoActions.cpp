// The video actions: the video started again in H.264, whose first whole
// frame becomes the viewer's frame (a later --png saves it).
#include "testing/viewer/VTestViewerH264.h"
#include "testing/viewer/program/KTViewerActions.h"

#include <cstdio>
#include <memory>

namespace {

using ktptest::RemoteViewer;

int h264(RemoteViewer& viewer, const std::string&, double timeout)
{
    static std::unique_ptr<ktptest::ViewerH264> video;
    if (!video) {
        video = std::make_unique<ktptest::ViewerH264>(viewer);
        if (!video->start(timeout))
            return ktviewer::failed(viewer);
    }
    if (!video->receiveFrame(timeout))
        return ktviewer::failed(viewer);
    viewer.setFrame(video->frame());
    ktviewer::setFrameCurrent(true);
    // A later frame of the screen is the H.264 stream's too.
    ktviewer::setFrameTaker([](RemoteViewer& viewer, double timeout) {
        if (!video->restart() || !video->receiveFrame(timeout))
            return false;
        viewer.setFrame(video->frame());
        return true;
    });
    printf("viewer: H.264 frame %d x %d (coded %d x %d)\n", viewer.width(), viewer.height(), video->codedWidth(),
        video->codedHeight());
    return 0;
}

const bool registered = ktviewer::addAction({ "--h264", "", h264, true });

}

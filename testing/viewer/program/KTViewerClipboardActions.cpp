// The clipboard actions: the host's next copied text printed, and text
// offered as the viewer's clipboard until the host pastes it.
#include "testing/viewer/program/KTViewerActions.h"

#include <cstdio>

namespace {

using ktptest::RemoteViewer;

bool clipboardOpen(RemoteViewer& viewer, double timeout)
{
    static bool opened = false;
    if (!opened)
        opened = viewer.openClipboard(timeout);
    return opened;
}

int receive(RemoteViewer& viewer, const std::string&, double timeout)
{
    std::string text;
    if (!clipboardOpen(viewer, timeout) || !viewer.receiveClipboardText(&text, timeout))
        return ktviewer::failed(viewer);
    printf("viewer: clipboard %s\n", text.c_str());
    return 0;
}

int offer(RemoteViewer& viewer, const std::string& text, double timeout)
{
    if (!clipboardOpen(viewer, timeout) || !viewer.offerClipboardText(text) || !viewer.answerClipboardRequest(timeout))
        return ktviewer::failed(viewer);
    printf("viewer: clipboard pasted\n");
    return 0;
}

const bool registered = ktviewer::addAction({ "--copy-from-host", "", receive })
    && ktviewer::addAction({ "--paste-to-host", "TEXT", offer });

}

// The printer action: the viewer offers a printer of its own, waits for the
// next document printed on the host to its virtual printer and writes it.
#include "testing/viewer/VTestViewerPrinter.h"
#include "testing/viewer/program/KTViewerActions.h"

#include <cstdio>
#include <memory>

namespace {

using ktptest::RemoteViewer;
using ktptest::ViewerPrinter;

int printToFile(RemoteViewer& viewer, const std::string& path, double timeout)
{
    // One channel for every job of the command line.
    static std::unique_ptr<ViewerPrinter> printer;
    if (!printer) {
        printer = std::make_unique<ViewerPrinter>(viewer);
        if (!printer->open({ { 1, "ktviewer" } }, timeout)) {
            printer.reset();
            return ktviewer::failed(viewer);
        }
        printf("viewer: printer offered\n");
        fflush(stdout);
    }
    ViewerPrinter::Job job;
    if (!printer->receiveJob(&job, timeout))
        return ktviewer::failed(viewer);
    FILE* file = fopen(path.c_str(), "wb");
    bool written = file && fwrite(job.document.data(), 1, job.document.size(), file) == job.document.size();
    if (file && fclose(file) != 0)
        written = false;
    if (!written) {
        fprintf(stderr, "viewer: cannot write %s\n", path.c_str());
        return 1;
    }
    printf("viewer: printed \"%s\" (%s, %zu bytes) to %s\n", job.name.c_str(), job.format.c_str(),
        job.document.size(), path.c_str());
    return 0;
}

const bool registered = ktviewer::addAction({ "--print-pdf", "FILE", printToFile });

}

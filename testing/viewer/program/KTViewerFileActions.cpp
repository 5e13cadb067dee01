// The file actions: the host's shares listed, a local file or folder tree
// sent into a folder of the host, and a file or folder of the host fetched
// into a local folder.
//
//   --shares                       one line per share: flags, path, name
//   --send LOCAL[=REMOTE_FOLDER]   into the host's folder (an absolute path),
//                                  by default the first writable share
//   --fetch REMOTE=LOCAL_FOLDER    the host's file or folder into the local
//                                  folder, made when it is missing
#include "testing/viewer/program/KTViewerActions.h"
#include "testing/viewer/VTestViewerFiles.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace {

using ktptest::RemoteViewer;
using ktptest::ViewerFiles;

ViewerFiles* filesOpen(RemoteViewer& viewer, double timeout)
{
    static std::unique_ptr<ViewerFiles> files;
    if (!files)
        files = std::make_unique<ViewerFiles>(viewer);
    if (!files->isOpen() && !files->open(timeout))
        return nullptr;
    return files.get();
}

int listShares(RemoteViewer& viewer, const std::string&, double timeout)
{
    ViewerFiles* files = filesOpen(viewer, timeout);
    std::vector<ViewerFiles::Share> shares;
    if (!files || !files->shares(&shares, timeout))
        return ktviewer::failed(viewer);
    for (const ViewerFiles::Share& share : shares) {
        printf("viewer: share %s%s %s %s\n", share.flags & ViewerFiles::kShareReadable ? "r" : "-",
            share.flags & ViewerFiles::kShareWritable ? "w" : "-", share.path.c_str(), share.name.c_str());
    }
    return 0;
}

int sendItem(RemoteViewer& viewer, const std::string& argument, double timeout)
{
    // The host's folder is an absolute path: the last "=/" splits.
    std::string local = argument;
    std::string folder;
    size_t split = argument.rfind("=/");
    if (split != std::string::npos) {
        local = argument.substr(0, split);
        folder = argument.substr(split + 1);
    }
    ViewerFiles* files = filesOpen(viewer, timeout);
    if (!files)
        return ktviewer::failed(viewer);
    if (folder.empty()) {
        std::vector<ViewerFiles::Share> shares;
        if (!files->shares(&shares, timeout))
            return ktviewer::failed(viewer);
        for (const ViewerFiles::Share& share : shares) {
            if (folder.empty() && (share.flags & ViewerFiles::kShareWritable))
                folder = share.path;
        }
        if (folder.empty()) {
            fprintf(stderr, "viewer: the host has no writable share\n");
            return 1;
        }
    }
    if (!files->send(local, folder, timeout))
        return ktviewer::failed(viewer);
    const ViewerFiles::Totals& totals = files->totals();
    printf("viewer: sent %s to %s (%lld files, %lld folders, %lld links, %lld bytes)\n", local.c_str(),
        folder.c_str(), (long long)totals.files, (long long)totals.folders, (long long)totals.links,
        (long long)totals.bytes);
    return 0;
}

int fetchItem(RemoteViewer& viewer, const std::string& argument, double timeout)
{
    size_t split = argument.rfind('=');
    if (split == std::string::npos || split == 0 || split + 1 == argument.size()) {
        fprintf(stderr, "viewer: --fetch takes REMOTE=LOCAL_FOLDER\n");
        return 2;
    }
    std::string remote = argument.substr(0, split);
    std::string folder = argument.substr(split + 1);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "viewer: cannot make %s\n", folder.c_str());
        return 1;
    }
    ViewerFiles* files = filesOpen(viewer, timeout);
    if (!files || !files->fetch(remote, folder, timeout))
        return ktviewer::failed(viewer);
    const ViewerFiles::Totals& totals = files->totals();
    printf("viewer: fetched %s into %s (%lld files, %lld folders, %lld links, %lld bytes)\n", remote.c_str(),
        folder.c_str(), (long long)totals.files, (long long)totals.folders, (long long)totals.links,
        (long long)totals.bytes);
    return 0;
}

const bool registered = ktviewer::addAction({ "--shares", "", listShares })
    && ktviewer::addAction({ "--send", "LOCAL[=REMOTE_FOLDER]", sendItem })
    && ktviewer::addAction({ "--fetch", "REMOTE=LOCAL_FOLDER", fetchItem });

}

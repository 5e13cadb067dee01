// Files of the programs as scripts/run starts them: a folder tree goes from
// the test viewer into the home folder of the host's session and comes back,
// and both copies equal the original byte for byte (diff is the independent
// judge; the walk here adds kinds, sizes, permissions and dates). The viewer
// sees the host root as "/": the shares are the host root's folders, and the
// machine's own files are out of its reach.
#include "testing/viewer/VTestViewerFiles.h"
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <random>

using namespace ktendtoend;
using ktptest::RemoteViewer;
using ktptest::ViewerFiles;

namespace {

class KTEndToEndFileTest : public KTEndToEndTest {
protected:
    // The file channel is served by the agent of the remote-control role.
    std::string agentLog(const char* role)
    {
        return readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agent" + role + ".log");
    }

    // The viewer's name for a place under the run's host root.
    std::string viewerPath(const std::string& path)
    {
        char real[PATH_MAX];
        std::string resolved = realpath(path.c_str(), real) ? std::string(real) : path;
        std::string root = realpath(m_root.c_str(), real) ? std::string(real) : m_root;
        EXPECT_EQ(resolved.compare(0, root.size() + 1, root + "/"), 0) << resolved << " outside " << root;
        return resolved.substr(root.size());
    }

    std::string diagnostics(const RemoteViewer& viewer)
    {
        // The last lines, without one line per piece of file data.
        auto tail = [](const std::string& text) {
            std::string kept;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("] file data ") == std::string::npos)
                    kept += line + "\n";
            }
            return kept.size() > 8000 ? kept.substr(kept.size() - 8000) : kept;
        };
        return viewer.failure() + "\n--- run\n" + m_run->output() + "\n--- daemon log\n" + tail(daemonLog())
            + "\n--- agent log (RC)\n" + tail(agentLog("RC")) + "\n--- agent log (GUI)\n" + tail(agentLog("GUI"));
    }
};

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
}

// The tree: nested folders, an empty one, a few megabytes of random bytes
// (not a whole number of pieces), an empty file, names beyond ASCII and a
// link.
void makeTree(const std::string& tree)
{
    std::mt19937_64 generator(std::random_device {}());
    std::string random(3 * 1024 * 1024 + 4321, '\0');
    for (char& byte : random)
        byte = char(generator());
    for (const char* folder : { "", "/nested", "/nested/deeper", "/nested/deeper/deepest", "/empty folder",
             "/nested/\u00dcn\u00efc\u00f6de \u6587\u4ef6\u5939" })
        ASSERT_EQ(mkdir((tree + folder).c_str(), 0755), 0) << folder;
    writeFile(tree + "/random.bin", random);
    writeFile(tree + "/empty.txt", "");
    writeFile(tree + "/Gr\u00fc\u00dfe \u2014 \u6587\u4ef6 \u2713.txt", "caf\u00e9 \u2713\n", 0600);
    writeFile(tree + "/nested/deeper/deepest/leaf.txt", "the deepest leaf\n");
    writeFile(tree + "/nested/run.sh", "#!/bin/sh\necho run\n", 0755);
    writeFile(tree + "/nested/\u00dcn\u00efc\u00f6de \u6587\u4ef6\u5939/part.bin", random.substr(1000, 70000));
    ASSERT_EQ(symlink("deeper/deepest/leaf.txt", (tree + "/nested/leaf link").c_str()), 0);
}

struct Item {
    std::string path;
    mode_t mode = 0;
    off_t size = 0;
    int64_t modified = 0;
    std::string contents;
};

// Every item below the folder, in name order, with what must survive the
// trip: kind and permissions, size, the modification date of files to the
// millisecond, and the contents of files and links.
void walk(const std::string& root, const std::string& relative, std::vector<Item>* items)
{
    DIR* folder = opendir((root + relative).c_str());
    ASSERT_NE(folder, nullptr) << root + relative;
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
            names.push_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Item item;
        item.path = relative + "/" + name;
        struct stat status;
        ASSERT_EQ(lstat((root + item.path).c_str(), &status), 0) << item.path;
        item.mode = S_ISLNK(status.st_mode) ? S_IFLNK : status.st_mode & (S_IFMT | 0777);
        if (S_ISREG(status.st_mode)) {
            item.size = status.st_size;
            item.modified = int64_t(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
            item.contents = readFile(root + item.path);
        } else if (S_ISLNK(status.st_mode)) {
            char target[4096];
            ssize_t length = readlink((root + item.path).c_str(), target, sizeof target);
            item.contents.assign(target, size_t(std::max<ssize_t>(length, 0)));
        }
        items->push_back(item);
        if (S_ISDIR(status.st_mode))
            walk(root, item.path, items);
    }
}

void expectSameTree(const std::string& original, const std::string& copy)
{
    std::string differences;
    EXPECT_EQ(runTestCommand({ "diff", "-r", "--no-dereference", original, copy }, &differences), 0) << differences;
    std::vector<Item> expected;
    std::vector<Item> found;
    walk(original, "", &expected);
    walk(copy, "", &found);
    ASSERT_EQ(found.size(), expected.size()) << copy;
    for (size_t index = 0; index < expected.size(); ++index) {
        const Item& want = expected[index];
        const Item& got = found[index];
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.mode, want.mode) << want.path;
        EXPECT_EQ(got.size, want.size) << want.path;
        EXPECT_EQ(got.modified, want.modified) << want.path;
        EXPECT_TRUE(got.contents == want.contents) << want.path;
    }
}

TEST_F(KTEndToEndFileTest, AFolderTreeGoesToTheHostAndComesBackByteForByte)
{
    std::string local = VHostSettings::root() + "/viewer";
    std::string original = local + "/tree";
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    makeTree(original);
    if (HasFatalFailure())
        return;

    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "") << diagnostics(viewer);
    ViewerFiles files(viewer);
    ASSERT_TRUE(files.open()) << diagnostics(viewer);

    // The session's home folder is a writable share of the host.
    std::vector<ViewerFiles::Share> shares;
    ASSERT_TRUE(files.shares(&shares)) << diagnostics(viewer);
    auto home = std::find_if(shares.begin(), shares.end(),
        [](const ViewerFiles::Share& share) { return share.flags & ViewerFiles::kShareHome; });
    ASSERT_NE(home, shares.end());
    std::string viewerHome = viewerPath(m_home);
    EXPECT_EQ(home->path, viewerHome);
    // Every share is a folder of the host root, which is "/" itself.
    for (const ViewerFiles::Share& share : shares) {
        EXPECT_EQ(share.path.rfind("/", 0), 0u) << share.path;
        EXPECT_EQ(share.path.find(m_root), std::string::npos) << share.path;
    }
    EXPECT_TRUE(std::any_of(shares.begin(), shares.end(), [](const ViewerFiles::Share& share) {
        return share.path == "/";
    }));
    EXPECT_EQ(home->flags & ViewerFiles::kShareWritable, ViewerFiles::kShareWritable);

    // The totals both sides announce, the tree's top folder among the
    // folders.
    std::vector<Item> items;
    walk(original, "", &items);
    ViewerFiles::Totals totals;
    totals.folders = 1;
    for (const Item& item : items) {
        totals.files += S_ISREG(item.mode);
        totals.folders += S_ISDIR(item.mode);
        totals.links += S_ISLNK(item.mode);
        totals.bytes += item.size;
    }
    auto expectTotals = [&](const ViewerFiles::Totals& counted) {
        EXPECT_EQ(counted.files, totals.files);
        EXPECT_EQ(counted.folders, totals.folders);
        EXPECT_EQ(counted.links, totals.links);
        EXPECT_EQ(counted.bytes, totals.bytes);
    };

    ASSERT_TRUE(files.send(original, home->path)) << diagnostics(viewer);
    expectTotals(files.totals());
    expectSameTree(original, m_home + "/tree");

    std::string fetched = local + "/fetched";
    ASSERT_EQ(mkdir(fetched.c_str(), 0755), 0);
    ASSERT_TRUE(files.fetch(viewerHome + "/tree", fetched)) << diagnostics(viewer);
    expectTotals(files.totals());
    expectSameTree(original, fetched + "/tree");

    // Nothing is overwritten: another tree of the same name is refused at
    // its top.
    std::string other = local + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other + "/tree").c_str(), 0755), 0);
    writeFile(other + "/tree/random.bin", "not the same\n");
    EXPECT_FALSE(files.send(other + "/tree", home->path));
    EXPECT_EQ(files.status(), -8) << viewer.failure();
    EXPECT_EQ(files.statusPath(), viewerHome + "/tree");
    expectSameTree(original, m_home + "/tree");

    // The machine's own files are out of reach: "/etc" is the host root's,
    // which has none, and a host path is read as a place below the root.
    std::string shadow = local + "/shadow";
    ASSERT_EQ(mkdir(shadow.c_str(), 0755), 0);
    EXPECT_FALSE(files.fetch("/etc/shadow", shadow));
    EXPECT_EQ(files.status(), -1) << viewer.failure();
    EXPECT_EQ(files.statusPath(), "/etc/shadow");
    EXPECT_FALSE(files.fetch(m_home + "/tree", shadow));
    EXPECT_EQ(files.status(), -1) << viewer.failure();
    EXPECT_FALSE(files.send(other + "/tree", "/etc"));
    EXPECT_EQ(files.status(), -9) << viewer.failure();
    struct stat status;
    EXPECT_NE(lstat("/etc/tree", &status), 0) << "a send reached the machine's /etc";
    EXPECT_FALSE(files.fetch("/../etc/passwd", shadow));
    EXPECT_EQ(files.status(), -5) << viewer.failure();
    DIR* fetchedNothing = opendir(shadow.c_str());
    ASSERT_TRUE(fetchedNothing);
    int entries = 0;
    while (dirent* entry = readdir(fetchedNothing))
        entries += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    closedir(fetchedNothing);
    EXPECT_EQ(entries, 0);
}

}

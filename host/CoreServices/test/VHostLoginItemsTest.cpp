/*
 * Exercises the login item list on real files in a temporary home folder, with the main thread
 * pumped by the test. The first test writes entries for awkward paths and checks them with the
 * list itself and with two outside readers, then covers changing, losing and removing them. The
 * second lets a plain file write stand for another program and counts the change calls. Each test
 * sets HOME before it creates the list, since the folder is fixed at that moment.
 */
#include "host/CoreServices/VHostLoginItems.h"

#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A fresh home folder inside the test root, set as HOME while it lives.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& name)
    {
        const char* root = getenv("KT_HOST_ROOT");
        m_path = std::string(root ? root : "/tmp") + "/" + name;
        // The result is not checked, so a folder left by an earlier run is used again, with
        // whatever entries it holds.
        mkdir(m_path.c_str(), 0700);
        const char* previous = getenv("HOME");
        m_previous = previous ? previous : "";
        setenv("HOME", m_path.c_str(), 1);
    }
    ~ScopedHome() { setenv("HOME", m_previous.c_str(), 1); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_previous;
};

// Makes a folder, as application bundles are folders; resolve only asks that the path exists.
void touch(const std::string& path)
{
    mkdir(path.c_str(), 0755);
}

}

TEST(VHostLoginItems, EntriesValidateAndReadBackInPython)
{
    ScopedHome home("home-validate");
    std::shared_ptr<VHostLoginItemList> list = VHostLoginItemList::createSessionLoginItems();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->folder(), home.path() + "/.config/autostart");
    std::vector<std::string> paths = {
        home.path() + "/Applications/Kantoro Agent.app",
        home.path() + "/Odd \"quote\" $HOME `x` 100% back\\slash.app",
    };
    for (const std::string& path : paths) {
        touch(home.path() + "/Applications");
        touch(path);
        ASSERT_EQ(list->insertItemAtEnd(path, true), 0) << path;
    }
    // Neither refused path may leave a file behind, which the count of two below confirms. The
    // line break falls under the control characters.
    EXPECT_EQ(list->insertItemAtEnd("relative/path.app", true), VHostLoginItemList::kErrorParameter);
    EXPECT_EQ(list->insertItemAtEnd(home.path() + "/line\nbreak.app", true), VHostLoginItemList::kErrorParameter);

    std::vector<std::shared_ptr<VHostLoginItem>> items = list->snapshot();
    ASSERT_EQ(items.size(), 2u);
    std::vector<std::string> resolved;
    for (const auto& item : items) {
        std::string output;
        // The validator has to succeed and also stay silent, so warnings fail the test too.
        EXPECT_EQ(runTestCommand({ "desktop-file-validate", item->entryPath() }, &output), 0) << output;
        EXPECT_EQ(output, "") << item->entryPath();
        std::string path;
        EXPECT_EQ(list->resolve(*item, &path), 0);
        resolved.push_back(path);
        EXPECT_EQ(list->hideOnLaunch(*item), 1);

        // python3-xdg reads the entry; its Exec, with the string escapes
        // undone first, is unquoted by the rule of the Exec key (inside
        // double quotes a backslash escapes '"', '`', '$' and itself).
        std::string script = "import re, sys\n"
                             "from xdg.DesktopEntry import DesktopEntry\n"
                             "e = DesktopEntry(sys.argv[1])\n"
                             "s = re.sub(r'\\\\(.)', lambda m: {'s': ' ', 'n': '\\n', 't': '\\t', 'r': '\\r'}"
                             ".get(m.group(1), m.group(1)), e.getExec())\n"
                             "assert s[0] == '\"'\n"
                             "out, i = '', 1\n"
                             "while s[i] != '\"':\n"
                             "    if s[i] == '\\\\':\n"
                             "        assert s[i + 1] in '\"`$\\\\'\n"
                             "        i += 1\n"
                             "    out += s[i]\n"
                             "    i += 1\n"
                             "sys.stdout.write(e.getType() + '|' + out.replace('%%', '%') + '|' + e.get('X-KT-HideOnLaunch'))\n";
        std::string python;
        ASSERT_EQ(runTestCommand({ "/usr/bin/python3", "-c", script, item->entryPath() }, &python), 0);
        // The script undoes both layers on its own, so an error made alike in writing and reading
        // would still show here. The "100%" of the second path, for instance, is stored as "100%%"
        // and has to come back with one sign.
        EXPECT_EQ(python, "Application|" + path + "|true");
    }
    // The snapshot is ordered by entry file name and not by path, so both sides are sorted before
    // they are compared.
    std::sort(resolved.begin(), resolved.end());
    std::vector<std::string> expected = paths;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(resolved, expected);

    // The change rewrites the file, so the entry is validated once more afterwards.
    ASSERT_EQ(list->setHideOnLaunch(*items[0], false), 0);
    EXPECT_EQ(list->hideOnLaunch(*items[0]), 0);
    std::string output;
    EXPECT_EQ(runTestCommand({ "desktop-file-validate", items[0]->entryPath() }, &output), 0) << output;

    // A gone target does not resolve; a removed entry neither.
    rmdir(paths[0].c_str());
    int32_t gone = 0;
    // Exactly one target was removed, so one entry fails to resolve and the other still does. The
    // entry files themselves are both still there.
    for (const auto& item : items)
        gone += list->resolve(*item, nullptr) == VHostLoginItemList::kErrorNotFound ? 1 : 0;
    EXPECT_EQ(gone, 1);
    // The item is only a path and outlives its file, so a second removal can be tried and has to
    // report that nothing was found.
    EXPECT_EQ(list->removeItem(*items[1]), 0);
    EXPECT_EQ(list->removeItem(*items[1]), VHostLoginItemList::kErrorNotFound);
    EXPECT_EQ(list->resolve(*items[1], nullptr), VHostLoginItemList::kErrorNotFound);
}

TEST(VHostLoginItems, ChangesOfAnyProgramReachTheMainThread)
{
    ScopedHome home("home-watch");
    std::shared_ptr<VHostLoginItemList> list = VHostLoginItemList::createSessionLoginItems();
    ASSERT_TRUE(list);
    // A plain int is enough, since the handler runs on the main thread, the same one that pumps
    // and reads the counter.
    int changes = 0;
    list->setChangeHandler([&] { ++changes; });
    // Another program writes an entry of its own.
    std::ofstream(list->folder() + "/other.desktop") << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n";
    ASSERT_TRUE(pumpMainThreadUntil([&] { return changes >= 1; }));
    // Creating and closing the file must count once: the watch ignores creation, so only the close
    // is reported.
    EXPECT_FALSE(pumpMainThreadUntil([&] { return changes > 1; }, 0.3));
    std::string path;
    // The program here is unquoted, which takes the other branch of programOfExec than the entries
    // the list writes.
    EXPECT_EQ(list->resolve(*list->snapshot()[0], &path), 0);
    EXPECT_EQ(path, "/bin/true");
    // The foreign entry has no hide key, which is answered with -1 and not with 0.
    EXPECT_EQ(list->hideOnLaunch(*list->snapshot()[0]), -1);
    remove((list->folder() + "/other.desktop").c_str());
    ASSERT_TRUE(pumpMainThreadUntil([&] { return changes >= 2; }));
    // The handler refers to a local variable, so it is taken out before that variable goes away.
    list->setChangeHandler(nullptr);
}

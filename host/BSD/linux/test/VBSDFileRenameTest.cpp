/*
 * Checks that VBSDFile::renameExclusive fails with EEXIST and leaves both files as they were when
 * the destination exists, and that it moves files and symbolic links to free names.
 */
#include "host/BSD/VBSDFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads at most 15 bytes, enough for these one-letter files; the marker for a file that cannot be
// opened keeps it apart from an empty one.
std::string contents(const std::string& path)
{
    char buffer[16] = {};
    int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0)
        return "<missing>";
    ssize_t got = read(descriptor, buffer, sizeof buffer - 1);
    close(descriptor);
    return got > 0 ? std::string(buffer, size_t(got)) : std::string();
}

void put(const std::string& path, const char* text)
{
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_TRUE(file);
    fputs(text, file);
    fclose(file);
}

}

TEST(VBSDFileRename, NeverReplacesTheDestination)
{
    const char* base = getenv("KT_HOST_ROOT");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/rename-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder.data()));
    put(folder + "/a", "a");
    put(folder + "/b", "b");
    // Cleared so that a stale EEXIST cannot pass the check below.
    errno = 0;
    EXPECT_EQ(VBSDFile::renameExclusive((folder + "/a").c_str(), (folder + "/b").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(contents(folder + "/a"), "a");
    EXPECT_EQ(contents(folder + "/b"), "b");
    // A dangling link is something there too; a link moves as itself.
    ASSERT_EQ(symlink("nowhere", (folder + "/link").c_str()), 0);
    EXPECT_EQ(VBSDFile::renameExclusive((folder + "/a").c_str(), (folder + "/link").c_str()), -1);
    EXPECT_EQ(VBSDFile::renameExclusive((folder + "/link").c_str(), (folder + "/moved").c_str()), 0);
    struct stat status;
    // lstat looks at the link itself; stat would follow it to a target that does not exist and
    // fail.
    ASSERT_EQ(lstat((folder + "/moved").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(VBSDFile::renameExclusive((folder + "/a").c_str(), (folder + "/c").c_str()), 0);
    EXPECT_EQ(contents(folder + "/c"), "a");
    // By now a has become c and link has become moved; rmdir needs the folder empty.
    for (const char* name : { "/b", "/c", "/moved" })
        unlink((folder + name).c_str());
    rmdir(folder.c_str());
}

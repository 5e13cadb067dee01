/*
 * Checks the folder lookups with chosen environment variables, and those that depend on the
 * machine against the user database and the file system. A null value in VScopedEnvironment stands
 * for a variable that is not set. The expected folders need not exist, since the lookups only
 * build names.
 */
#include "host/Foundation/VHostDirectories.h"

#include "host/Foundation/test/VScopedEnvironment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(VHostDirectories, UserFoldersLieUnderHome)
{
    // The double and the trailing slash have to vanish before a folder name is appended.
    VScopedEnvironment environment { { "HOME", "/home//tester/" } };
    EXPECT_EQ(VHostDirectories::homeDirectory(), "/home/tester");
    struct Case {
        VHostUserDirectory kind;
        const char* expected;
    } cases[] = {
        { VHostUserDirectory::documents, "/home/tester/Documents" },
        { VHostUserDirectory::desktop, "/home/tester/Desktop" },
        { VHostUserDirectory::downloads, "/home/tester/Downloads" },
        { VHostUserDirectory::library, "/home/tester/Library" },
        { VHostUserDirectory::caches, "/home/tester/Library/Caches" },
        { VHostUserDirectory::applicationSupport, "/home/tester/Library/Application Support" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VHostDirectories::userDirectory(c.kind), c.expected);

    // Set while the first value is still in scope, so it replaces that one until the test ends.
    // The root already ends in a slash, and the result must not begin with two.
    VScopedEnvironment rootHome { { "HOME", "/" } };
    EXPECT_EQ(VHostDirectories::userDirectory(VHostUserDirectory::library), "/Library");
}

TEST(VHostDirectories, WithoutHomeTheUserDatabaseAnswers)
{
    const passwd* entry = getpwuid(getuid());
    // The test needs a user whose entry holds an absolute path, and stops here without one.
    ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0] == '/');
    // getpwuid returns storage that a later lookup may overwrite, so the path is copied before the
    // code under test runs.
    std::string expected = entry->pw_dir;
    // Mirrors the trimming of trailing slashes and leaves a lone "/" as it is.
    while (expected.size() > 1 && expected.back() == '/')
        expected.pop_back();
    VScopedEnvironment environment { { "HOME", nullptr } };
    EXPECT_EQ(VHostDirectories::homeDirectory(), expected);
    EXPECT_EQ(VHostDirectories::userDatabaseHomeDirectory(), expected);
    // With the root as home the prefix is empty, which gives "/Documents" and not "//Documents".
    EXPECT_EQ(VHostDirectories::userDirectory(VHostUserDirectory::documents),
        (expected == "/" ? "" : expected) + "/Documents");
}

TEST(VHostDirectories, TemporaryFolderFromTheEnvironment)
{
    {
        VScopedEnvironment environment { { "TMPDIR", "/var/tmp/user/" } };
        EXPECT_EQ(VHostDirectories::temporaryDirectory(), "/var/tmp/user");
    }
    VScopedEnvironment environment { { "TMPDIR", nullptr } };
    // No default such as /tmp is filled in; the caller gets an empty string and has to choose.
    EXPECT_EQ(VHostDirectories::temporaryDirectory(), "");
}

TEST(VHostDirectories, ExecutablePathNamesThisProgram)
{
    std::string path = VHostDirectories::executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // The path differs from build to build, so its properties are checked instead: absolute,
    // naming a regular file, and executable by its owner.
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(info.st_mode & S_IXUSR);
}

// The root survives in both spellings, a relative path stays relative, and an empty path stays
// empty instead of becoming "/".
TEST(VHostDirectories, NormalizesDirectoryPaths)
{
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        { "/", "/" },
        { "//", "/" },
        { "/a//b///c/", "/a/b/c" },
        { "relative/", "relative" },
        { "", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VHostDirectories::normalizedDirectoryPath(c.path), c.expected) << c.path;
}

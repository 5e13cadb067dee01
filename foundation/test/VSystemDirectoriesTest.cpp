/*
 * Checks the folder paths that VSystemDirectories reports by steering HOME and TMPDIR and
 * comparing the answers as plain strings. A VScopedEnvironment has to be declared before the
 * lookups that depend on it, and stay in scope while they run. Tests that need a home use their
 * own name below VHostSettings::root(), so that folders made by one don't show up in another. The
 * lookups are expected to leave the disk alone, except for the application support folder, which
 * is made on demand.
 */
#include "foundation/system/VSystemDirectoriesApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/Foundation/VHostDirectories.h"
#include "host/Foundation/test/VScopedEnvironment.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// A null string becomes "<null>", so a missing path fails a comparison with readable text instead
// of being dereferenced.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

// False also covers a path that doesn't exist, because stat fails on it.
bool isDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A home directory of its own under the test's host root.
std::string makeHome(const char* name)
{
    std::string home = VHostSettings::root() + "/" + name;
    // mkdir makes one level only, so the host root has to exist before this runs.
    mkdir(home.c_str(), 0700);
    return home;
}

}

TEST(VSystemDirectories, EachCallMakesANewRegisteredInstance)
{
    VSmartPtr<VSystemDirectories> first = VSystemDirectories::systemDirectories();
    VSmartPtr<VSystemDirectories> second = VSystemDirectories::systemDirectories();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Both instances are still held here, so different addresses really mean two objects; had the
    // first been released, its address could have been reused.
    EXPECT_NE(first.get(), second.get());
    EXPECT_STREQ(first->className(), "VSystemDirectoriesApple");
}

TEST(VSystemDirectories, UserFoldersUnderAFixedHome)
{
    std::string home = makeHome("home-folders");
    VScopedEnvironment environment { { "HOME", home.c_str() }, { "TMPDIR", nullptr } };
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    ASSERT_TRUE(directories);
    // The paths are looked up while this table is being initialised, so the environment above must
    // already be in place. The last row doesn't follow HOME: it is compared with the home folder
    // from the user database.
    struct Case {
        const char* name;
        VSmartPtr<VString> path;
        std::string expected;
    } cases[] = {
        { "home", directories->homeDirectory(), home },
        { "documents", directories->documentsDirectory(), home + "/Documents" },
        { "documents with slash", directories->documentsPathWithSlash(), home + "/Documents/" },
        { "desktop", directories->desktopDirectory(), home + "/Desktop" },
        { "downloads", directories->downloadsDirectory(), home + "/Downloads" },
        { "logs", directories->logsDirectory(), home + "/Library/Logs" },
        { "caches", directories->cachesDirectory(), home + "/Library/Caches" },
        { "temporary", directories->temporaryDirectory(), hostPath("/tmp") },
        { "volumes", directories->volumesDirectory(), hostPath("/Volumes") },
        { "real home", directories->realHomeDirectory(), VHostDirectories::userDatabaseHomeDirectory() },
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(c.path), c.expected) << c.name;

    // These three folders are reported as null even though a home is set.
    EXPECT_FALSE(directories->musicDirectory());
    EXPECT_FALSE(directories->picturesDirectory());
    EXPECT_FALSE(directories->moviesDirectory());
    // Looking does not create anything.
    EXPECT_FALSE(isDirectory(home + "/Library"));
}

TEST(VSystemDirectories, TemporaryFolderIsNeverEmpty)
{
    // One object serves both settings below and must give two answers, so TMPDIR can't be read
    // once at creation and kept.
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    {
        VScopedEnvironment environment { { "TMPDIR", "/var/tmp/kt-user/" } };
        // The trailing slash of the variable is dropped.
        EXPECT_EQ(text(directories->temporaryDirectory()), "/var/tmp/kt-user");
    }
    VScopedEnvironment environment { { "TMPDIR", "" } };
    EXPECT_EQ(text(directories->temporaryDirectory()), hostPath("/tmp"));
}

TEST(VSystemDirectories, ApplicationSupportFolderIsCreatedOnce)
{
    std::string home = makeHome("home-support");
    VScopedEnvironment environment { { "HOME", home.c_str() } };
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    std::string expected = home + "/Library/Application Support/com.example.agent";
    // Without this check the isDirectory test after the call would prove nothing.
    ASSERT_FALSE(isDirectory(expected));
    // The home was made empty, so this one call has to create Library, Application Support and the
    // innermost folder.
    EXPECT_EQ(text(directories->applicationSupportDirectory(VString::stringWithCString("com.example.agent"))),
        expected);
    EXPECT_TRUE(isDirectory(expected));
    // The folder exists by now, and that must count as success and give the same path.
    EXPECT_EQ(text(directories->applicationSupportDirectory(VString::stringWithCString("com.example.agent"))),
        expected);
}

TEST(VSystemDirectories, ApplicationSupportFolderThatCannotBeMade)
{
    // A home that is a file has no folders below it.
    std::string home = VHostSettings::root() + "/home-is-a-file";
    FILE* file = fopen(home.c_str(), "w");
    ASSERT_TRUE(file);
    fclose(file);
    VScopedEnvironment environment { { "HOME", home.c_str() } };
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    // Library can't be created below a regular file, so the result is null and not a path that
    // leads nowhere.
    EXPECT_FALSE(directories->applicationSupportDirectory(VString::stringWithCString("com.example.agent")));
    EXPECT_FALSE(directories->applicationSupportDirectory(VSmartPtr<VString>()));
}

TEST(VSystemDirectories, BundleFolders)
{
    VSmartPtr<VSystemDirectories> directories = VSystemDirectories::systemDirectories();
    std::string executable = text(directories->executablePath());
    EXPECT_EQ(executable, VHostDirectories::executablePath());
    // This ties the test to the file name of its own binary. Without any slash, rfind gives npos,
    // and npos + 1 wraps to 0, which would keep the whole string.
    EXPECT_EQ(executable.substr(executable.rfind('/') + 1), "foundation_tests");
    std::string resources = text(directories->resourcesPathWithSlash());
    // back() on an empty string is undefined, so the test has to stop here if nothing came back.
    ASSERT_FALSE(resources.empty());
    EXPECT_EQ(resources.back(), '/');
}

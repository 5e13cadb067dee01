/*
 * Exercises VBSDFile's birth time, extended attribute and lock flag calls on a real file. The
 * fixture makes a new folder with one empty file for each test and removes it afterwards, so the
 * tests share no state. A test that depends on the file system or on privileges skips itself when
 * they are lacking. Results are compared with plain Linux calls such as lstat and getxattr, and
 * failures are told apart by errno.
 */
#include "host/BSD/VBSDFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class VBSDFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* base = getenv("TMPDIR");
        m_folder = std::string(base && *base ? base : "/tmp") + "/kt-bsd-XXXXXX";
        // mkdtemp replaces the X's in place, so m_folder is the real path only from here on and
        // m_file has to be built after it.
        ASSERT_NE(mkdtemp(m_folder.data()), nullptr);
        m_file = m_folder + "/item";
        int descriptor = open(m_file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
    }

    void TearDown() override
    {
        // The files go first because rmdir only removes an empty folder; where a test made no
        // copy, this unlink fails and the result is ignored.
        unlink((m_folder + "/copy").c_str());
        unlink(m_file.c_str());
        rmdir(m_folder.c_str());
    }

    // Extended attributes need a file system that keeps the user name space.
    bool attributesSupported()
    {
        // Any failure counts as unsupported, and the probe is removed so that it does not show up
        // among a test's own attributes.
        if (setxattr(m_file.c_str(), "user.kt.probe", "1", 1, 0) == 0) {
            removexattr(m_file.c_str(), "user.kt.probe");
            return true;
        }
        return false;
    }

    std::string m_folder;
    std::string m_file;
};

TEST_F(VBSDFileTest, BirthTimeIsNearTheStatusTimesOrAbsent)
{
    int64_t seconds = 0;
    // Starts out of range, so the checks below fail if a successful call leaves it unset.
    int64_t nanoseconds = -1;
    struct stat status;
    ASSERT_EQ(lstat(m_file.c_str(), &status), 0);
    if (!VBSDFile::birthTime(m_file.c_str(), seconds, nanoseconds)) {
        EXPECT_EQ(errno, ENODATA);
        GTEST_SKIP() << "the file system keeps no birth time";
    }
    EXPECT_LE(seconds, status.st_mtim.tv_sec);
    // SetUp made the file moments ago and wrote nothing to it, so its birth can precede the
    // modification time by a few seconds at most.
    EXPECT_GE(seconds, status.st_mtim.tv_sec - 5);
    EXPECT_GE(nanoseconds, 0);
    EXPECT_LT(nanoseconds, 1000000000);
    EXPECT_FALSE(VBSDFile::birthTime((m_folder + "/missing").c_str(), seconds, nanoseconds));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VBSDFileTest, FlatNamesLiveInTheUserNamespace)
{
    if (!attributesSupported())
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(VBSDFile::setExtendedAttribute(m_file.c_str(), "com.example.tag", "blue", 4), 0);
    char buffer[16] = {};
    // Read back with the plain call to show that the flat name is stored with the user prefix in
    // front.
    ASSERT_EQ(getxattr(m_file.c_str(), "user.com.example.tag", buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "blue");
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(VBSDFile::extendedAttribute(m_file.c_str(), "com.example.tag", buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "blue");
    // Two bytes cannot hold the four of the value: the call has to fail, not cut it short.
    EXPECT_EQ(VBSDFile::extendedAttribute(m_file.c_str(), "com.example.tag", buffer, 2), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(VBSDFile::extendedAttribute(m_file.c_str(), "com.example.none", buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(VBSDFile::setExtendedAttribute(nullptr, "x", "", 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(VBSDFileTest, CopyCarriesEveryAttribute)
{
    if (!attributesSupported())
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(VBSDFile::setExtendedAttribute(m_file.c_str(), "one", "1", 1), 0);
    ASSERT_EQ(VBSDFile::setExtendedAttribute(m_file.c_str(), "empty", "", 0), 0);
    std::string large(70000, 'x');
    // The result is kept and not asserted, since a file system may refuse 70000 bytes; the copy is
    // checked only if they were stored.
    int largeResult = VBSDFile::setExtendedAttribute(m_file.c_str(), "large", large.data(), large.size());
    std::string copy = m_folder + "/copy";
    int source = open(m_file.c_str(), O_RDONLY);
    int destination = open(copy.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(source, 0);
    ASSERT_GE(destination, 0);
    EXPECT_EQ(VBSDFile::copyExtendedAttributes(source, destination), 0);
    close(source);
    close(destination);
    char buffer[8] = {};
    EXPECT_EQ(VBSDFile::extendedAttribute(copy.c_str(), "one", buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], '1');
    EXPECT_EQ(VBSDFile::extendedAttribute(copy.c_str(), "empty", buffer, sizeof buffer), 0);
    if (largeResult == 0) {
        EXPECT_EQ(VBSDFile::extendedAttribute(copy.c_str(), "large", nullptr, 0), ssize_t(large.size()));
    }
}

TEST_F(VBSDFileTest, ClearLockFlagsLeavesAnUnlockedItemAsItIs)
{
    EXPECT_EQ(VBSDFile::clearLockFlags(m_file.c_str()), 0);
    EXPECT_EQ(VBSDFile::clearLockFlags(m_folder.c_str()), 0);
    EXPECT_EQ(VBSDFile::clearLockFlags((m_folder + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VBSDFileTest, ClearLockFlagsUnlocksAnImmutableFile)
{
    int descriptor = open(m_file.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    int flags = 0;
    // The flags are read first and the immutable bit is added to them, so the file's other flags
    // are kept; if the read fails, nothing is set.
    bool locked = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0
        && (flags |= FS_IMMUTABLE_FL, ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0);
    close(descriptor);
    if (!locked)
        GTEST_SKIP() << "setting the immutable flag needs privileges";
    EXPECT_LT(open(m_file.c_str(), O_WRONLY), 0);
    // TearDown depends on this too, as an immutable file cannot be unlinked.
    EXPECT_EQ(VBSDFile::clearLockFlags(m_file.c_str()), 0);
    descriptor = open(m_file.c_str(), O_WRONLY);
    EXPECT_GE(descriptor, 0);
    if (descriptor >= 0)
        close(descriptor);
}

}

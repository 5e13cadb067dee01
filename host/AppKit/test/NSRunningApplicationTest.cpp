#include "host/AppKit/NSRunningApplication.h"

#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The folder is shared by every user: a file another user planted under a
// process's name is not taken, or that user could hold the process's lock.
TEST(NSRunningApplicationTest, AFilePlantedByAnotherUserIsNotTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another user's file needs root";
    for (bool planted : { true, false }) {
        pid_t child = fork();
        if (child == 0) {
            // The test process may have registered itself already (an
            // earlier test's application did): the child starts afresh.
            NSRunningApplication::forgetRegistrationForTesting();
            std::string folder = hostPath(NSRunningApplication::kFolder);
            mkdir(hostPath("/tmp").c_str(), 0777);
            mkdir(folder.c_str(), 01777);
            if (planted) {
                std::string path = folder + "/com.example.planted@" + std::to_string(getpid());
                int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (descriptor < 0 || fchown(descriptor, 65534, 65534) != 0)
                    _exit(2);
                close(descriptor);
            }
            _exit(NSRunningApplication::registerCurrentApplication("com.example.planted") ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), planted ? 1 : 0) << planted;
    }
}

// A process makes its file and then locks it: a reader between the two must
// not take the file for an ended process's and remove it, or the process,
// once registered, is never counted. The child makes and locks its file by
// hand, in those two steps, so that the reader can come between them.
TEST(NSRunningApplicationTest, AFileNotYetLockedStaysWhileItsProcessLives)
{
    const std::string identifier = "com.example.starting";
    std::string folder = hostPath(NSRunningApplication::kFolder);
    mkdir(hostPath("/tmp").c_str(), 0777);
    mkdir(folder.c_str(), 01777);
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t child = fork();
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        std::string path = folder + "/" + identifier + "@" + std::to_string(getpid());
        int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        char step = 0;
        if (descriptor < 0 || write(fromChild[1], "m", 1) != 1 || read(toChild[0], &step, 1) != 1
            || flock(descriptor, LOCK_EX | LOCK_NB) != 0 || write(fromChild[1], "l", 1) != 1)
            _exit(1);
        // Holds the lock until the test lets it go.
        (void)read(toChild[0], &step, 1);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(toChild[0]);
    close(fromChild[1]);
    std::string path = folder + "/" + identifier + "@" + std::to_string(child);
    char step = 0;
    ASSERT_EQ(read(fromChild[0], &step, 1), 1);
    // Made, not locked yet: not counted, and left in place.
    EXPECT_TRUE(NSRunningApplication::runningApplicationsWithBundleIdentifier(identifier).empty());
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_EQ(read(fromChild[0], &step, 1), 1);
    EXPECT_EQ(NSRunningApplication::runningApplicationsWithBundleIdentifier(identifier), std::vector<pid_t> { child });
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fromChild[0]);
    // Ended: not counted, and its file goes.
    EXPECT_TRUE(NSRunningApplication::runningApplicationsWithBundleIdentifier(identifier).empty());
    EXPECT_NE(stat(path.c_str(), &info), 0);
}

}

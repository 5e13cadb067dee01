#include "host/AppKit/NSRunningApplication.h"

#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}

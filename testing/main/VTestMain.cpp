#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

std::string makeTemporaryRoot()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kt-test-root-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        exit(2);
    }
    return pattern;
}

}

int main(int argc, char** argv)
{
    // As the programs do at start-up: a write to a closed socket answers an
    // error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    std::string temporaryRoot;
    const char* given = getenv("KT_HOST_ROOT");
    if (!given || !*given) {
        temporaryRoot = makeTemporaryRoot();
        setenv("KT_HOST_ROOT", temporaryRoot.c_str(), 1);
    }
    // Tests and the programs they start keep the headless widget tree even
    // under a display of theirs; a test that draws starts the bridge itself.
    setenv("KT_HOST_HEADLESS", "1", 0);
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (!temporaryRoot.empty())
        nftw(temporaryRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return result;
}

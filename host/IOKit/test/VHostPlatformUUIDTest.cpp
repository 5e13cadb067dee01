/*
 * Checks the conversion of /etc/machine-id to a UUID by writing sample contents below a temporary
 * machine root and comparing the result, with "" expected for unusable input.
 */
#include "host/IOKit/VHostPlatformUUID.h"

#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

TEST(VHostPlatformUUIDTest, MachineIdBecomesUpperCaseGroups)
{
    std::string machine = VHostSettings::root() + "/machine";
    mkdir(machine.c_str(), 0755);
    mkdir((machine + "/etc").c_str(), 0755);
    VHostSettings::setMachineRootForTesting(machine);
    const struct {
        const char* content;
        const char* uuid;
    } cases[] = {
        { "0123456789abcdef0123456789ABCDEF\n", "01234567-89AB-CDEF-0123-456789ABCDEF" },
        { "  fedcba98765432100123456789abcdef", "FEDCBA98-7654-3210-0123-456789ABCDEF" },
        { "0123456789abcdef\n", "" },
        { "0123456789abcdef0123456789abcdeg\n", "" },
        { "", "" },
    };
    for (const auto& entry : cases) {
        // The temporary stream closes at the end of the statement, so the contents are on disk
        // before they are read.
        std::ofstream(machine + "/etc/machine-id") << entry.content;
        EXPECT_EQ(VHostPlatformUUID::platformUUID(), entry.uuid) << entry.content;
    }
    // A missing file must give the same result as an empty one.
    remove((machine + "/etc/machine-id").c_str());
    EXPECT_EQ(VHostPlatformUUID::platformUUID(), "");
    VHostSettings::setMachineRootForTesting("");
}

}

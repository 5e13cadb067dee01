/*
 * Checks three things about switching launchd jobs on and off: who may do it, what is stored, and
 * how the test double records attempts. The first two tests pass null to setForTesting and delete
 * the disabled-jobs file, so they start from a known state and work on a real file. The third
 * installs a fake and reads its call log. The installed object is shared by the whole process, so
 * each test sets it before calling current.
 */
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "host/ServiceManagement/fake/VHostServiceManagementFake.h"

#include "host/Security/Authorization/VHostAuthorization.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kJob[] = "com.apple.screensharing";

}

TEST(VHostServiceManagementTest, StateChangesOnlyWithTheGrantedRight)
{
    VHostServiceManagement::setForTesting(nullptr);
    unlink(VHostServiceManagement::disabledJobsPath().c_str());
    auto management = VHostServiceManagement::current();
    EXPECT_FALSE(management->jobIsEnabled(kVHostSMDomainSystemLaunchd, kJob));

    std::string error;
    // Without root, a null authorization must be refused with an error text. Root would succeed
    // here, as the next test expects, and would spoil the later check that nothing changed.
    if (geteuid() != 0) {
        EXPECT_FALSE(management->jobSetEnabled(kVHostSMDomainSystemLaunchd, kJob, nullptr, true, &error));
        EXPECT_FALSE(error.empty());
    }
    // An authorization for some other right is refused whoever runs the test, root included.
    VHostAuthorization other("system.preferences", "admin");
    EXPECT_FALSE(management->jobSetEnabled(kVHostSMDomainSystemLaunchd, kJob, &other, true, &error));
    VHostAuthorization granted(kVHostSMModifyRight, "admin");
    // The right authorization does not help in a domain other than the system one.
    EXPECT_FALSE(management->jobSetEnabled("kSMDomainUserLaunchd", kJob, &granted, true, &error));
    EXPECT_FALSE(management->jobIsEnabled(kVHostSMDomainSystemLaunchd, kJob));

    ASSERT_TRUE(management->jobSetEnabled(kVHostSMDomainSystemLaunchd, kJob, &granted, true, &error)) << error;
    EXPECT_TRUE(management->jobIsEnabled(kVHostSMDomainSystemLaunchd, kJob));
    // Enabling is per label, so a job that was not named stays off.
    EXPECT_FALSE(management->jobIsEnabled(kVHostSMDomainSystemLaunchd, "com.apple.other"));
    struct stat info {};
    ASSERT_EQ(stat(VHostServiceManagement::disabledJobsPath().c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: the owner may
    // write, others may read.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(info.st_uid, geteuid());

    // Another process's change is seen at the next query.
    ASSERT_TRUE(VHostServiceManagement::writeJobState(kJob, false));
    EXPECT_FALSE(management->jobIsEnabled(kVHostSMDomainSystemLaunchd, kJob));
}

TEST(VHostServiceManagementTest, RootNeedsNoAuthorization)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    VHostServiceManagement::setForTesting(nullptr);
    unlink(VHostServiceManagement::disabledJobsPath().c_str());
    auto management = VHostServiceManagement::current();
    std::string error;
    ASSERT_TRUE(management->jobSetEnabled(kVHostSMDomainSystemLaunchd, kJob, nullptr, true, &error)) << error;
    EXPECT_TRUE(management->jobIsEnabled(kVHostSMDomainSystemLaunchd, kJob));
    // Still only the system domain.
    EXPECT_FALSE(management->jobSetEnabled("kSMDomainUserLaunchd", kJob, nullptr, true, &error));
}

TEST(VHostServiceManagementTest, TheFakeRecordsAndFails)
{
    auto fake = std::make_shared<VHostServiceManagementFake>();
    VHostServiceManagement::setForTesting(fake);
    // The preset answer lets the query below return true without any successful change.
    fake->setEnabled(true);
    EXPECT_TRUE(VHostServiceManagement::current()->jobIsEnabled(kVHostSMDomainSystemLaunchd, kJob));
    VHostAuthorization granted(kVHostSMModifyRight, "admin");
    std::string error;
    // The fake refuses even a granted right, yet still logs the attempt with its label, wanted
    // state and whether it was authorized.
    EXPECT_FALSE(VHostServiceManagement::current()->jobSetEnabled(kVHostSMDomainSystemLaunchd, kJob, &granted,
        false, &error));
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(fake->calls()[0].label, kJob);
    EXPECT_FALSE(fake->calls()[0].enabled);
    EXPECT_TRUE(fake->calls()[0].authorized);
    // The one jobIsEnabled call is counted; the jobSetEnabled call is not.
    EXPECT_EQ(fake->queries(), 1);
    // Removes the fake so that it does not leak into tests that run later in this process.
    VHostServiceManagement::setForTesting(nullptr);
}

/*
 * Checks the user directory against the real system: the tests add accounts, which needs root, and
 * skip themselves otherwise. Password results are compared with those of pamtester, group lists
 * with python3, and account properties with id and chage, so the expected values come from outside
 * the code under test. The last test looks at the test accounts themselves, and at the sweep that
 * removes those whose maker has ended.
 */
#include "host/OpenDirectory/VHostOpenDirectory.h"

#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// pamtester with the product's service file through pam_wrapper; 0 when it
// authenticated and checked the account.
int pamtester(const std::string& user, const std::string& password)
{
    // The values follow the script as arguments, so the shell never parses them as code: $0 is the
    // folder, $1 the service, $2 the user and $3 the password, which printf feeds to pamtester as
    // one line.
    std::string folder = VHostOpenDirectory::pamConfigurationFolder();
    std::string script = "printf '%s\\n' \"$3\" | LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 "
                         "PAM_WRAPPER_SERVICE_DIR=\"$0\" pamtester \"$1\" \"$2\" authenticate acct_mgmt";
    return runTestCommand({ "/bin/sh", "-c", script, folder, VHostOpenDirectory::pamService(), user, password });
}

}

TEST(VHostOpenDirectoryTest, PasswordsAreCheckedByPAMAsPamtesterDoes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    VTestUser user("od", "s3cret-Pass");
    ASSERT_TRUE(user.made());
    using Check = VHostOpenDirectory::PasswordCheck;
    // An unknown user is expected as Refused, like a wrong password; Failed would mean that PAM
    // did not start.
    struct Case {
        std::string name;
        std::string password;
        Check expected;
    } cases[] = {
        { user.name(), user.password(), Check::Verified },
        { user.name(), "wrong", Check::Refused },
        { user.name(), "", Check::Refused },
        { "ktnosuchuser", "s3cret-Pass", Check::Refused },
    };
    for (const Case& test : cases) {
        Check check = VHostOpenDirectory::verifyPassword(test.name, test.password);
        EXPECT_EQ(int(check), int(test.expected)) << test.name << " " << test.password;
        if (!test.password.empty()) {
            // Both sides have to agree on success, whichever way the case goes.
            EXPECT_EQ(pamtester(test.name, test.password) == 0, check == Check::Verified) << test.name;
        }
    }
    // The service file holds the rules without nullok.
    std::string rules = readTestFile(VHostOpenDirectory::pamConfigurationFolder() + "/" + VHostOpenDirectory::pamService());
    // Read after the checks, as verifyPassword writes the file when it is missing.
    EXPECT_EQ(rules, VHostOpenDirectory::defaultServiceRules());
    EXPECT_EQ(rules.find("nullok"), std::string::npos);
}

TEST(VHostOpenDirectoryTest, RecordsGroupsAndAdministrators)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    VTestUser plain("odp", "pw-one");
    VTestUser admin("oda", "pw-two", true);
    ASSERT_TRUE(plain.made() && admin.made());

    VHostODUserRecord record;
    ASSERT_TRUE(VHostOpenDirectory::copyUserRecord(plain.name(), &record));
    EXPECT_GE(record.uid, 1000u);
    // The name stops at the first comma of the account's comment field.
    EXPECT_EQ(record.realName, "KT Test odp");
    VHostODUserRecord byID;
    ASSERT_TRUE(VHostOpenDirectory::copyUserRecordByID(record.uid, &byID));
    EXPECT_EQ(byID.name, plain.name());
    // System accounts are not users of the directory; root is.
    EXPECT_FALSE(VHostOpenDirectory::copyUserRecord("daemon", &byID));
    // Its id lies above 1000, so it is the exception for nobody that keeps it out, while "daemon"
    // falls to the lower limit.
    EXPECT_FALSE(VHostOpenDirectory::copyUserRecord("nobody", &byID));
    EXPECT_TRUE(VHostOpenDirectory::copyUserRecord("root", &byID));

    std::vector<std::string> names;
    for (const VHostODUserRecord& user : VHostOpenDirectory::userRecords())
        names.push_back(user.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "root"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), plain.name()), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "daemon"), names.end());

    // Starts as true, so the check below shows that the call wrote false.
    bool member = true;
    ASSERT_TRUE(VHostOpenDirectory::isAdministrator(plain.name(), &member));
    EXPECT_FALSE(member);
    ASSERT_TRUE(VHostOpenDirectory::isAdministrator(admin.name(), &member));
    EXPECT_TRUE(member);
    // An unknown user is told apart from one who is no administrator by the return value, not by
    // member.
    EXPECT_FALSE(VHostOpenDirectory::isAdministrator("ktnosuchuser", &member));

    // The groups equal python3's os.getgrouplist, primary first.
    ASSERT_TRUE(VHostOpenDirectory::copyUserRecord(admin.name(), &record));
    std::vector<uint32_t> groups;
    ASSERT_TRUE(VHostOpenDirectory::groupsOfUser(record.name, record.gid, &groups));
    std::string output;
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import os,pwd,sys\n"
                  "p=pwd.getpwnam(sys.argv[1])\n"
                  "g=os.getgrouplist(p.pw_name,p.pw_gid)\n"
                  "print(' '.join(str(x) for x in [p.pw_gid]+sorted(set(g)-{p.pw_gid})))\n",
                  admin.name() },
                  &output),
        0);
    // The order after the primary group is not promised, so the rest is sorted here and in the
    // script; the first element stays out of the sort.
    std::vector<uint32_t> sorted(groups.begin() + 1, groups.end());
    std::sort(sorted.begin(), sorted.end());
    std::string ours = std::to_string(groups[0]);
    for (uint32_t gid : sorted)
        ours += " " + std::to_string(gid);
    EXPECT_EQ(ours + "\n", output);
}

// The accounts the tests make are harmless should they outlive a test: an
// administrator is one to the host layer through "admin" and in no group
// that the system's sudo honours, every account expires, and an account
// whose maker is gone is swept away.
TEST(VHostOpenDirectoryTest, TestAccountsCannotOutliveTheirUseAsAThreat)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    {
        VTestUser admin("odx", "pw-three", true);
        ASSERT_TRUE(admin.made());
        bool member = false;
        ASSERT_TRUE(VHostOpenDirectory::isAdministrator(admin.name(), &member));
        EXPECT_TRUE(member);
        std::string groups;
        // The id command lists the group names, primary and supplementary, as the system sees
        // them.
        ASSERT_EQ(runTestCommand({ "/usr/bin/id", "-nG", admin.name() }, &groups), 0);
        EXPECT_EQ(groups.find("sudo"), std::string::npos) << groups;
        std::string aging;
        ASSERT_EQ(runTestCommand({ "/usr/bin/chage", "-l", admin.name() }, &aging), 0);
        // Searches for the line chage prints for an account without an end date; its absence means
        // that an expiry is set.
        EXPECT_EQ(aging.find("Account expires\t\t\t\t\t\t: never"), std::string::npos) << aging;
    }
    // An account left by a process that has ended.
    pid_t gone = fork();
    // The child leaves by _exit, so it runs none of the test program's exit handlers.
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    int status = 0;
    // Until it is waited for, the ended child stays in the process table and its id would still
    // look alive.
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    // The remainder keeps the number to five digits: process 1234567 gives "ktleft34567".
    std::string name = "ktleft" + std::to_string(getpid() % 100000);
    // Built by hand, as VTestUser would name this living process as the maker. The maker's id goes
    // behind the commas, outside the full name.
    ASSERT_EQ(runTestCommand({ "/usr/sbin/useradd", "-M", "-c", "KT Test left,,,,maker " + std::to_string(gone), name }),
        0);
    VTestUser alive("odl", "pw-four");
    ASSERT_TRUE(alive.made());
    VTestUser::sweep();
    VHostODUserRecord record;
    EXPECT_FALSE(VHostOpenDirectory::copyUserRecord(name, &record));
    // The account of a live maker stays.
    EXPECT_TRUE(VHostOpenDirectory::copyUserRecord(alive.name(), &record));
    // Removes the account should the sweep have missed it; after a good sweep the command fails,
    // so its result is ignored.
    runTestCommand({ "/usr/sbin/userdel", name });
}

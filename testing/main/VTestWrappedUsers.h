#pragma once

#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Accounts that only one test process sees: the test runs again in a child
// under nss_wrapper and pam_wrapper, whose user and group files and password
// table (pam_matrix) lie in a private folder, so that the directory look-ups
// and the PAM checks of the code under test find accounts that the machine
// never had. Nothing needs root and nothing is left behind should the test
// crash. VTestUser makes its accounts here while the process runs wrapped.
//
// The wrappers reach what the process itself looks up; a program the test
// starts sees them too unless it is set-id (su, chpasswd), which drops the
// preloaded libraries. One test thread.
class VTestWrappedUsers {
public:
    // Whether this process runs under the wrappers.
    static bool active() { return !folder().empty(); }

    // Runs the test that is running now once more, alone, in a child under
    // the wrappers, with the given PAM service checking against the
    // password table; true when the child passed. Its output goes to the
    // test's own output.
    static bool runCurrentTestWrapped(const std::string& pamService)
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (!info)
            return false;
        char made[] = "/tmp/kt-wrapped-XXXXXX";
        if (!mkdtemp(made))
            return false;
        std::string where = made;
        // Every account and group of the machine stays known; only "admin"
        // is the wrapped process's own.
        std::ifstream passwd("/etc/passwd");
        std::ofstream(where + "/passwd") << passwd.rdbuf();
        std::ifstream groups("/etc/group");
        std::ofstream kept(where + "/group");
        for (std::string line; std::getline(groups, line);) {
            if (line.rfind("admin:", 0) != 0)
                kept << line << "\n";
        }
        kept << "admin:x:" << kAdminGroupID << ":\n";
        kept.close();
        std::ofstream(where + "/passdb") << "";
        mkdir((where + "/pam").c_str(), 0700);
        std::ofstream(where + "/pam/" + pamService)
            << "auth required " << kMatrixModule << " passdb=" << where << "/passdb\n"
            << "account required " << kMatrixModule << " passdb=" << where << "/passdb\n";
        // What PAM falls back on for every other service: nothing passes.
        std::ofstream(where + "/pam/other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
        char program[4096] = {};
        if (readlink("/proc/self/exe", program, sizeof program - 1) <= 0)
            return false;
        const char* sanitizer = getenv("ASAN_OPTIONS");
        std::string filter = std::string(info->test_suite_name()) + "." + info->name();
        std::string log = where + "/output.log";
        bool passed = false;
        {
            // NOTE: the address sanitizer wants its runtime first among the
            // libraries, and the wrappers are preloaded before it; nor does
            // it allow the deep binding the wrappers open the real libraries
            // with, which they leave out when told (pam_wrapper reads the
            // name of uid_wrapper's setting).
            VTestChildProcess child({ program, "--gtest_filter=" + filter },
                { "LD_PRELOAD=libpam_wrapper.so:libnss_wrapper.so",
                    std::string("ASAN_OPTIONS=") + (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "")
                        + "verify_asan_link_order=0",
                    "NSS_WRAPPER_PASSWD=" + where + "/passwd", "NSS_WRAPPER_GROUP=" + where + "/group",
                    "UID_WRAPPER_DISABLE_DEEPBIND=1", "NSS_WRAPPER_DISABLE_DEEPBIND=1", "PAM_WRAPPER=1",
                    "PAM_WRAPPER_SERVICE_DIR=" + where + "/pam", "KT_TEST_WRAPPED_USERS=" + where,
                    "KT_TEST_WRAPPED_SERVICE=" + pamService,
                    // A host root of its own, as every test process has.
                    "KT_HOST_ROOT=" },
                log);
            int status = -1;
            passed = child.waitForExit(600, &status) && status == 0;
            std::string output = child.output();
            printf("%s", output.c_str());
            passed = passed && output.find("[  PASSED  ] 1 test.") != std::string::npos;
        }
        runTestCommand({ "/bin/rm", "-rf", where });
        return passed;
    }

    // Adds an account to the wrapped files: its own group, "admin" as well
    // for an administrator, a home folder and the password for the service.
    static bool add(const std::string& name, const std::string& password, bool administrator, const std::string& comment)
    {
        std::string where = folder();
        uid_t uid = nextID();
        std::string home = where + "/home-" + name;
        mkdir(home.c_str(), 0700);
        std::ofstream(where + "/passwd", std::ios::app)
            << name << ":x:" << uid << ":" << uid << ":" << comment << ":" << home << ":/bin/sh\n";
        std::vector<std::string> lines = readLines(where + "/group");
        std::ostringstream rewritten;
        for (const std::string& line : lines) {
            if (administrator && line.rfind("admin:", 0) == 0)
                rewritten << line << (line.back() == ':' ? "" : ",") << name << "\n";
            else
                rewritten << line << "\n";
        }
        rewritten << name << ":x:" << uid << ":\n";
        // A new file in its place: the wrapper reads a changed file again.
        std::string next = where + "/group.next";
        std::ofstream(next) << rewritten.str();
        if (rename(next.c_str(), (where + "/group").c_str()) != 0)
            return false;
        std::ofstream(where + "/passdb", std::ios::app) << name << ":" << password << ":" << service() << "\n";
        return true;
    }

private:
    static constexpr int kAdminGroupID = 42999;
    static constexpr const char* kMatrixModule = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

    static std::string folder()
    {
        const char* text = getenv("KT_TEST_WRAPPED_USERS");
        return text ? text : "";
    }

    static std::string service()
    {
        const char* text = getenv("KT_TEST_WRAPPED_SERVICE");
        return text ? text : "";
    }

    static uid_t nextID()
    {
        static uid_t next = 42000;
        return next++;
    }

    static std::vector<std::string> readLines(const std::string& path)
    {
        std::vector<std::string> lines;
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }
};
